// SPDX-License-Identifier: MIT
// The KMZ archive: read back by zlib, unzip, bsdtar, Python, Perl and GDAL; the same bytes whatever
// the threads and pieces; misuse refused.

#include "common/archive_zip.h"
#include "common/examples.h"
#include "common/expect_failure.h"
#include "common/harness.h"
#include "common/stream_readers.h"
#include "failure/failure.h"
#include "kmz/kmz.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {

using testing_support::CommandResult;
using testing_support::expectBatchRead;
using testing_support::expectFailure;
using testing_support::ReadBatch;
using testing_support::readWhole;
using testing_support::sameBytes;
using testing_support::shell;
using testing_support::TempDir;

bool installed(const std::string& tool) {
  return shell("command -v " + tool).status == 0;
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

enum class Doc { kEmpty, kExample, kLarge, kNoise };

// The example document, many copies of it each with its own number, or bytes that do not
// compress (a fixed xorshift sequence).
std::string document(Doc doc) {
  const std::string example = testing_support::example("spoje.kml");
  switch (doc) {
  case Doc::kEmpty:
    return {};
  case Doc::kExample:
    return example;
  case Doc::kLarge: {
    std::string text;
    for (int copy = 0; copy < 150; ++copy)
      text += "<!-- " + std::to_string(copy * 7919) + " -->" + example;
    return text;
  }
  case Doc::kNoise: {
    std::string text;
    std::uint32_t x = 2463534242;
    for (int i = 0; i < 200000; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      text += static_cast<char>(x & 0xFF);
    }
    return text;
  }
  }
  return {};
}

// `text` cut into `runs` runs, each deflated by the next of `deflaters` in turn and handed to
// it in pieces of at most `piece` bytes, as formatting workers hand over their chunks.
std::vector<kmz::Segment> deflate(std::string_view text, std::size_t runs,
                                  std::vector<std::unique_ptr<kmz::Deflater>>& deflaters,
                                  std::size_t piece = 4096) {
  std::vector<kmz::Segment> segments;
  const std::size_t runSize = runs == 0 ? 0 : (text.size() + runs - 1) / runs;
  for (std::size_t r = 0; r < runs; ++r) {
    kmz::Deflater& deflater = *deflaters[r % deflaters.size()];
    std::string_view run = text.substr(std::min(text.size(), r * runSize), runSize);
    while (!run.empty()) {
      deflater.put(run.substr(0, piece));
      run.remove_prefix(std::min(piece, run.size()));
    }
    segments.push_back(deflater.finish());
  }
  return segments;
}

std::vector<std::unique_ptr<kmz::Deflater>> deflaters(std::size_t count, int level = kmz::kLevel) {
  std::vector<std::unique_ptr<kmz::Deflater>> made;
  for (std::size_t i = 0; i < count; ++i)
    made.push_back(std::make_unique<kmz::Deflater>(level));
  return made;
}

// The archive as the main thread writes it: the room of the local header, the segments, the
// end, then the local header over its room.
std::string frame(const std::vector<kmz::Segment>& segments,
                  std::uint64_t limit = kmz::kZip64Limit) {
  kmz::Archive archive(limit);
  std::string bytes = archive.begin();
  const std::size_t room = bytes.size();
  for (const kmz::Segment& segment : segments)
    bytes += archive.add(segment);
  bytes += archive.end();
  const std::string header = archive.header();
  EXPECT_EQ(header.size(), room);
  bytes.replace(0, header.size(), header);
  return bytes;
}

std::string frame(std::string_view text, std::size_t runs, std::size_t deflaterCount,
                  std::uint64_t limit = kmz::kZip64Limit) {
  auto made = deflaters(deflaterCount);
  return frame(deflate(text, runs, made), limit);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

std::uint64_t le64(std::string_view bytes, std::size_t at) {
  return le32(bytes, at) | (std::uint64_t{le32(bytes, at + 4)} << 32);
}

std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                    (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}

// Reads the archive front to back as a streaming reader does (Java's ZipInputStream, bsdtar
// through a pipe): the local header, with flag bit 3 clear, holds the CRC and both sizes, in its
// ZIP64 extra field when `zip64`, else in its own fields beside a growth hint of the same length;
// the deflate stream takes exactly the compressed size, and the central directory follows it at
// once, with no data descriptor between.
void expectStreamable(std::string_view archive, std::string_view text, bool zip64) {
  ASSERT_GE(archive.size(), 57u);
  ASSERT_EQ(le32(archive, 0), 0x04034b50u);
  EXPECT_EQ(le16(archive, 4), zip64 ? 45u : 20u) << "version needed";
  EXPECT_EQ(le16(archive, 6), 0u) << "flags";
  ASSERT_EQ(le16(archive, 26), 7u);
  ASSERT_EQ(le16(archive, 28), 20u) << "extra field";
  EXPECT_EQ(archive.substr(30, 7), "doc.kml");
  const std::uint32_t crc = le32(archive, 14);
  std::uint64_t compressed = le32(archive, 18);
  std::uint64_t size = le32(archive, 22);
  if (zip64) {
    EXPECT_EQ(compressed, 0xFFFFFFFFu);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_EQ(le16(archive, 37), 0x0001u) << "ZIP64 extra field";
    EXPECT_EQ(le16(archive, 39), 16u);
    size = le64(archive, 41);
    compressed = le64(archive, 49);
  } else {
    EXPECT_EQ(le16(archive, 37), 0xA220u) << "growth hint";
    EXPECT_EQ(le16(archive, 39), 16u);
    EXPECT_EQ(le16(archive, 41), 0xA028u);
    EXPECT_EQ(le16(archive, 43), 12u);
    EXPECT_EQ(archive.substr(45, 12), std::string(12, '\0'));
  }
  const std::size_t start = 57;
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out(text.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + start));
  z.avail_in = static_cast<uInt>(archive.size() - start);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const std::uint64_t inflated = z.total_in;
  const std::uint64_t made = z.total_out;
  inflateEnd(&z);
  ASSERT_EQ(status, Z_STREAM_END);
  out.resize(made);
  EXPECT_TRUE(sameBytes(text, out));
  EXPECT_EQ(compressed, inflated);
  EXPECT_EQ(size, made);
  EXPECT_EQ(crc,
            crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
  EXPECT_EQ(le32(archive, start + inflated), 0x02014b50u)
      << "the central directory right after the data";
}

// Python's zipfile and Perl's Archive::Zip each read every case's archive in one run, as they
// are slow to start: each pair of arguments is an archive and where its doc.kml goes. Python
// prints each entry's version needed to extract.
constexpr const char* kPythonCheck = R"(
import sys, zipfile
for archive, out in zip(sys.argv[1::2], sys.argv[2::2]):
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        assert [i.filename for i in infos] == ['doc.kml'], infos
        assert infos[0].compress_type == zipfile.ZIP_DEFLATED
        assert z.testzip() is None
        print(infos[0].extract_version)
        open(out, 'wb').write(z.read('doc.kml'))
)";

// The readers slow to start, which read every case's archive in one run each.
struct Batches {
  ReadBatch python;
  ReadBatch perl;
  ReadBatch unzipper;
  ReadBatch java;
};

// Every reader at hand gets exactly `text` back from `archive` (case `name` in `dir`), in a
// single entry doc.kml compressed with deflate and with a correct CRC; Python, Perl, unzipper
// and Java read it later, with the other cases, from `batches`.
void expectReadable(const TempDir& dir, const std::string& name, const std::string& archive,
                    const std::string& text, bool zip64, Batches& batches) {
  dir.write(name + ".kmz", archive);
  const std::string kmz = quoted(dir.file(name + ".kmz"));
  {
    SCOPED_TRACE("streaming");
    expectStreamable(archive, text, zip64);
  }
  const auto add = [&](ReadBatch& batch, const std::string& reader, const std::string& printed) {
    batch.add(dir.file(name + ".kmz"), dir.file(name + "." + reader + ".kml"), printed, text);
  };
  add(batches.python, "python", zip64 ? "45" : "20");
  add(batches.perl, "perl", zip64 ? "zip64" : "plain");
  add(batches.unzipper, "unzipper", "doc.kml");
  add(batches.java, "java", "doc.kml " + std::to_string(text.size()));
  // busybox reads no ZIP64 record at all.
  if (!zip64) {
    SCOPED_TRACE("busybox");
    ASSERT_TRUE(installed("busybox")) << "busybox is not installed";
    const CommandResult read =
        shell("busybox unzip -p " + kmz + " doc.kml > " + quoted(dir.file("busybox.kml")));
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_TRUE(sameBytes(text, dir.read("busybox.kml")));
  }
  {
    SCOPED_TRACE("unzip");
    ASSERT_TRUE(installed("unzip")) << "unzip is not installed";
    const CommandResult test = shell("unzip -t " + kmz);
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_EQ(shell("unzip -p " + kmz + " doc.kml > " + quoted(dir.file("unzip.kml"))).status, 0);
    EXPECT_TRUE(sameBytes(text, dir.read("unzip.kml")));
  }
  {
    SCOPED_TRACE("bsdtar");
    ASSERT_TRUE(installed("bsdtar")) << "bsdtar (libarchive-tools) is not installed";
    const std::string listing = quoted(dir.file("bsdtar.txt"));
    const CommandResult list = shell("bsdtar -tvf " + kmz + " > " + listing);
    ASSERT_EQ(list.status, 0) << list.out;
    EXPECT_NE(dir.read("bsdtar.txt").find(" doc.kml\n"), std::string::npos);
    const CommandResult read = shell("bsdtar -xOf " + kmz + " > " + quoted(dir.file("bsdtar.kml")));
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.out, "");
    EXPECT_TRUE(sameBytes(text, dir.read("bsdtar.kml")));
    // Through a pipe libarchive cannot reach the central directory: it takes the sizes from
    // the local header, in either form.
    const CommandResult piped =
        shell("cat " + kmz + " | bsdtar -xOf - > " + quoted(dir.file("piped.kml")));
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.out, "");
    EXPECT_TRUE(sameBytes(text, dir.read("piped.kml")));
  }
}

bool hasZip64End(std::string_view archive) {
  return archive.find(std::string_view("PK\x06\x06", 4)) != std::string_view::npos &&
         archive.find(std::string_view("PK\x06\x07", 4)) != std::string_view::npos;
}

// Where the ZIP64 limit sits for a case: the real one, or relative to the document's size
// (n) and its deflated size (c, the segments and the final block).
enum class Limit {
  kReal,       // 0xFFFFFFFF: a plain ZIP
  kAboveAll,   // the central directory's offset plus one: every value fits, a plain ZIP
  kAtSize,     // n: the size reaches the limit
  kBelowSize,  // n - 1: the size passes it, the compressed size not
  kAboveSizes, // max(n, c) + 1: the sizes fit, the central directory's offset passes
  kTiny,       // 1: every size, the directory's offset and its size pass
};

std::uint64_t limitFor(Limit limit, std::uint64_t size, std::uint64_t compressed) {
  switch (limit) {
  case Limit::kReal:
    return kmz::kZip64Limit;
  case Limit::kAboveAll:
    return std::max(size, 57 + compressed) + 1;
  case Limit::kAtSize:
    return size;
  case Limit::kBelowSize:
    return size - 1;
  case Limit::kAboveSizes:
    return std::max(size, compressed) + 1;
  case Limit::kTiny:
    return 1;
  }
  return kmz::kZip64Limit;
}

struct Case {
  const char* name;
  Doc doc;
  std::size_t runs;
  std::size_t deflaters;
  Limit limit;
  bool zip64; // the whole ZIP64 form: sizes, version 4.5 and the ZIP64 end records
};

constexpr Case kCases[] = {
    // name, document, runs, deflaters, limit, ZIP64
    {"example, one run", Doc::kExample, 1, 1, Limit::kReal, false},
    {"example, five runs", Doc::kExample, 5, 2, Limit::kReal, false},
    {"large, twelve runs", Doc::kLarge, 12, 2, Limit::kReal, false},
    {"large, three deflaters", Doc::kLarge, 7, 3, Limit::kReal, false},
    {"noise, stored blocks", Doc::kNoise, 3, 2, Limit::kReal, false},
    {"empty, no segment", Doc::kEmpty, 0, 1, Limit::kReal, false},
    {"empty, empty segments", Doc::kEmpty, 3, 2, Limit::kReal, false},
    {"just under the limit", Doc::kLarge, 4, 2, Limit::kAboveAll, false},
    {"size at the limit", Doc::kLarge, 4, 2, Limit::kAtSize, true},
    {"size past the limit", Doc::kLarge, 4, 2, Limit::kBelowSize, true},
    {"offset only", Doc::kNoise, 3, 2, Limit::kAboveSizes, true},
    {"everything", Doc::kLarge, 5, 2, Limit::kTiny, true},
    {"everything, noise", Doc::kNoise, 3, 2, Limit::kTiny, true},
    {"everything, empty", Doc::kEmpty, 0, 1, Limit::kTiny, true},
};

// Every form of the archive as other programs read it. The suite Readers, which starts Python,
// Perl, Node and Java, is CI's (scripts/test.sh ci); the test command leaves it out.
TEST(Readers, GetTheDocumentBackFromEveryForm) {
  ASSERT_TRUE(installed("python3")) << "python3 is not installed";
  ASSERT_EQ(testing_support::missingBatchReaders(), "");
  const TempDir dir;
  Batches batches;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string text = document(c.doc);
    auto made = deflaters(c.deflaters);
    const std::vector<kmz::Segment> segments = deflate(text, c.runs, made);
    std::uint64_t compressed = 2;
    for (const kmz::Segment& segment : segments)
      compressed += segment.bytes.size();
    const std::uint64_t limit = limitFor(c.limit, text.size(), compressed);
    const std::string archive = frame(segments, limit);
    EXPECT_EQ(hasZip64End(archive), c.zip64);
    expectReadable(dir, "case" + std::to_string(i), archive, text, c.zip64, batches);
  }
  expectBatchRead(dir, "python3", kPythonCheck, batches.python, "check.py");
  expectBatchRead(dir, "perl", testing_support::kArchiveZipReader, batches.perl, "check.pl");
  expectBatchRead(dir, testing_support::kNodeWithGlobalModules, testing_support::kUnzipperReader,
                  batches.unzipper, "check.js");
  // Java is a large install: where it is missing, the other readers still say their verdict,
  // and the test then shows as skipped (in CI, failed).
  if (!installed("java"))
    return testing_support::skipForMissing(
        "java is not installed: Java's ZipInputStream not tried");
  expectBatchRead(dir, "java", testing_support::kJavaReader, batches.java, "Check.java");
}

TEST(Kmz, SameDocumentSameBytes) {
  const std::string text = document(Doc::kLarge);
  const std::string first = frame(text, 9, 2);
  EXPECT_TRUE(sameBytes(first, frame(text, 9, 2)));
  // Deflaters that have made segments of another document before: nothing carries over.
  auto used = deflaters(2);
  deflate(document(Doc::kNoise), 5, used);
  deflate(text.substr(0, 1000), 1, used, 7);
  EXPECT_TRUE(sameBytes(first, frame(deflate(text, 9, used))));
}

TEST(Kmz, DeflatersOnTheirOwnThreadsGiveTheSameArchive) {
  const std::string text = document(Doc::kLarge);
  const std::string expected = frame(text, 8, 1);
  const std::size_t runSize = (text.size() + 7) / 8;
  std::vector<kmz::Segment> segments(8);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < 2; ++t)
    workers.emplace_back([&, t] {
      kmz::Deflater deflater;
      for (std::size_t r = t; r < segments.size(); r += 2) {
        deflater.put(std::string_view(text).substr(r * runSize, runSize));
        segments[r] = deflater.finish();
      }
    });
  for (std::thread& worker : workers)
    worker.join();
  EXPECT_TRUE(sameBytes(expected, frame(segments)));
}

TEST(Kmz, SegmentIsTheSameWhateverThePieces) {
  const std::string text = document(Doc::kExample);
  auto one = deflaters(1);
  const std::vector<kmz::Segment> whole = deflate(text, 1, one, text.size());
  const std::vector<kmz::Segment> pieces = deflate(text, 1, one, 3);
  ASSERT_EQ(whole.size(), 1u);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(sameBytes(whole[0].bytes, pieces[0].bytes));
  EXPECT_EQ(whole[0].crc, pieces[0].crc);
  EXPECT_EQ(whole[0].size, text.size());
}

// The local header of the empty document, whole, in each form: the plain one with the CRC and
// both sizes in its own fields and a growth hint after the name; the ZIP64 one of version 4.5,
// its sizes marked and held in its ZIP64 extra field. Then, with no data descriptor, the
// central directory and the end record; in the ZIP64 form the directory's ZIP64 extra field,
// the ZIP64 end record and its locator too.
TEST(Kmz, LocalHeaderHoldsTheSizes) {
  struct Form {
    const char* title;
    std::uint64_t limit;
    std::string_view header;
    std::size_t size;
  };

  const Form forms[] = {
      {"plain", kmz::kZip64Limit,
       std::string_view{"PK\x03\x04"
                        "\x14\x00"
                        "\x00\x00"
                        "\x08\x00"
                        "\x00\x00"
                        "\x21\x00"
                        "\x00\x00\x00\x00"
                        "\x02\x00\x00\x00"
                        "\x00\x00\x00\x00"
                        "\x07\x00"
                        "\x14\x00"
                        "doc.kml"
                        "\x20\xa2"
                        "\x10\x00"
                        "\x28\xa0"
                        "\x0c\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                        57},
       57u + 2u + 53u + 22u},
      {"ZIP64", 1,
       std::string_view{"PK\x03\x04"
                        "\x2d\x00"
                        "\x00\x00"
                        "\x08\x00"
                        "\x00\x00"
                        "\x21\x00"
                        "\x00\x00\x00\x00"
                        "\xff\xff\xff\xff"
                        "\xff\xff\xff\xff"
                        "\x07\x00"
                        "\x14\x00"
                        "doc.kml"
                        "\x01\x00"
                        "\x10\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x02\x00\x00\x00\x00\x00\x00\x00",
                        57},
       57u + 2u + 73u + 56u + 20u + 22u},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.title);
    const std::string archive = frame({}, form.limit);
    EXPECT_TRUE(sameBytes(form.header, archive.substr(0, form.header.size())));
    EXPECT_EQ(archive.size(), form.size);
    EXPECT_EQ(archive.substr(57, 2), std::string_view("\x03\x00", 2)) << "the final block alone";
    EXPECT_EQ(hasZip64End(archive), form.limit == 1);
    expectStreamable(archive, "", form.limit == 1);
  }
}

TEST(Kmz, EntryHasAFixedTime) {
  const TempDir dir;
  dir.write("out.kmz", frame(document(Doc::kExample), 2, 2));
  ASSERT_TRUE(installed("unzip")) << "unzip is not installed";
  const CommandResult listing = shell("unzip -Z -T " + quoted(dir.file("out.kmz")));
  ASSERT_EQ(listing.status, 0) << listing.out;
  EXPECT_NE(listing.out.find(" defN 19800101.000000 doc.kml\n"), std::string::npos) << listing.out;
}

TEST(Kmz, GdalReadsTheArchiveWithBothKmlDrivers) {
  ASSERT_TRUE(installed("ogrinfo")) << "ogrinfo (gdal-bin) is not installed";
  const TempDir dir;
  const std::string text = document(Doc::kExample);
  std::size_t placemarks = 0;
  for (std::size_t at = text.find("<Placemark>"); at != std::string::npos;
       at = text.find("<Placemark>", at + 1))
    ++placemarks;
  ASSERT_GT(placemarks, 0u);
  dir.write("out.kmz", frame(text, 3, 2));

  struct Driver {
    const char* skipped;
    std::string path;
  };

  const Driver drivers[] = {{"KML", dir.file("out.kmz")},
                            {"LIBKML", "/vsizip/" + dir.file("out.kmz") + "/doc.kml"}};
  for (const Driver& driver : drivers) {
    SCOPED_TRACE(std::string("without ") + driver.skipped);
    const CommandResult listing = shell(std::string("ogrinfo --config GDAL_SKIP ") +
                                        driver.skipped + " -ro -al -so " + quoted(driver.path));
    ASSERT_EQ(listing.status, 0) << listing.out;
    EXPECT_NE(listing.out.find("Feature Count: " + std::to_string(placemarks) + "\n"),
              std::string::npos)
        << listing.out;
  }
}

// Archive calls out of order, a letter a call (b: begin, a: add, e: end, h: header), and the
// failure that the last of them meets.
struct Misuse {
  std::string_view calls;
  std::string_view message;
};

constexpr Misuse kMisuses[] = {
    {"a", "kmz: segment outside the archive"},
    {"bea", "kmz: segment outside the archive"},
    {"bee", "kmz: archive ended before it began, or twice"},
    {"bb", "kmz: archive begun twice"},
    {"h", "kmz: local header before the archive's end"},
    {"bah", "kmz: local header before the archive's end"},
};

// Makes `calls` on a new archive.
void callInTurn(std::string_view calls) {
  kmz::Archive archive;
  for (const char call : calls) {
    switch (call) {
    case 'b':
      archive.begin();
      break;
    case 'a':
      archive.add(kmz::Segment{});
      break;
    case 'h':
      archive.header();
      break;
    default:
      archive.end();
    }
  }
}

TEST(Kmz, MisuseIsRefused) {
  expectFailure<failure::AssertError>([] { kmz::Deflater deflater(0); }, "kmz: deflate level 0",
                                      "trasomap");
  expectFailure<failure::AssertError>([] { kmz::Deflater deflater(10); }, "kmz: deflate level 10");
  for (const Misuse& misuse : kMisuses) {
    SCOPED_TRACE(misuse.calls);
    expectFailure<failure::AssertError>([&] { callInTurn(misuse.calls); }, misuse.message);
  }
}

} // namespace
