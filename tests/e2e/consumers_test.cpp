// SPDX-License-Identifier: MIT
// The documents as other programs read them: OGR's KML drivers, the KML 2.2 schema, and the
// archives made from a table read through a FIFO as GDAL's LIBKML, busybox, bsdtar, Perl's
// Archive::Zip, Node's unzipper and Java read them.

#include "common/archive_zip.h"
#include "common/examples.h"
#include "common/harness.h"
#include "common/stream_readers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace {

using testing_support::CommandResult;
using testing_support::describe;
using testing_support::example;
using testing_support::kExamples;
using testing_support::repeatedFirstLink;
using testing_support::runTrasomap;
using testing_support::sameBytes;
using testing_support::shell;
using testing_support::sourceDir;
using testing_support::TempDir;

// The document the program writes for an example table, in `dir` as out.kml.
std::string convertExample(const TempDir& dir, const std::string& name) {
  dir.write("in.csv", example(name + ".csv"));
  const auto result = runTrasomap({"-o", "out.kml", "in.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  return dir.read("out.kml");
}

struct Line {
  std::string name;
  std::vector<double> coordinates;
};

// The numbers of a coordinate list ("x,y,z x,y,z" or "(x y z, x y z)" alike).
std::vector<double> numbers(const std::string& text) {
  std::vector<double> values;
  constexpr std::string_view kNumberChars = "-+0123456789.eE";
  std::size_t at = text.find_first_of(kNumberChars);
  while (at != std::string::npos) {
    const std::size_t end = text.find_first_not_of(kNumberChars, at);
    values.push_back(std::strtod(text.substr(at, end - at).c_str(), nullptr));
    at = end == std::string::npos ? end : text.find_first_of(kNumberChars, end);
  }
  return values;
}

// The text between `open` and `close` from `at` on, moving `at` past it; none when missing.
std::optional<std::string> between(const std::string& text, std::string_view open,
                                   std::string_view close, std::size_t& at) {
  const std::size_t start = text.find(open, at);
  if (start == std::string::npos)
    return std::nullopt;
  const std::size_t end = text.find(close, start + open.size());
  if (end == std::string::npos)
    return std::nullopt;
  at = end + close.size();
  return text.substr(start + open.size(), end - start - open.size());
}

// The placemarks of a document as its own text states them.
std::vector<Line> placemarksOf(const std::string& document) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (const std::optional<std::string> name =
             between(document, "<Placemark><name>", "</name>", at)) {
    const std::optional<std::string> coordinates =
        between(document, "<coordinates>", "</coordinates>", at);
    if (!coordinates)
      break;
    lines.push_back({*name, numbers(*coordinates)});
  }
  return lines;
}

// The line features as an OGR driver reads them.
std::vector<Line> featuresOf(const std::string& listing) {
  constexpr std::string_view kName = "  Name (String) = ";
  constexpr std::string_view kLine = "  LINESTRING Z (";
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos)
      end = listing.size();
    const std::string_view text(listing.data() + start, end - start);
    if (text.starts_with(kName))
      lines.push_back({std::string(text.substr(kName.size())), {}});
    else if (text.starts_with(kLine) && text.ends_with(")") && !lines.empty())
      lines.back().coordinates =
          numbers(std::string(text.substr(kLine.size(), text.size() - kLine.size() - 1)));
    start = end + 1;
  }
  return lines;
}

TEST(Consumers, OgrReadsEveryLinkWithBothKmlDrivers) {
  ASSERT_EQ(shell("command -v ogrinfo").status, 0) << "ogrinfo (gdal-bin) is not installed";
  for (const char* name : kExamples) {
    const TempDir dir;
    const std::vector<Line> expected = placemarksOf(convertExample(dir, name));
    ASSERT_FALSE(expected.empty()) << name;
    // Each driver is chosen by skipping the other.
    for (const char* skipped : {"LIBKML", "KML"}) {
      SCOPED_TRACE(std::string(name) + " without " + skipped);
      const CommandResult listing = shell(std::string("ogrinfo --config GDAL_SKIP ") + skipped +
                                          " -ro -al -q '" + dir.file("out.kml") + "'");
      ASSERT_EQ(listing.status, 0) << listing.out;
      const std::vector<Line> read = featuresOf(listing.out);
      ASSERT_EQ(read.size(), expected.size()) << listing.out;
      for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].name, expected[i].name);
        EXPECT_EQ(read[i].coordinates, expected[i].coordinates) << read[i].name;
      }
    }
  }
}

TEST(Consumers, DocumentsMatchTheKmlSchema) {
  // The repository's copy unless the build (the CMake cache variable of the same name) or the
  // environment names another; never skipped, as the copy is always there.
  const char* configured = std::getenv("TRASOMAP_KML_SCHEMA");
  const std::string schemaDir = configured != nullptr && *configured != '\0'
                                    ? std::string(configured)
                                    : sourceDir() + "/tests/data/kml-schema";

  struct stat info {};

  // A schema missing is a broken setup, not a reason to skip.
  ASSERT_EQ(::stat((schemaDir + "/ogckml22.xsd").c_str(), &info), 0)
      << "the OGC KML 2.2 schema is not at " << schemaDir;
  ASSERT_EQ(shell("command -v xmllint").status, 0) << "xmllint (libxml2-utils) is not installed";
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    const TempDir dir;
    convertExample(dir, name);
    const CommandResult check = shell("XML_CATALOG_FILES='" + schemaDir +
                                      "/catalog.xml' xmllint --noout --nonet --schema '" +
                                      schemaDir + "/ogckml22.xsd' '" + dir.file("out.kml") + "'");
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

struct Made {
  std::string archive;  // in the test's directory
  std::string document; // what its doc.kml must hold
};

// The archives of every example and of a long table, each read by the program from a FIFO, so
// that nothing tells it the table's size in advance; each must be the plain ZIP of the same table
// read from its file, byte for byte.
std::vector<Made> pipeMadeArchives(const TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> tables;
  for (const char* name : kExamples)
    tables.emplace_back(name, example(std::string(name) + ".csv"));
  tables.emplace_back("long", repeatedFirstLink(30000));
  std::vector<Made> made;
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    dir.write(name + ".csv", table);
    const auto fromFile = runTrasomap({"-o", name + "-file.kmz", name + ".csv"}, dir.path());
    EXPECT_EQ(fromFile.status, 0) << describe(fromFile);
    const auto document = runTrasomap({"-o", name + ".kml", name + ".csv"}, dir.path());
    EXPECT_EQ(document.status, 0) << describe(document);
    const std::string fifo = dir.file(name + "-fifo.csv");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // In the background, with outputs of its own before it waits for the FIFO's reader, so that
    // the shell ends at once.
    const CommandResult writer = shell("{ cat '" + dir.file(name + ".csv") + "' >'" + fifo +
                                       "'; } >'" + dir.file("cat.out") + "' 2>&1 &");
    EXPECT_EQ(writer.status, 0) << writer.out;
    const auto piped = runTrasomap({"-o", name + ".kmz", name + "-fifo.csv"}, dir.path());
    EXPECT_EQ(piped.status, 0) << describe(piped);
    const std::string archive = dir.read(name + ".kmz");
    EXPECT_TRUE(sameBytes(dir.read(name + "-file.kmz"), archive));
    // The plain form: version 2.0 and the growth hint where a ZIP64 extra field would be.
    EXPECT_EQ(archive.substr(4, 2), std::string("\x14\0", 2));
    EXPECT_EQ(archive.substr(37, 2), std::string("\x20\xa2", 2));
    made.push_back({name + ".kmz", dir.read(name + ".kml")});
  }
  return made;
}

// Runs `command`, a reader slow to start, on `script` in the file `file`, over every archive,
// each giving its document back; it must print `line` for each.
void expectBatchRead(const TempDir& dir, const std::vector<Made>& made, const std::string& command,
                     const char* script, const std::string& file,
                     const std::function<std::string(const Made&)>& line) {
  testing_support::ReadBatch batch;
  for (const Made& m : made)
    batch.add(dir.file(m.archive), dir.file(m.archive + "." + file), line(m), m.document);
  testing_support::expectBatchRead(dir, command, script, batch, file);
}

// Archives made from a table read through a FIFO are plain ZIPs that every reader opens: GDAL's
// LIBKML driver by the archive's name (as QGIS opens one), busybox, bsdtar through a pipe, Perl's
// Archive::Zip and unzipper's streaming Parse, which take the sizes from the local header.
TEST(Readers, OpenArchivesMadeFromAPipe) {
  ASSERT_EQ(shell("command -v ogrinfo").status, 0) << "ogrinfo (gdal-bin) is not installed";
  ASSERT_NE(shell("ogrinfo --formats").out.find("LIBKML"), std::string::npos)
      << "GDAL has no LIBKML driver";
  ASSERT_EQ(shell("command -v busybox").status, 0) << "busybox is not installed";
  ASSERT_EQ(shell("command -v bsdtar").status, 0) << "bsdtar (libarchive-tools) is not installed";
  ASSERT_EQ(testing_support::missingBatchReaders(), "");
  const TempDir dir;
  const std::vector<Made> made = pipeMadeArchives(dir);
  for (const Made& m : made) {
    SCOPED_TRACE(m.archive);
    const std::string archive = "'" + dir.file(m.archive) + "'";
    const CommandResult summary = shell("ogrinfo --config GDAL_SKIP KML -ro -al -so " + archive);
    ASSERT_EQ(summary.status, 0) << summary.out;
    EXPECT_NE(summary.out.find("using driver `LIBKML' successful"), std::string::npos)
        << summary.out;
    EXPECT_NE(summary.out.find("Feature Count: " + std::to_string(placemarksOf(m.document).size()) +
                               "\n"),
              std::string::npos)
        << summary.out;
    const CommandResult busybox = shell("busybox unzip -p " + archive + " doc.kml");
    EXPECT_EQ(busybox.status, 0);
    EXPECT_TRUE(sameBytes(m.document, busybox.out));
    const CommandResult bsdtar = shell("cat " + archive + " | bsdtar -xOf - doc.kml");
    EXPECT_EQ(bsdtar.status, 0);
    EXPECT_TRUE(sameBytes(m.document, bsdtar.out));
  }
  expectBatchRead(dir, made, "perl", testing_support::kArchiveZipReader, "check.pl",
                  [](const Made&) { return "plain"; });
  expectBatchRead(dir, made, testing_support::kNodeWithGlobalModules,
                  testing_support::kUnzipperReader, "check.js",
                  [](const Made&) { return "doc.kml"; });
}

// Java's ZipInputStream reads the archives front to back, trusting the local header's sizes.
TEST(Readers, JavaZipInputStreamReadsArchivesMadeFromAPipe) {
  if (shell("command -v java").status != 0)
    return testing_support::skipForMissing(
        "java is not installed: Java's ZipInputStream not tried");
  const TempDir dir;
  const std::vector<Made> made = pipeMadeArchives(dir);
  expectBatchRead(dir, made, "java", testing_support::kJavaReader, "Check.java",
                  [](const Made& m) { return "doc.kml " + std::to_string(m.document.size()); });
}

} // namespace
