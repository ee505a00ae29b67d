// SPDX-License-Identifier: MIT
// The deflaters and the archive of kmz.h: zlib's segments, and the ZIP records around them,
// ZIP64 ones where a size or offset needs them.

#include "kmz/kmz.h"

#include "failure/failure.h"
#include "kmz/crc.h"

#include <algorithm>
#include <new>
#include <zlib.h>

namespace kmz {

using failure::kSource;

constexpr std::string_view kName = "doc.kml";

// Bit 3 clear: the CRC and sizes are in the local header, and no data descriptor follows the
// data.
constexpr std::uint16_t kFlags = 0;
constexpr std::uint16_t kDeflate = 8;
// 1980-01-01 00:00, the earliest DOS time: the archive never depends on the clock.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;
// Versions needed to extract (2.0: deflate; 4.5: ZIP64). "Made by" names the same version
// and MS-DOS attributes (all zero), so an extracted file gets the reader's default mode.
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;
constexpr std::uint32_t kMarker = 0xFFFFFFFF;

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
// The ZIP64 extra field with the two sizes: its header and two 8-byte values.
constexpr std::uint16_t kZip64ExtraSize = 20;
// The growth hint of the Open Packaging Conventions, an extra field registered to keep room
// in a header so that it can grow in place: its ID, its signature, the padding's first length.
constexpr std::uint16_t kGrowthHint = 0xA220;
constexpr std::uint16_t kGrowthHintSignature = 0xA028;
constexpr std::uint16_t kGrowthPadding = kZip64ExtraSize - 8;
// The central directory of the plain form: one header without an extra field.
constexpr std::uint64_t kPlainDirectorySize = 46 + kName.size();

// An empty fixed-Huffman block marked final: closes the stream that the segments' full
// flushes leave open.
constexpr std::string_view kFinalBlock{"\x03\x00", 2};

// Sizes passed to crc32_combine: documents pass 4 GiB.
static_assert(sizeof(z_off_t) >= 8);

// Input handed to zlib in one call: its counts are 32 bits wide.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
// Room added to a segment's buffer whenever zlib has filled it.
constexpr std::size_t kMinRoom = std::size_t{64} << 10;

static void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

static void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

static void put64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

// The value of a four-byte field: itself, or the marker when a ZIP64 record holds it.
static std::uint32_t field32(std::uint64_t value, bool zip64) {
  return zip64 ? kMarker : static_cast<std::uint32_t>(value);
}

// zlib's memory comes through operator new like the program's own, so that running out of it
// looks the same wherever it happens, and a test that makes allocations fail reaches zlib's too.
static voidpf allocate(voidpf, uInt items, uInt size) {
  return ::operator new (std::size_t{items} * size, std::nothrow);
}

static void release(voidpf, voidpf memory) {
  ::operator delete(memory);
}

struct Deflater::Stream {
  z_stream z{};
};

Deflater::Deflater(int level) : stream_(std::make_unique<Stream>()) {
  if (level < 1 || level > 9)
    throw failure::AssertError("kmz: deflate level " + std::to_string(level), kSource);
  stream_->z.zalloc = allocate;
  stream_->z.zfree = release;
  // Raw deflate (negative window bits): the ZIP entry frames it, without zlib's header.
  const int status =
      deflateInit2(&stream_->z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (status == Z_MEM_ERROR)
    throw std::bad_alloc();
  if (status != Z_OK)
    throw failure::AssertError("kmz: deflateInit2 " + std::to_string(status), kSource);
}

Deflater::~Deflater() {
  deflateEnd(&stream_->z);
}

void Deflater::deflateInto(int flush) {
  z_stream& z = stream_->z;
  std::string& out = segment_.bytes;
  // zlib is done when it leaves room unused: with input, all of it taken; with a flush,
  // everything pending written.
  do {
    const std::size_t used = out.size();
    const std::size_t room = std::min(std::max(kMinRoom, out.capacity() - used), kMaxStep);
    out.resize(used + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    const int status = deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    // Z_BUF_ERROR only says that no progress was possible: nothing left to do.
    if (status != Z_OK && status != Z_BUF_ERROR)
      throw failure::AssertError("kmz: deflate " + std::to_string(status), kSource);
  } while (z.avail_out == 0);
}

void Deflater::put(std::string_view bytes) {
  z_stream& z = stream_->z;
  while (!bytes.empty()) {
    const std::size_t step = std::min(bytes.size(), kMaxStep);
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(step);
    deflateInto(Z_NO_FLUSH);
    segment_.crc = kmz::crc32(segment_.crc, data, step);
    segment_.size += step;
    bytes.remove_prefix(step);
  }
}

Segment Deflater::finish() {
  if (segment_.size != 0) {
    deflateInto(Z_FULL_FLUSH);
    if (deflateReset(&stream_->z) != Z_OK)
      throw failure::AssertError("kmz: deflateReset", kSource);
  }
  Segment done = std::move(segment_);
  segment_ = Segment{};
  return done;
}

Archive::Archive(std::uint64_t limit) : limit_(limit) {}

// The entry's CRC-32 and sizes.
struct Sums {
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

// The local header. Its extra field takes 20 bytes in either form, so that the header, written
// last, fits over the room begin() kept whatever form the archive turned out to take, and no
// document can end in a form its header has no room for: in the ZIP64 form the ZIP64 extra
// field with both sizes, in the plain form a growth hint of the same length, which readers skip
// as an extra field they do not know (Info-ZIP, Python, libarchive, 7-Zip, Java, busybox,
// unzipper and libkml's minizip all do) and which is always the same bytes, so the archive stays
// a function of its document. A header whose length followed the form would need the form
// before the first byte of the data, which only a bound on the document drawn from the table's
// size could give, and a pipe, or a file that grows while it is read, has none worth the name.
static std::string localHeader(const Sums& sums, bool zip64) {
  std::string out;
  put32(out, kLocalHeader);
  put16(out, zip64 ? kVersion45 : kVersion20);
  put16(out, kFlags);
  put16(out, kDeflate);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, sums.crc);
  put32(out, field32(sums.compressed, zip64));
  put32(out, field32(sums.size, zip64));
  put16(out, static_cast<std::uint16_t>(kName.size()));
  put16(out, kZip64ExtraSize);
  out += kName;
  if (zip64) {
    // The local header's ZIP64 extra field holds both sizes, the document's first.
    put16(out, kZip64Extra);
    put16(out, 16);
    put64(out, sums.size);
    put64(out, sums.compressed);
    return out;
  }
  put16(out, kGrowthHint);
  put16(out, 16);
  put16(out, kGrowthHintSignature);
  put16(out, kGrowthPadding);
  out.append(kGrowthPadding, '\0');
  return out;
}

std::string Archive::begin() {
  if (state_ != State::kNew)
    throw failure::AssertError("kmz: archive begun twice", kSource);
  // Room only: header() writes the header over it once the CRC and sizes are known.
  std::string out = localHeader(Sums{}, false);
  // Counted once the bytes exist: an archive whose header could not be made is still new.
  offset_ = out.size();
  state_ = State::kOpen;
  return out;
}

std::string_view Archive::add(const Segment& segment) {
  if (state_ != State::kOpen)
    throw failure::AssertError("kmz: segment outside the archive", kSource);
  crc_ = static_cast<std::uint32_t>(
      crc32_combine(crc_, segment.crc, static_cast<z_off_t>(segment.size)));
  size_ += segment.size;
  compressed_ += segment.bytes.size();
  offset_ += segment.bytes.size();
  return segment.bytes;
}

// The central directory's one header; with `zip64`, its sizes in a ZIP64 extra field and the
// version that ZIP64 needs.
static void putCentralHeader(std::string& out, const Sums& sums, bool zip64) {
  const std::uint16_t version = zip64 ? kVersion45 : kVersion20;
  put32(out, kCentralHeader);
  put16(out, version); // made by
  put16(out, version); // needed
  put16(out, kFlags);
  put16(out, kDeflate);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, sums.crc);
  put32(out, field32(sums.compressed, zip64));
  put32(out, field32(sums.size, zip64));
  put16(out, static_cast<std::uint16_t>(kName.size()));
  put16(out, zip64 ? kZip64ExtraSize : 0); // extra field
  put16(out, 0);                           // comment
  put16(out, 0);                           // disk
  put16(out, 0);                           // internal attributes
  put32(out, 0);                           // external attributes
  put32(out, 0);                           // local header's offset: the archive's first byte
  out += kName;
  if (zip64) {
    put16(out, kZip64Extra);
    put16(out, 16);
    put64(out, sums.size);
    put64(out, sums.compressed);
  }
}

// The ZIP64 end record, at `recordOffset` in the archive, and its locator.
static void putZip64End(std::string& out, std::uint64_t directorySize,
                        std::uint64_t directoryOffset, std::uint64_t recordOffset) {
  put32(out, kZip64End);
  put64(out, 44); // the record's size after this field
  put16(out, kVersion45);
  put16(out, kVersion45);
  put32(out, 0); // this disk
  put32(out, 0); // the directory's disk
  put64(out, 1); // entries on this disk
  put64(out, 1); // entries
  put64(out, directorySize);
  put64(out, directoryOffset);
  put32(out, kZip64Locator);
  put32(out, 0); // the record's disk
  put64(out, recordOffset);
  put32(out, 1); // disks
}

// The end record; with `zip64`, the directory's size and offset are in the ZIP64 end record.
static void putEnd(std::string& out, std::uint64_t directorySize, std::uint64_t directoryOffset,
                   bool zip64) {
  put32(out, kEnd);
  put16(out, 0); // this disk
  put16(out, 0); // the directory's disk
  put16(out, 1); // entries on this disk
  put16(out, 1); // entries
  put32(out, field32(directorySize, zip64));
  put32(out, field32(directoryOffset, zip64));
  put16(out, 0); // comment
}

std::string Archive::end() {
  if (state_ != State::kOpen)
    throw failure::AssertError("kmz: archive ended before it began, or twice", kSource);
  // The counts change only once every byte is made: an archive whose end could not be made
  // is still open, as it was.
  std::string out{kFinalBlock};
  const Sums sums{crc_, compressed_ + kFinalBlock.size(), size_};
  const std::uint64_t directoryOffset = offset_ + out.size();
  // All or nothing: an archive is ZIP64 throughout once any of its values needs it, which
  // leaves every smaller archive a plain ZIP that every reader takes.
  const bool zip64 = sums.size >= limit_ || sums.compressed >= limit_ ||
                     directoryOffset >= limit_ || kPlainDirectorySize >= limit_;
  putCentralHeader(out, sums, zip64);
  const std::uint64_t directorySize = offset_ + out.size() - directoryOffset;
  if (zip64)
    putZip64End(out, directorySize, directoryOffset, offset_ + out.size());
  putEnd(out, directorySize, directoryOffset, zip64);
  compressed_ = sums.compressed;
  offset_ += out.size();
  zip64_ = zip64;
  state_ = State::kEnded;
  return out;
}

std::string Archive::header() const {
  if (state_ != State::kEnded)
    throw failure::AssertError("kmz: local header before the archive's end", kSource);
  return localHeader(Sums{crc_, compressed_, size_}, zip64_);
}

} // namespace kmz
