// SPDX-License-Identifier: MIT
// The documents as other programs read them: OGR's KML drivers, the KML 2.2 schema, and the
// archives as Perl's Archive::Zip reads them.

#include "common/archive_zip.h"
#include "common/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

using testing_support::CommandResult;
using testing_support::describe;
using testing_support::readWhole;
using testing_support::runTrasomap;
using testing_support::sameBytes;
using testing_support::shell;
using testing_support::sourceDir;
using testing_support::TempDir;

constexpr const char* kExamples[] = {"spoje", "spoje-1403", "spoje-1402", "spoje-1399"};

// The document the program writes for an example table, in `dir` as out.kml.
std::string convertExample(const TempDir& dir, const std::string& name) {
  dir.write("in.csv", readWhole(sourceDir() + "/examples/" + name + ".csv"));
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

// Every example's archive: a plain ZIP from the table's file, whose size bounds the document
// far under 4 GiB; a ZIP64 one, declared in its local header, from the same table through a
// pipe, whose size nobody knows in advance. Archive::Zip gets the document back from both.
TEST(Consumers, ArchiveZipReadsPlainAndZip64Archives) {
  ASSERT_EQ(shell("perl -MArchive::Zip -e 1").status, 0)
      << "Archive::Zip (libarchive-zip-perl) is not installed";
  const char* program = std::getenv("TRASOMAP_EXE");
  ASSERT_NE(program, nullptr) << "TRASOMAP_EXE is not set";
  const TempDir dir;
  std::string arguments;
  std::string expected;
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    const std::string table = std::string(name) + ".csv";
    dir.write(table, readWhole(sourceDir() + "/examples/" + table));
    const std::string file = std::string(name) + "-file.kmz";
    const std::string piped = std::string(name) + "-pipe.kmz";
    const auto result = runTrasomap({"-o", file, table}, dir.path());
    ASSERT_EQ(result.status, 0) << describe(result);
    // The program takes no absolute input name: a link beside the table names its standard
    // input.
    ASSERT_EQ(shell("cd '" + dir.path() + "' && ln -sf /proc/self/fd/0 stdin.csv && cat '" + table +
                    "' | '" + program + "' -o '" + piped + "' stdin.csv")
                  .status,
              0);
    EXPECT_EQ(dir.read(file).substr(28, 2), std::string("\0\0", 2));
    EXPECT_EQ(dir.read(piped).substr(28, 2), std::string("\x14\0", 2));
    for (const std::string& archive : {file, piped})
      arguments += " '" + dir.file(archive) + "' '" + dir.file(archive + ".kml") + "'";
    expected += "plain\nzip64\n";
  }
  dir.write("check.pl", testing_support::kArchiveZipReader);
  const CommandResult check = shell("perl '" + dir.file("check.pl") + "'" + arguments);
  ASSERT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, expected);
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    const std::string document = readWhole(sourceDir() + "/examples/" + name + ".kml");
    EXPECT_TRUE(sameBytes(document, dir.read(std::string(name) + "-file.kmz.kml")));
    EXPECT_TRUE(sameBytes(document, dir.read(std::string(name) + "-pipe.kmz.kml")));
  }
}

} // namespace
