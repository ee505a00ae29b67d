// SPDX-License-Identifier: MIT
// The run (driver/run.h) on its threads: every tuning and thread budget writes the same document,
// the first failure in the table's order is the one reported, and the archive takes its form.

#include "common/examples.h"
#include "common/harness.h"
#include "descriptor/descriptor.h"
#include "driver/run.h"
#include "failure/failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using testing_support::kBadRow1407;
using testing_support::kHeader1407;
using trasomap::Encoding;
using trasomap::Tuning;

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// Data row `i`: numbers that differ from row to row, a CRLF now and then, and a quoted
// polarisation with a line feed in it, so that rows and quotes cross the pieces' borders.
std::string goodRow(std::size_t i) {
  const std::string n = std::to_string(i % 1000);
  std::string row = "14," + n + ";14,5;50,0;50," + n + ";32;18;38;37;" + std::to_string(10000 + i) +
                    ";10851;7;7;-2;0;";
  row += i % 3 == 0 ? "\"V\nH\"" : "V";
  row += i % 5 == 0 ? "\r\n" : "\n";
  return row;
}

std::string table(std::size_t rows) {
  std::string text = kHeader1407;
  for (std::size_t i = 0; i < rows; ++i)
    text += goodRow(i);
  return text;
}

// The same table with a bad row as data rows `bad` (counting from 0).
std::string tableWithBadRows(std::size_t rows, std::initializer_list<std::size_t> bad) {
  std::string text = kHeader1407;
  for (std::size_t i = 0; i < rows; ++i)
    text += std::find(bad.begin(), bad.end(), i) != bad.end() ? kBadRow1407 : goodRow(i);
  return text;
}

// Everything on this thread: what every other tuning must give.
constexpr Tuning kOneThread{.threadedInput = kNever};

struct Shape {
  const char* title;
  Tuning tuning;
};

// Tiny pieces drive every path on small tables; a thread budget makes the creation of the
// reading's thread or of a worker fail at each point in turn (the reading's thread, then two
// workers).
constexpr Shape kShapes[] = {
    {"pieces of a byte, one worker", {.piece = 1, .threadedInput = 0, .workers = 1}},
    {"pieces of 7 bytes, two workers", {.piece = 7, .threadedInput = 0, .workers = 2}},
    {"pieces of a few rows, three workers", {.piece = 300, .threadedInput = 0, .workers = 3}},
    {"a small input, on this thread alone", {.piece = 64, .threadedInput = kNever, .workers = 2}},
    {"no thread may be created", {.piece = 5, .threadedInput = 0, .workers = 2, .threads = 0}},
    {"only the reading's thread", {.piece = 5, .threadedInput = 0, .workers = 2, .threads = 1}},
    {"the second worker fails", {.piece = 5, .threadedInput = 0, .workers = 2, .threads = 2}},
    {"every thread created", {.piece = 5, .threadedInput = 0, .workers = 2, .threads = 3}},
    {"no workers at all", {.piece = 9, .threadedInput = 0, .workers = 0}},
};

std::vector<std::pair<Shape, Encoding>> everyShapeAndEncoding() {
  std::vector<std::pair<Shape, Encoding>> all;
  for (const Encoding encoding : {Encoding::kKml, Encoding::kKmz})
    for (const Shape& shape : kShapes)
      all.emplace_back(shape, encoding);
  return all;
}

// The document the run writes for `text`, or the failure's kind and message.
std::string convert(const testing_support::TempDir& dir, const std::string& text,
                    const Tuning& tuning) {
  dir.write("in.csv", text);
  try {
    trasomap::runConversion(dir.file("in.csv"), dir.file("out.kml"), tuning);
  } catch (const failure::Throwable& e) {
    return std::string(e.kind()) + ": " + e.message();
  }
  return dir.read("out.kml");
}

TEST(Run, EveryShapeWritesTheSameDocument) {
  const testing_support::TempDir dir;
  for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{57}}) {
    SCOPED_TRACE(rows);
    const std::string text = table(rows);
    const std::string expected = convert(dir, text, kOneThread);
    ASSERT_NE(expected.find("<kml"), std::string::npos) << expected;
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(shape.title);
      EXPECT_TRUE(testing_support::sameBytes(expected, convert(dir, text, shape.tuning)));
    }
  }
}

struct Failing {
  const char* title;
  std::string text;
  std::string failure;
};

const std::string kRow3 = "ConvException: Chyba vstupu na řádku 3: Unexpected 'O' when "
                          "converting from type string to type float";
const std::string kRow40 = "ConvException: Chyba vstupu na řádku 40: Unexpected 'O' when "
                           "converting from type string to type float";

// In every shape the first failure in the table's order wins, whatever thread meets which
// first: a quote left open beats every row, the header every data row, a lower row a higher.
const Failing kFailing[] = {
    {"bad rows in several pieces", tableWithBadRows(60, {37, 38, 50}), kRow40},
    {"a bad first row, the reading then long blocked on full channels",
     tableWithBadRows(200, {0, 150}), kRow3},
    {"a quote left open after bad rows", tableWithBadRows(30, {2, 20}) + "1;\"2\n3",
     "Exception: Chyba vstupu na řádku 33: neuzavřené uvozovky"},
    {"an unknown layout before bad rows", "a;b\nc;d\n" + kBadRow1407 + kBadRow1407,
     "Exception: neznámý obsah CSV souboru"},
    {"header rows only", kHeader1407, ""},
    {"no second header row", "lon_a;lon_b\n", "Exception: neznámý obsah CSV souboru"},
};

TEST(Run, FirstFailureInTheTableWins) {
  const testing_support::TempDir dir;
  for (const Failing& c : kFailing) {
    SCOPED_TRACE(c.title);
    const std::string expected = convert(dir, c.text, kOneThread);
    if (!c.failure.empty()) {
      EXPECT_EQ(expected, c.failure);
    }
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(shape.title);
      EXPECT_EQ(convert(dir, c.text, shape.tuning), expected);
    }
  }
}

// A table from a socket whose other end closes with a byte it has not read: the reading gets
// the table and then ECONNRESET, which beats the bad rows read before it in every shape.
TEST(Run, ReadFailureBeatsEveryRow) {
  const std::string text = tableWithBadRows(40, {1, 17, 30});
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.title);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::write(ends[0], "x", 1), 1);
    ::close(ends[1]);
    std::string failure = "none";
    try {
      trasomap::convertTable(
          "in.csv", ends[0], [](std::string_view) {}, shape.tuning);
    } catch (const failure::Throwable& e) {
      failure = std::string(e.kind()) + ": " + e.message();
    }
    ::close(ends[0]);
    EXPECT_EQ(failure, "FileException: in.csv: " + testing_support::errorText(ECONNRESET));
  }
}

// A write that fails ends the writing, and nothing is written after it, but not the
// conversion: a bad row after it is reported instead. The first, one in the middle and the
// last write fail, of the document and of its archive.
TEST(Run, WriteFailureEndsTheWritingAndABadRowAfterItWins) {
  const testing_support::TempDir dir;
  // Sixty links in pieces of a few bytes: far more pieces than the workers may hold done.
  const std::string good = table(60);
  const std::string bad = tableWithBadRows(60, {59});
  const std::string noSpace = "FileException: out.kml: No space left on device";
  const std::string row62 = "ConvException: Chyba vstupu na řádku 62: Unexpected 'O' when "
                            "converting from type string to type float";
  for (const auto& shapeAndEncoding : everyShapeAndEncoding()) {
    // Named apart: a lambda may not capture a structured binding in C++20.
    const Shape& shape = shapeAndEncoding.first;
    const Encoding encoding = shapeAndEncoding.second;
    SCOPED_TRACE(shape.title);
    SCOPED_TRACE(encoding == Encoding::kKmz ? "KMZ" : "KML");
    const auto convertWith = [&](const std::string& text, std::size_t failing,
                                 std::size_t& writes) {
      dir.write("in.csv", text);
      const descriptor::Descriptor fd(::open(dir.file("in.csv").c_str(), O_RDONLY | O_CLOEXEC));
      writes = 0;
      // The archive's local header, put over its room at the end, is its last write.
      const auto count = [&] {
        if (writes++ == failing)
          throw failure::FileException("out.kml: No space left on device", "test");
      };
      try {
        trasomap::convertTable(
            "in.csv", fd.get(), [&](std::string_view) { count(); }, shape.tuning, encoding,
            [&](std::uint64_t, std::string_view) { count(); });
      } catch (const failure::Throwable& e) {
        return std::string(e.kind()) + ": " + e.message();
      }
      return std::string("none");
    };
    std::size_t all = 0;
    ASSERT_EQ(convertWith(good, kNever, all), "none");
    for (const std::size_t failing : {std::size_t{0}, all / 2, all - 1}) {
      SCOPED_TRACE(failing);
      std::size_t writes = 0;
      EXPECT_EQ(convertWith(good, failing, writes), noSpace);
      EXPECT_EQ(writes, failing + 1);
      EXPECT_EQ(convertWith(bad, failing, writes), row62);
      EXPECT_LE(writes, failing + 1);
    }
  }
}

// The run over an existing output: a bad row after the first pieces were written, and an
// output that cannot be opened, are reported as the bad row, and the output stays as it was.
TEST(Run, BadRowAfterTheWritingBeganLeavesTheOutput) {
  const testing_support::TempDir dir;
  const std::string bad = tableWithBadRows(60, {59});
  const std::string row62 = "ConvException: Chyba vstupu na řádku 62: Unexpected 'O' when "
                            "converting from type string to type float";
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.title);
    dir.write("out.kml", "old");
    EXPECT_EQ(convert(dir, bad, shape.tuning), row62);
    EXPECT_EQ(dir.read("out.kml"), "old");
    std::string failure = "none";
    try {
      trasomap::runConversion(dir.file("in.csv"), dir.file("none/out.kml"), shape.tuning);
    } catch (const failure::Throwable& e) {
      failure = std::string(e.kind()) + ": " + e.message();
    }
    EXPECT_EQ(failure, row62);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.csv", "out.kml"}));
  }
}

// The archive the run writes for `text` as out.kmz, the document as out.kml beside it.
std::string archive(const testing_support::TempDir& dir, const std::string& text,
                    const Tuning& tuning) {
  dir.write("in.csv", text);
  trasomap::runConversion(dir.file("in.csv"), dir.file("out.kml"), tuning);
  trasomap::runConversion(dir.file("in.csv"), dir.file("out.kmz"), tuning);
  return dir.read("out.kmz");
}

// The archive's segments end where the input's pieces do, whatever threads formatted them:
// every shape, down to no thread at all, gives the bytes of the one-thread run with the same
// pieces, and the archive holds the document.
TEST(Run, EveryShapeWritesTheSameArchive) {
  const testing_support::TempDir dir;
  for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{57}}) {
    SCOPED_TRACE(rows);
    const std::string text = table(rows);
    // The one-thread archive for each piece size.
    std::map<std::size_t, std::string> expected;
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(shape.title);
      if (!expected.contains(shape.tuning.piece)) {
        Tuning one = kOneThread;
        one.piece = shape.tuning.piece;
        expected[one.piece] = archive(dir, text, one);
        // Read back for the first pieces only, of a byte, which make the most segments:
        // Python is slow to start.
        if (expected.size() == 1) {
          EXPECT_EQ(testing_support::kmzProblems(dir.file("out.kmz"), dir.file("out.kml")), "");
        }
      }
      EXPECT_TRUE(testing_support::sameBytes(expected[shape.tuning.piece],
                                             archive(dir, text, shape.tuning)));
    }
  }
}

// The ID of an archive's local extra field: the ZIP64 one (1) or the plain form's growth hint.
unsigned localExtraId(std::string_view archive) {
  return static_cast<unsigned char>(archive.at(37)) +
         256U * static_cast<unsigned char>(archive.at(38));
}

constexpr unsigned kZip64Extra = 0x0001;
constexpr unsigned kGrowthHint = 0xA220;

// The archive's form follows from what was written: with the limit lowered to what the
// document reaches (the document's 150 kB, the archive's 17 kB), the ZIP64 form, whose records
// Python's zipfile reads back with the exact document, on every path; with the limit just above
// every size and offset, the plain form, byte for byte the archive of the usual limit.
TEST(Run, Zip64FormOnlyWhereAValueReachesTheLimit) {
  const testing_support::TempDir dir;
  const std::string text = table(300);
  const std::string plain = archive(dir, text, {.piece = 7});
  const std::uint64_t document = dir.read("out.kml").size();
  ASSERT_EQ(localExtraId(plain), kGrowthHint);

  struct Case {
    std::uint64_t limit;
    bool zip64;
  };

  const Case cases[] = {
      {0, true},             // every size and offset reaches it
      {document, true},      // the document reaches it
      {document + 1, false}, // the archive is smaller than its document
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string expected;
    for (const Shape& shape : {kShapes[0], kShapes[1], kShapes[4]}) {
      SCOPED_TRACE(shape.title);
      Tuning tuning = shape.tuning;
      tuning.piece = 7;
      tuning.archiveLimit = c.limit;
      const std::string bytes = archive(dir, text, tuning);
      if (!expected.empty()) {
        EXPECT_TRUE(testing_support::sameBytes(expected, bytes));
        continue;
      }
      expected = bytes;
      EXPECT_EQ(localExtraId(bytes), c.zip64 ? kZip64Extra : kGrowthHint);
      // Python is slow to start: the first shape's archive is read back, the others must be
      // the same bytes.
      EXPECT_EQ(testing_support::kmzProblems(dir.file("out.kmz"), dir.file("out.kml"), c.zip64),
                "");
    }
    EXPECT_EQ(expected == plain, !c.zip64);
  }
}

// A pipe tells nothing of how much will come, and needs not: its table's archive is the plain
// ZIP of the same table read from a file.
TEST(Run, InputOfUnknownSizeGetsThePlainForm) {
  const testing_support::TempDir dir;
  const std::string text = table(57);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const descriptor::Descriptor readEnd(ends[0]);
  {
    const descriptor::Descriptor writeEnd(ends[1]);
    // Within a pipe's buffer: written whole before the run reads.
    ASSERT_EQ(::write(writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string bytes;
  trasomap::convertTable(
      "in.csv", readEnd.get(), [&bytes](std::string_view part) { bytes += part; }, kOneThread,
      Encoding::kKmz,
      [&bytes](std::uint64_t offset, std::string_view part) {
        ASSERT_LE(offset + part.size(), bytes.size());
        bytes.replace(offset, part.size(), part);
      });
  EXPECT_EQ(localExtraId(bytes), kGrowthHint);
  EXPECT_TRUE(testing_support::sameBytes(archive(dir, text, kOneThread), bytes));
  dir.write("piped.kmz", bytes);
  EXPECT_EQ(testing_support::kmzProblems(dir.file("piped.kmz"), dir.file("out.kml")), "");
}

// Without a way to write its local header last, a run refuses to make an archive at all.
TEST(Run, ArchiveWithoutOverwriteIsRefused) {
  const testing_support::TempDir dir;
  dir.write("in.csv", table(3));
  const descriptor::Descriptor fd(::open(dir.file("in.csv").c_str(), O_RDONLY | O_CLOEXEC));
  std::string failure = "none";
  try {
    trasomap::convertTable(
        "in.csv", fd.get(), [](std::string_view) {}, kOneThread, Encoding::kKmz);
  } catch (const failure::Throwable& e) {
    failure = std::string(e.kind()) + ": " + e.message();
  }
  EXPECT_EQ(failure, "AssertError: Assertion failure: an archive that cannot be overwritten");
}

} // namespace
