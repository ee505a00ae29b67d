// SPDX-License-Identifier: MIT
// The KMZ archive: the document deflated in segments on any thread, framed as one ZIP entry
// whose local header is written last. Used by the run's writing stage, its tests and the benchmark
// of deflate levels.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kmz {

// The level every deflater uses unless told otherwise: the lowest that keeps a KML document's
// archive under 15 % of its size (bench/kmz_bench measures levels 1 to 6).
inline constexpr int kLevel = 4;

// The first value a four-byte field of the archive cannot carry as it is: 0xFFFFFFFF itself
// means "see the ZIP64 records", so an archive with a value at or above it is ZIP64.
inline constexpr std::uint64_t kZip64Limit = 0xFFFFFFFF;

// A run of the document deflated on its own: raw deflate bytes that end on a byte boundary
// (a full flush, no final block), so that segments put one after another form one deflate
// stream; with the CRC-32 and length of the bytes they hold.
struct Segment {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// Deflates runs of the document into segments, one segment at a time; one per thread,
// reused from run to run. Deflaters share nothing, so segments may be made on any threads
// and in any order. Same bytes and level give the same segment. One that threw (memory ran
// out) may hold a stream half deflated: it is dropped, never used again.
class Deflater {
public:
  // `level` 1 to 9. Raises AssertError for any other, std::bad_alloc when zlib cannot have
  // its memory.
  explicit Deflater(int level = kLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Adds `bytes`, the next part of the current run, to the current segment.
  void put(std::string_view bytes);

  // Ends the current segment and hands it over; the next put() begins a new one. A segment
  // of no bytes is empty (no deflate bytes at all).
  Segment finish();

private:
  struct Stream;
  void deflateInto(int flush);

  std::unique_ptr<Stream> stream_;
  Segment segment_;
};

// The ZIP container around the deflated document, a single entry `doc.kml`, for a writer that
// can go back to the archive's first byte once the data is written: begin(), then add() for each
// segment in document order, then end(), the caller writing each returned text, and each
// segment's bytes, to the output in that order; then header() written over begin()'s bytes.
// The archive is made in a file that nobody sees before it is whole (the output's temporary
// file or its spool), so the local header can wait for the CRC and sizes, as Go's archive/zip,
// Info-ZIP zip and Python's zipfile write them when they can seek: there is no data descriptor
// (flag bit 3 clear), and a streaming reader (Java's ZipInputStream, bsdtar through a pipe,
// unzipper's Parse, busybox unzip) learns every size before the data.
//
// The form follows from what was written: a plain ZIP without any ZIP64 record while every size
// and offset stays under the limit (4 GiB), the only form that LIBKML (GDAL's driver, QGIS,
// Google Earth) and busybox open; the ZIP64 form, whole, once one reaches it: the local header's
// sizes marked and held in its ZIP64 extra field, the central directory's too, and a ZIP64 end
// record and its locator before the end record (Perl's Archive::Zip reads ZIP64 only from
// them). The entry's time is fixed (1980-01-01 00:00), so the same segments always give the same
// archive.
class Archive {
public:
  // `limit` as kZip64Limit: the first value a four-byte field cannot hold, so that one at or
  // above it makes the archive ZIP64. Lower only to test that form with small archives.
  explicit Archive(std::uint64_t limit = kZip64Limit);

  // The bytes before the first segment: the room of the entry's local header, which header()
  // fills. Each of begin() and end() that throws (memory ran out) leaves the archive as it was.
  std::string begin();

  // Counts `segment` in; returns its bytes, which come next in the output. Raises
  // AssertError before begin() or after end().
  std::string_view add(const Segment& segment);

  // The bytes after the last segment: the end of the deflate stream, the central directory and
  // the end records. Raises AssertError before begin() or twice.
  std::string end();

  // The entry's local header with its CRC and sizes, as many bytes as begin() gave, to be
  // written over them at the archive's first byte. Raises AssertError before end().
  std::string header() const;

private:
  enum class State { kNew, kOpen, kEnded };

  std::uint64_t limit_;
  State state_ = State::kNew;
  bool zip64_ = false; // once ended: the ZIP64 form
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;       // document bytes
  std::uint64_t compressed_ = 0; // deflate bytes so far
  std::uint64_t offset_ = 0;     // archive bytes so far
};

} // namespace kmz
