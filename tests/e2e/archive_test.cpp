// SPDX-License-Identifier: MIT
// The built program writing KMZ archives: every example as an archive that unzip, Python's
// zipfile and GDAL read; which names get one; a pipe; a failed run.

#include "common/examples.h"
#include "common/harness.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::CommandResult;
using testing_support::describe;
using testing_support::driverReport;
using testing_support::example;
using testing_support::kExamples;
using testing_support::kmzProblems;
using testing_support::kOneLinkTable;
using testing_support::runTrasomap;
using testing_support::sameBytes;
using testing_support::shell;
using testing_support::TempDir;

// What unzip and Python's zipfile find wrong with `archive` in `dir` against `document`.
void expectArchiveOf(const TempDir& dir, const std::string& archive, const std::string& document) {
  dir.write("expected.kml", document);
  EXPECT_EQ(kmzProblems(dir.file(archive), dir.file("expected.kml")), "");
  const CommandResult tested = shell("unzip -tq '" + dir.file(archive) + "'");
  EXPECT_EQ(tested.status, 0) << tested.out;
  const CommandResult listed = shell("unzip -Z1 '" + dir.file(archive) + "'");
  EXPECT_EQ(listed.out, "doc.kml\n");
  const CommandResult inflated = shell("unzip -p '" + dir.file(archive) + "' doc.kml");
  EXPECT_EQ(inflated.status, 0);
  EXPECT_TRUE(sameBytes(document, inflated.out));
}

std::size_t placemarks(const std::string& document) {
  std::size_t count = 0;
  for (std::size_t at = document.find("<Placemark>"); at != std::string::npos;
       at = document.find("<Placemark>", at + 1))
    ++count;
  return count;
}

// Names ending in ".kmz" in several cases, which the examples take in turn: each example at
// least one.
constexpr const char* kArchiveNames[] = {"out.kmz", "OUT.KMZ", "out.Kmz", "a.b.kMz", "sub/.kmz"};
static_assert(std::size(kArchiveNames) >= kExamples.size());

TEST(Kmz, EveryExampleGivesAnArchiveOfItsDocument) {
  ASSERT_EQ(shell("command -v unzip").status, 0) << "unzip is not installed";
  for (std::size_t i = 0; i < std::size(kArchiveNames); ++i) {
    const std::string name = kExamples[i % kExamples.size()];
    const char* const output = kArchiveNames[i];
    SCOPED_TRACE(name + " as " + output);
    const TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    dir.write("in.csv", example(name + ".csv"));
    const auto result = runTrasomap({"-o", output, "in.csv"}, dir.path());
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::string archive = dir.read(output);
    expectArchiveOf(dir, output, example(name + ".kml"));
    // No clock, no environment: a second run gives the same bytes.
    ASSERT_EQ(runTrasomap({"-o", output, "in.csv"}, dir.path()).status, 0);
    EXPECT_TRUE(sameBytes(archive, dir.read(output)));
  }
}

// Only the last four characters decide, letters in any case, nothing else.
TEST(Kmz, OtherNamesGetPlainKml) {
  for (const char* output : {"out.kml", "out.kmz.kml", "kmz", "out.kmzz", "out_kmz", "out.km"}) {
    SCOPED_TRACE(output);
    const TempDir dir;
    dir.write("in.csv", example("spoje.csv"));
    const auto result = runTrasomap({"-o", output, "in.csv"}, dir.path());
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(sameBytes(example("spoje.kml"), dir.read(output)));
  }
}

// GDAL's LIBKML driver opens the archive and its doc.kml and sees every link.
TEST(Kmz, LibkmlReadsEveryLink) {
  ASSERT_EQ(shell("command -v ogrinfo").status, 0) << "ogrinfo (gdal-bin) is not installed";
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    const TempDir dir;
    dir.write("in.csv", example(std::string(name) + ".csv"));
    ASSERT_EQ(runTrasomap({"-o", "out.kmz", "in.csv"}, dir.path()).status, 0);
    const CommandResult summary =
        shell("ogrinfo --config GDAL_SKIP KML -ro -al -so '" + dir.file("out.kmz") + "'");
    ASSERT_EQ(summary.status, 0) << summary.out;
    EXPECT_NE(summary.out.find("using driver `LIBKML' successful"), std::string::npos)
        << summary.out;
    constexpr std::string_view kCount = "Feature Count: ";
    const std::size_t count = summary.out.find(kCount);
    ASSERT_NE(count, std::string::npos) << summary.out;
    const std::size_t expected = placemarks(example(std::string(name) + ".kml"));
    EXPECT_GT(expected, 0U);
    EXPECT_EQ(std::strtoul(summary.out.c_str() + count + kCount.size(), nullptr, 10), expected);
  }
}

// Made in the spool, its local header written last, the archive goes down a pipe through a link
// named "out.kmz" to the program's standard output.
TEST(Kmz, PipeThroughALinkGetsAnArchive) {
  const TempDir dir;
  dir.write("in.csv", example("spoje-1403.csv"));
  ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("out.kmz").c_str()), 0);
  const auto result = runTrasomap({"-o", "out.kmz", "in.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(result.err, "");
  dir.write("piped.kmz", result.out);
  expectArchiveOf(dir, "piped.kmz", example("spoje-1403.kml"));

  struct stat info {};

  ASSERT_EQ(::lstat(dir.file("out.kmz").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// A failed run reports what it reports for a ".kml" name and leaves an existing archive, and
// everything else, as it was.
TEST(Kmz, FailureLeavesTheArchiveAsItWas) {
  struct Case {
    const char* title;
    std::string table;
    std::string err;
  };

  const Case cases[] = {
      {"bad number in the second data row", kOneLinkTable + "1;2;3;4;5;6;7;8;9;1O;1;1;0;0;V\n",
       driverReport("ConvException", "Chyba vstupu na řádku 4: Unexpected 'O' when converting "
                                     "from type string to type float")},
      {"unknown layout", "a;b\nc;d\n", driverReport("Exception", "neznámý obsah CSV souboru")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    dir.write("in.csv", example("spoje.csv"));
    ASSERT_EQ(runTrasomap({"-o", "old.kmz", "in.csv"}, dir.path()).status, 0);
    const std::string old = dir.read("old.kmz");
    dir.write("in.csv", c.table);
    const std::vector<std::string> before = dir.list();
    const auto result = runTrasomap({"-o", "old.kmz", "in.csv"}, dir.path());
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(testing_support::withoutLines(result.err), c.err);
    EXPECT_TRUE(sameBytes(old, dir.read("old.kmz")));
    EXPECT_EQ(dir.list(), before);
  }
}

} // namespace
