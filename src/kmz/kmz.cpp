// SPDX-License-Identifier: MIT
// The deflaters and the archive of kmz.h: zlib's segments, and the ZIP records around them,
// ZIP64 ones where a size needs them.

#include "kmz/kmz.h"

#include "failure/failure.h"
#include "kmz/crc.h"

#include <algorithm>
#include <new>
#include <zlib.h>

namespace kmz {

using failure::kSource;

constexpr std::string_view kName = "doc.kml";

// Bit 3: CRC and sizes follow the data, in a data descriptor.
constexpr std::uint16_t kFlags = 0x0008;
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
constexpr std::uint32_t kDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
// The ZIP64 extra field with the two sizes: its header and two 8-byte values.
constexpr std::uint16_t kZip64ExtraSize = 20;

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

std::string Archive::begin(Form form) {
  if (state_ != State::kNew)
    throw failure::AssertError("kmz: archive begun twice", kSource);
  const bool zip64 = form == Form::kZip64;
  std::string out;
  put32(out, kLocalHeader);
  // In the plain form whether the entry will need ZIP64 (version 4.5) is not known yet: the
  // central directory says so once it does.
  put16(out, zip64 ? kVersion45 : kVersion20);
  put16(out, kFlags);
  put16(out, kDeflate);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, 0); // CRC and sizes: in the data descriptor
  put32(out, field32(0, zip64));
  put32(out, field32(0, zip64));
  put16(out, static_cast<std::uint16_t>(kName.size()));
  put16(out, zip64 ? kZip64ExtraSize : 0);
  out += kName;
  if (zip64) {
    // Both sizes, as the local header's extra field must hold them: unknown yet, so zero.
    put16(out, kZip64Extra);
    put16(out, 16);
    put64(out, 0);
    put64(out, 0);
  }
  // Counted once the bytes exist: an archive whose header could not be made is still new.
  offset_ = out.size();
  form_ = form;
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

// The entry's CRC-32 and sizes, as the records after the data give them.
struct Sums {
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

// The data descriptor, its sizes 8 bytes wide when `wide`, else 4.
static void putDescriptor(std::string& out, const Sums& sums, bool wide) {
  put32(out, kDescriptor);
  put32(out, sums.crc);
  if (wide) {
    put64(out, sums.compressed);
    put64(out, sums.size);
  } else {
    put32(out, static_cast<std::uint32_t>(sums.compressed));
    put32(out, static_cast<std::uint32_t>(sums.size));
  }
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
  const bool zip64Form = form_ == Form::kZip64;

  // The ZIP64 form's local header announced 8-byte sizes. Otherwise a descriptor field is not
  // a marker, so 0xFFFFFFFF still fits; Java's reader takes 8-byte sizes exactly when a count
  // exceeds it.
  putDescriptor(out, sums, zip64Form || sums.size > limit_ || sums.compressed > limit_);

  const std::uint64_t directoryOffset = offset_ + out.size();
  putCentralHeader(out, sums, zip64Form || sums.size >= limit_ || sums.compressed >= limit_);
  const std::uint64_t directorySize = offset_ + out.size() - directoryOffset;

  const bool zip64End = zip64Form || directoryOffset >= limit_ || directorySize >= limit_;
  if (zip64End)
    putZip64End(out, directorySize, directoryOffset, offset_ + out.size());
  putEnd(out, directorySize, directoryOffset, zip64End);
  compressed_ = sums.compressed;
  offset_ += out.size();
  state_ = State::kEnded;
  return out;
}

} // namespace kmz
