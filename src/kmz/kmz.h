// SPDX-License-Identifier: MIT
// The KMZ archive: the document deflated in segments on any thread, framed as one streamed ZIP
// entry. Used by the run's writing stage, its tests and the benchmark of deflate levels.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kmz {

// The level every deflater uses unless told otherwise: the lowest that keeps a KML document's
// archive under 15 % of its size (bench/kmz_bench measures levels 1 to 6).
inline constexpr int kLevel = 4;

// The largest value a four-byte field of the archive may carry as it is; 0xFFFFFFFF itself
// means "see the ZIP64 records". Values at or above it go to ZIP64 records.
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
// never seeks: begin(), then add() for each segment in document order, then end(), the
// caller writing each returned text, and each segment's bytes, to the output in that order.
// Sizes and CRC come after the data, in a data descriptor. The entry's time is fixed
// (1980-01-01 00:00), so the same segments always give the same archive.
//
// How ZIP64 is signalled depends on what the writer knows before the entry begins. A document
// known to stay under the limit gets the plain form: the local header carries no ZIP64 extra
// field, and the data descriptor has 8-byte sizes only if a size exceeds the limit after all
// (as Go's archive/zip writes). Such an archive is a plain ZIP that every reader takes,
// including Java 17's ZipInputStream, which reads 8-byte descriptor sizes exactly when its own
// counts pass 4 GiB and so rejects an archive that always writes them. A document that may
// pass the limit gets the ZIP64 form from the start: the local header's sizes are marked and a
// ZIP64 extra field (of zeros: the sizes come after the data) declares the entry ZIP64, so that
// a reader that learns the descriptor's width from the local header (Perl's Archive::Zip,
// libarchive through a pipe) reads its sizes as 8 bytes, as they always are then; the central
// directory holds the sizes in a ZIP64 extra field, and a ZIP64 end record and its locator come
// before the end record, as Archive::Zip reads ZIP64 only from them. In the plain form the
// central directory, which Python's zipfile, Info-ZIP unzip, libarchive on a file, minizip
// (GDAL, LIBKML) and Go read, holds the sizes in a ZIP64 extra field, and its offset and size
// go to a ZIP64 end record, only once they reach the limit.
enum class Form { kPlain, kZip64 };

class Archive {
public:
  // `limit` as kZip64Limit: the largest value a four-byte field holds, where one at or above
  // it goes to ZIP64 records. Lower only to test those records with small archives.
  explicit Archive(std::uint64_t limit = kZip64Limit);

  // The bytes before the first segment: the entry's local header, in `form`. Each of begin()
  // and end() that throws (memory ran out) leaves the archive as it was.
  std::string begin(Form form = Form::kPlain);

  // Counts `segment` in; returns its bytes, which come next in the output. Raises
  // AssertError before begin() or after end().
  std::string_view add(const Segment& segment);

  // The bytes after the last segment: the end of the deflate stream, the data descriptor,
  // the central directory and the end records. Raises AssertError before begin() or twice.
  std::string end();

private:
  enum class State { kNew, kOpen, kEnded };

  std::uint64_t limit_;
  State state_ = State::kNew;
  Form form_ = Form::kPlain;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;       // document bytes
  std::uint64_t compressed_ = 0; // deflate bytes so far
  std::uint64_t offset_ = 0;     // archive bytes so far
};

} // namespace kmz
