// SPDX-License-Identifier: MIT
// The built program converting tables: every example to its expected document, default names,
// a replaced output, and failures that leave every file as it was.

#include "common/examples.h"
#include "common/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::describe;
using testing_support::driverReport;
using testing_support::errorText;
using testing_support::example;
using testing_support::kExamples;
using testing_support::kOneLinkTable;
using testing_support::readWhole;
using testing_support::runTrasomap;
using testing_support::sameBytes;
using testing_support::sourceDir;
using testing_support::TempDir;
using testing_support::withoutLines;

namespace fs = std::filesystem;

// The document that kOneLinkTable gives.
const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\" "
    "xmlns:kml=\"http://www.opengis.net/kml/2.2\" xmlns:gx=\"http://www.google.com/kml/ext/2.2\" "
    "xmlns:atom=\"http://www.w3.org/2005/Atom\"><Document><name>VO-R/23 spoje</name>"
    "<Style id=\"radio\"><LineStyle><color>ff0000aa</color><width>2</width></LineStyle></Style>"
    "<StyleMap id=\"mapradio\"><Pair><key>normal</key><styleUrl>#radio</styleUrl></Pair>"
    "<Pair><key>highlight</key><styleUrl>#radio</styleUrl></Pair></StyleMap>"
    "<Placemark><name>#1 10501-10851 MHz</name><description>šířka pásma: 7 MHz\n"
    "pásmo A: 10498-10504 MHz\npásmo B: 10848-10854 MHz\nzisk A: 39 (-2) dBi\n"
    "zisk B: 37 (+0) dBi\npolarizace: V</description><styleUrl>#mapradio</styleUrl>"
    "<LineString><extrude>1</extrude><altitudeMode>relativeToGround</altitudeMode>"
    "<coordinates>14.4378,50.0755,32 14.5912,50.1297,18</coordinates></LineString></Placemark>"
    "</Document></kml>";

// The tests take the examples from kExamples, which must name every table of examples/.
TEST(Convert, EveryExampleGivesItsExpectedDocument) {
  std::vector<std::string> tables;
  for (const auto& entry : fs::directory_iterator(sourceDir() + "/examples")) {
    if (entry.path().extension() == ".csv")
      tables.push_back(entry.path().stem().string());
  }
  std::vector<std::string> listed(kExamples.begin(), kExamples.end());
  std::sort(tables.begin(), tables.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(tables, listed);
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    const TempDir dir;
    dir.write("in.csv", example(std::string(name) + ".csv"));
    const auto result = runTrasomap({"-o", "out.kml", "in.csv"}, dir.path());
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(sameBytes(example(std::string(name) + ".kml"), dir.read("out.kml")));
  }
}

std::string testData(const std::string& name) {
  return readWhole(sourceDir() + "/tests/data/" + name);
}

// Positions with a fraction of their seconds in each of the four fields, a comma or a full stop
// before it, three degree digits, a long fraction; a separator without a digit after it, a
// second separator and a third seconds digit add nothing.
TEST(Convert, Layout1399SecondsKeepTheirFraction) {
  const TempDir dir;
  dir.write("in.csv", testData("seconds-fraction-1399.csv"));
  const auto result = runTrasomap({"-o", "out.kml", "in.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(sameBytes(testData("seconds-fraction-1399.kml"), dir.read("out.kml")));
}

TEST(Convert, DefaultNamesAndReplacedOutput) {
  const TempDir dir;
  dir.write("spoje.csv", kOneLinkTable);
  dir.write("spoje.kml", "an older document");
  const auto result = runTrasomap({}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_TRUE(sameBytes(kDocument, dir.read("spoje.kml")));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"spoje.csv", "spoje.kml"}));
}

TEST(Convert, SameNameForInputAndOutputReplacesTheTable) {
  const TempDir dir;
  dir.write("t.csv", kOneLinkTable);
  const auto result = runTrasomap({"-o", "t.csv", "t.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_TRUE(sameBytes(kDocument, dir.read("t.csv")));
}

TEST(Convert, HeaderRowsOnlyGiveADocumentWithoutPlacemarks) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable.substr(0, kOneLinkTable.find("14,4378")));
  const auto result = runTrasomap({"in.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  const std::string document = dir.read("spoje.kml");
  EXPECT_EQ(document, kDocument.substr(0, kDocument.find("<Placemark>")) + "</Document></kml>");
}

// The colour is checked and never used: wherever "--color" and its value stand, the document is
// the one without them. -255 keeps the option waiting, so 7 is the colour and in.csv the input.
TEST(Convert, ColourNeverChangesTheDocument) {
  const std::vector<std::string> commandLines[] = {
      {"--color", "5", "in.csv"},
      {"in.csv", "--color", "-2147483648"},
      {"--color", "-255", "7", "in.csv"},
      {"in.csv", "--color"},
  };
  for (const std::vector<std::string>& args : commandLines) {
    SCOPED_TRACE(testing::PrintToString(args));
    const TempDir dir;
    dir.write("in.csv", kOneLinkTable);
    const auto result = runTrasomap(args, dir.path());
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(sameBytes(kDocument, dir.read("spoje.kml")));
  }
}

// Cells of nan and inf, in any case and with a sign, are numbers: the document writes them as
// nan, inf and -inf in their fields (a NaN's sign is not kept, and "%+.0f" gives +nan).
TEST(Convert, NanAndInfinityCellsAreWrittenByTheirNames) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable.substr(0, kOneLinkTable.find("14,4378")) +
                          "14,4378;14.5912;nan;50,1297;inf;18,5;38.6;-inf;10501;10851;7;7;NaN;"
                          "-INF;V\n");
  const auto result = runTrasomap({"in.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  const std::string placemark =
      "<Placemark><name>#1 10501-10851 MHz</name><description>šířka pásma: 7 MHz\n"
      "pásmo A: 10498-10504 MHz\npásmo B: 10848-10854 MHz\nzisk A: 39 (+nan) dBi\n"
      "zisk B: -inf (-inf) dBi\npolarizace: V</description><styleUrl>#mapradio</styleUrl>"
      "<LineString><extrude>1</extrude><altitudeMode>relativeToGround</altitudeMode>"
      "<coordinates>14.4378,nan,inf 14.5912,50.1297,18</coordinates></LineString></Placemark>";
  EXPECT_TRUE(sameBytes(kDocument.substr(0, kDocument.find("<Placemark>")) + placemark +
                            "</Document></kml>",
                        dir.read("spoje.kml")));
}

struct FailureCase {
  const char* title;
  std::string table;             // written as in.csv unless empty and `noInput`
  std::vector<std::string> args; // after argv[0]
  std::string err;               // line numbers masked
};

// Each of these fails with status 1, writes nothing to standard output, leaves the existing
// output file "old.kml" as it was and leaves no other file behind.
const FailureCase kFailures[] = {
    {"missing input",
     "",
     {"-o", "old.kml", "none.csv"},
     driverReport("FileException", "none.csv: " + errorText(ENOENT))},
    {"directory as input",
     "",
     {"-o", "old.kml", "sub"},
     driverReport("FileException", "sub: " + errorText(EISDIR))},
    {"empty input",
     "",
     {"-o", "old.kml", "empty.csv"},
     driverReport("Exception", "neznámý obsah CSV souboru")},
    {"unknown layout",
     "a;b\nc;d\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("Exception", "neznámý obsah CSV souboru")},
    {"-o as the last argument",
     kOneLinkTable,
     {"in.csv", "-o"},
     driverReport("FileException", ": " + errorText(ENOENT))},
    {"empty output name",
     kOneLinkTable,
     {"-o", "", "in.csv"},
     driverReport("FileException", ": " + errorText(ENOENT))},
    {"output directory missing",
     kOneLinkTable,
     {"-o", "nodir/out.kml", "in.csv"},
     driverReport("FileException", "nodir/out.kml: " + errorText(ENOENT))},
    {"output is a directory",
     kOneLinkTable,
     {"-o", "sub", "in.csv"},
     driverReport("FileException", "sub: " + errorText(EISDIR))},
    {"bad number in the second data row",
     kOneLinkTable + "1;2;3;4;5;6;7;8;9;1O;1;1;0;0;V\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("ConvException", "Chyba vstupu na řádku 4: Unexpected 'O' when converting "
                                   "from type string to type float")},
    {"short data row",
     kOneLinkTable + "1;2;3\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("RangeError", "Range violation")},
    {"blank line after the last row",
     kOneLinkTable + "\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("ConvException",
                  "Chyba vstupu na řádku 4: Floating point conversion error for input \"\".")},
    {"row number counts rows, not the lines of a quoted line break",
     kOneLinkTable + "1;2;3;4;5;6;7;8;9;10;1;1;0;0;\"V\nH\"\n1;2;3;4;5;6;7;8;9;1O;1;1;0;0;V\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("ConvException", "Chyba vstupu na řádku 5: Unexpected 'O' when converting "
                                   "from type string to type float")},
    {"invalid UTF-8 in a number",
     kOneLinkTable + "1;2;3;4;5;6;7;8;9;\xff;1;1;0;0;V\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("UnicodeException", "Chyba vstupu na řádku 4: invalid UTF-8 sequence")},
    {"control character in the polarisation",
     kOneLinkTable + "1;2;3;4;5;6;7;8;9;10;1;1;0;0;V\x1B[0m\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("Exception", "Chyba vstupu na řádku 4: nepovolený řídicí znak")},
    {"a terminal's escapes in a cell are shown, not sent",
     kOneLinkTable + "\"0x1\x1B]0;PWNED\x07\x1B[2J\";2;3;4;5;6;7;8;9;10;1;1;0;0;V\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("ConvException", "Chyba vstupu na řádku 4: Floating point parsing: exponent is "
                                   "required for input \"\\x1B]0;PWNED\\x07\\x1B[2J\".")},
    {"a C1 control in a cell is shown",
     kOneLinkTable + "1\xC2\x9B[2J;2;3;4;5;6;7;8;9;10;1;1;0;0;V\n",
     {"-o", "old.kml", "in.csv"},
     driverReport("ConvException", "Chyba vstupu na řádku 4: Unexpected '\\xC2\\x9B' when "
                                   "converting from type string to type float")},
    {"a terminal's escapes in the names are shown",
     kOneLinkTable,
     {"-o", "no\x1B[2J/out.kml", "in\x9B.csv"},
     driverReport("FileException", "in\\x9B.csv: " + errorText(ENOENT))},
    {"a terminal's escapes in the output's name are shown",
     kOneLinkTable,
     {"-o", "no\x1B]0;t\x07/out.kml", "in.csv"},
     driverReport("FileException", "no\\x1B]0;t\\x07/out.kml: " + errorText(ENOENT))},
};

TEST(Convert, FailuresLeaveEveryFileAsItWas) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    dir.write("old.kml", "old document");
    dir.write("empty.csv", "");
    if (!c.table.empty())
      dir.write("in.csv", c.table);
    const std::vector<std::string> before = dir.list();
    const auto result = runTrasomap(c.args, dir.path());
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(withoutLines(result.err), c.err) << describe(result);
    EXPECT_EQ(dir.read("old.kml"), "old document");
    EXPECT_EQ(dir.list(), before);
  }
}

// A layout-1407 table of `rows` data rows, each a good one unless `bad` gives it another text,
// and `end` after the last; some MB for many rows, so that its rows are converted while the
// rest is still being read.
std::string bigTable(std::size_t rows, const std::map<std::size_t, std::string>& bad,
                     const std::string& end = "") {
  const std::string good = "14,4378;14.5912;50.0755;50,1297;32;18,5;38.6;37.4;10501;10851;7;7;"
                           "-2.5;0;V\n";
  std::string text = kOneLinkTable.substr(0, kOneLinkTable.find("14,4378"));
  for (std::size_t row = 3; row < rows + 3; ++row) {
    const auto found = bad.find(row);
    text += found == bad.end() ? good : found->second;
  }
  return text + end;
}

const std::string kBadNumber = "1;2;3;4;5;6;7;8;9;1O;1;1;0;0;V\n";
const std::string kShortRow = "1;2;3\n";

std::string quoteReport(std::size_t row) {
  return "Exception@csv(L): Chyba vstupu na řádku " + std::to_string(row) +
         ": neuzavřené uvozovky\n----------------\n";
}

std::string badNumberReport(std::size_t row) {
  return driverReport("ConvException", "Chyba vstupu na řádku " + std::to_string(row) +
                                           ": Unexpected 'O' when converting from type string "
                                           "to type float");
}

struct OrderCase {
  const char* title;
  std::string table;
  std::string err; // line numbers masked
};

// Several faults in one table: the one reported is the one a reading of the whole table
// before any conversion would meet first. A quote left open at the end of the table is found
// only once all of it has been read, long after its first rows were converted. Small tables
// are read and converted on one thread, large ones on several. The tables, tens of MB, are
// made when the test runs: every test of this file runs in a process of its own.
std::vector<OrderCase> orderCases() {
  return {
      {"small table: open quote wins over a bad first row", kOneLinkTable + kBadNumber + "\"x;y\n",
       quoteReport(5)},
      {"small table: open quote wins over an unknown layout", "a;b\nc;d\n\"", quoteReport(3)},
      {"small table: first of two bad rows", kOneLinkTable + kBadNumber + kShortRow + kBadNumber,
       badNumberReport(4)},
      {"open quote at the end wins over a bad first row",
       bigTable(100000, {{3, kBadNumber}}, "\"x;y\n"), quoteReport(100003)},
      {"open quote wins over a short row", bigTable(100000, {{9, kShortRow}}, "\"x"),
       quoteReport(100003)},
      {"open quote wins over an unknown layout", "a;b\nc;d\n" + std::string(5000000, 'x') + "\"",
       quoteReport(3)},
      {"open quote wins over a header cell that is not UTF-8",
       "x;x;Zem\xFF" + std::string(14, ';') + "\nA;b\n" + std::string(5000000, 'x') + "\"",
       quoteReport(3)},
      {"first bad row wins over one far behind it",
       bigTable(100000, {{5, kBadNumber}, {99000, kBadNumber}}), badNumberReport(5)},
      {"first bad row wins when it lies far behind the start",
       bigTable(100000, {{70000, kBadNumber}, {70001, kShortRow}, {90000, kBadNumber}}),
       badNumberReport(70000)},
      {"a short row first wins over a bad number after it",
       bigTable(100000, {{50000, kShortRow}, {50001, kBadNumber}}),
       driverReport("RangeError", "Range violation")},
  };
}

TEST(Convert, FirstFaultOfTheWholeTableIsReported) {
  for (const OrderCase& c : orderCases()) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    dir.write("in.csv", c.table);
    dir.write("old.kml", "old document");
    const auto result = runTrasomap({"-o", "old.kml", "in.csv"}, dir.path());
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(withoutLines(result.err), c.err) << describe(result);
    EXPECT_EQ(dir.read("old.kml"), "old document");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.csv", "old.kml"}));
  }
}

// A FIFO has no size to go by: its table is read on a thread of its own, whatever its size.
TEST(Convert, TableThroughAFifoGivesItsDocument) {
  const TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("in.csv").c_str(), 0600), 0) << errorText(errno);
  std::thread writer([&] {
    const int fd = ::open(dir.file("in.csv").c_str(), O_WRONLY);
    if (fd < 0)
      return;
    std::string_view rest = kOneLinkTable;
    while (!rest.empty()) {
      const ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written <= 0)
        break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
  });
  const auto result = runTrasomap({"-o", "out.kml", "in.csv"}, dir.path());
  // Should the program never have opened the FIFO, the writer still waits for a reader: this
  // one lets it write its table into the pipe and end.
  const int reader = ::open(dir.file("in.csv").c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0)
    ::close(reader);
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_TRUE(sameBytes(kDocument, dir.read("out.kml")));
}

// A table that fails in its last row leaves even its own file, named as the output too,
// as it was.
TEST(Convert, BadLastRowLeavesTheTableNamedAsOutput) {
  const TempDir dir;
  const std::string table = bigTable(100000, {{100002, kBadNumber}});
  dir.write("t.csv", table);
  const auto result = runTrasomap({"-o", "t.csv", "t.csv"}, dir.path());
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_EQ(withoutLines(result.err), badNumberReport(100002));
  EXPECT_TRUE(sameBytes(table, dir.read("t.csv")));
}

TEST(Convert, ManyRowsGiveOnePlacemarkEachInOrder) {
  const TempDir dir;
  dir.write("in.csv", bigTable(50000, {}));
  const auto result = runTrasomap({"-o", "out.kml", "in.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  const std::string document = dir.read("out.kml");
  const std::string placemark = kDocument.substr(
      kDocument.find("<Placemark>"), kDocument.find("</Document>") - kDocument.find("<Placemark>"));
  const std::string head = kDocument.substr(0, kDocument.find("<Placemark>"));
  std::string expected = head;
  for (std::size_t link = 1; link <= 50000; ++link) {
    std::string numbered = placemark;
    numbered.replace(numbered.find("#1 "), 3, "#" + std::to_string(link) + " ");
    expected += numbered;
  }
  EXPECT_TRUE(sameBytes(expected + "</Document></kml>", document));
}

// A large document is formatted and written on two threads; its failure is reported once.
TEST(Convert, FileSizeLimitStopsALargeDocument) {
  const TempDir dir;
  const std::string table = bigTable(50000, {});
  dir.write("in.csv", table);
  dir.write("out.kml", "old document");
  testing_support::RunOptions limited;
  limited.fileSizeLimit = 8 << 20;
  const auto result = runTrasomap({"-o", "out.kml", "in.csv"}, dir.path(), limited);
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_EQ(withoutLines(result.err),
            driverReport("FileException", "out.kml: " + errorText(EFBIG)));
  EXPECT_EQ(dir.read("out.kml"), "old document");
  EXPECT_TRUE(sameBytes(table, dir.read("in.csv")));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.csv", "out.kml"}));
}

TEST(Convert, FileSizeLimitKeepsOutputAndTable) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable);
  dir.write("out.kml", "old document");
  // The limit lies below the document's size but above both existing files.
  testing_support::RunOptions limited;
  limited.fileSizeLimit = 600;
  for (const char* output : {"out.kml", "in.csv"}) {
    SCOPED_TRACE(output);
    const auto result = runTrasomap({"-o", output, "in.csv"}, dir.path(), limited);
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(withoutLines(result.err),
              driverReport("FileException", std::string(output) + ": " + errorText(EFBIG)));
    EXPECT_EQ(dir.read("out.kml"), "old document");
    EXPECT_EQ(dir.read("in.csv"), kOneLinkTable);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.csv", "out.kml"}));
  }
}

TEST(Convert, FullDeviceAsOutputIsReportedNotReplaced) {
  const TempDir dir;
  if (const std::string why = testing_support::makeFullDevice(dir.file("full")); !why.empty())
    return testing_support::skipForMissing(why);
  dir.write("in.csv", kOneLinkTable);
  const auto result = runTrasomap({"-o", "full", "in.csv"}, dir.path());
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_EQ(withoutLines(result.err), driverReport("FileException", "full: " + errorText(ENOSPC)));

  struct stat info {};

  ASSERT_EQ(::lstat(dir.file("full").c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device node was replaced";
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"full", "in.csv"}));
}

TEST(Convert, StandardOutputThroughALinkGetsTheDocument) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable);
  ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("stdout").c_str()), 0);
  const auto result = runTrasomap({"-o", "stdout", "in.csv"}, dir.path());
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_TRUE(sameBytes(kDocument, result.out));

  struct stat info {};

  ASSERT_EQ(::lstat(dir.file("stdout").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// What a shell does with `{ echo HEAD; trasomap -o /dev/stdout t.csv; echo TAIL; } > all.txt`
// and with `>> log.txt`: the document goes into the open descriptor at its offset, between
// what was written before and after, and nothing is replaced. A long path to the file once made
// the program misread where its standard output led.
TEST(Convert, StandardOutputInAFileKeepsWhatSurroundsTheDocument) {
  struct Case {
    const char* title;
    bool longPath;
    bool append;
    bool throughLink; // a link of the test's own, or the descriptor's name itself
  };

  constexpr Case kCases[] = {
      {"short path, { ...; } >", false, false, true},
      {"short path, >>", false, true, true},
      {"long path, { ...; } >", true, false, true},
      {"long path, >>", true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    dir.write("in.csv", kOneLinkTable);
    ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("stdout").c_str()), 0);
    std::string name = "all.txt";
    if (c.longPath) {
      name = std::string(100, 'd') + "/all.txt";
      ASSERT_EQ(::mkdir(dir.file(std::string(100, 'd')).c_str(), 0755), 0);
    }
    dir.write(name, "log\n");
    const int fd =
        ::open(dir.file(name).c_str(), O_WRONLY | O_CLOEXEC | (c.append ? O_APPEND : O_TRUNC));
    ASSERT_GE(fd, 0) << errorText(errno);
    ASSERT_EQ(::write(fd, "HEAD\n", 5), 5);
    testing_support::RunOptions options;
    options.standardOutput = fd;
    const auto result = runTrasomap({"-o", c.throughLink ? "stdout" : "/proc/self/fd/1", "in.csv"},
                                    dir.path(), options);
    ASSERT_EQ(::write(fd, "TAIL\n", 5), 5);
    ::close(fd);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        sameBytes((c.append ? "log\nHEAD\n" : "HEAD\n") + kDocument + "TAIL\n", dir.read(name)));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{c.longPath ? std::string(100, 'd') : "all.txt",
                                                    "in.csv", "stdout"}));
  }
}

// A file behind standard output that cannot take the whole document (here past the limit on a
// file's size, half way through the send) is cut back to what it held, its offset too: what the
// shell writes next follows what stood before, and no part of the document is left.
TEST(Convert, StandardOutputFileThatCannotTakeTheDocumentKeepsWhatItHeld) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? ">>" : "{ ...; } >");
    const TempDir dir;
    dir.write("in.csv", kOneLinkTable);
    ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("stdout").c_str()), 0);
    // Room for the spool of the whole document, not for the file with the document after it.
    const std::string held(std::size_t{64} << 10, 'x');
    dir.write("all.txt", held);
    const int fd =
        ::open(dir.file("all.txt").c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
    ASSERT_GE(fd, 0) << errorText(errno);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(held.size()));
    testing_support::RunOptions options;
    options.standardOutput = fd;
    options.fileSizeLimit = static_cast<long>(held.size() + kDocument.size() / 2);
    options.prefix = {"/usr/bin/env", "TMPDIR=" + dir.path()};
    const auto result = runTrasomap({"-o", "stdout", "in.csv"}, dir.path(), options);
    ASSERT_EQ(::write(fd, "TAIL\n", 5), 5);
    ::close(fd);
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(withoutLines(result.err),
              driverReport("FileException", "stdout: " + errorText(EFBIG)));
    EXPECT_TRUE(sameBytes(held + "TAIL\n", dir.read("all.txt")));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"all.txt", "in.csv", "stdout"}));
  }
}

// What the program could not take back is not started: a file behind standard output that is
// append-only (`trasomap -o /dev/stdout t.csv >> log` after chattr +a) could not be cut back
// should the send fail, and an append-only or immutable directory would keep a temporary file
// or could not take the document at the output's name. Each is refused before the work, says
// why and leaves every file as it was; a new output in an append-only directory is made.
TEST(Convert, AppendOnlyOrImmutablePlacesAreRefusedBeforeTheWork) {
  if (const std::string why = testing_support::attributesWhyNot(); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    bool log;        // the attribute is that of a file behind standard output, else a directory's
    int flag;        // FS_APPEND_FL or FS_IMMUTABLE_FL
    const char* out; // the output's name
    const char* why; // nullptr: the document is written
  };

  constexpr Case kCases[] = {
      {">> an append-only log", true, FS_APPEND_FL, "stdout",
       "an append-only file: a send that failed could not be cut back"},
      {"append-only directory, existing output", false, FS_APPEND_FL, "d/old.kml",
       "an append-only directory: the output could not be replaced"},
      {"append-only directory, new output", false, FS_APPEND_FL, "d/new.kml", nullptr},
      {"immutable directory", false, FS_IMMUTABLE_FL, "d/new.kml", "an immutable directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    dir.write("in.csv", kOneLinkTable);
    ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("stdout").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
    dir.write("d/old.kml", "old document");
    dir.write("log", "log\n");
    const std::string marked = dir.file(c.log ? "log" : "d");
    const testing_support::AttributesCleared cleared(marked);
    ASSERT_EQ(testing_support::setAttribute(marked, c.flag), "");
    const int fd = ::open(dir.file("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errorText(errno);
    testing_support::RunOptions options;
    options.standardOutput = fd;
    const auto result = runTrasomap({"-o", c.out, "in.csv"}, dir.path(), options);
    ::close(fd);
    if (c.why == nullptr) {
      EXPECT_EQ(result.status, 0) << describe(result);
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(sameBytes(kDocument, dir.read(c.out)));
    } else {
      EXPECT_EQ(result.status, 1) << describe(result);
      EXPECT_EQ(withoutLines(result.err),
                driverReport("FileException",
                             std::string(c.out) + ": " + errorText(EPERM) + " (" + c.why + ")"));
    }
    EXPECT_EQ(dir.read("log"), "log\n");
    EXPECT_EQ(dir.read("d/old.kml"), "old document");
    std::vector<std::string> inDirectory;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("d")))
      inDirectory.push_back(entry.path().filename().string());
    std::sort(inDirectory.begin(), inDirectory.end());
    EXPECT_EQ(inDirectory, (c.why == nullptr ? std::vector<std::string>{"new.kml", "old.kml"}
                                             : std::vector<std::string>{"old.kml"}));
  }
}

// Standard output that no name leads to any more, or never did: a deleted file, a socket.
TEST(Convert, StandardOutputWithoutANameGetsTheDocument) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable);
  ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("stdout").c_str()), 0);
  testing_support::RunOptions options;
  {
    SCOPED_TRACE("deleted file");
    dir.write("gone.txt", "");
    const int fd = ::open(dir.file("gone.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(dir.file("gone.txt").c_str()), 0);
    options.standardOutput = fd;
    const auto result = runTrasomap({"-o", "stdout", "in.csv"}, dir.path(), options);
    EXPECT_EQ(result.status, 0) << describe(result);
    std::string got(kDocument.size() + 10, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(fd);
    EXPECT_TRUE(sameBytes(kDocument, got));
  }
  {
    SCOPED_TRACE("socket");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    options.standardOutput = ends[1];
    const auto result = runTrasomap({"-o", "stdout", "in.csv"}, dir.path(), options);
    ::close(ends[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(sameBytes(kDocument, got));
  }
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.csv", "stdout"}));
}

// A reader that has gone away is a failed write like any other, not a silent end.
TEST(Convert, ClosedPipeIsReported) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable);
  ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("stdout").c_str()), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  testing_support::RunOptions options;
  options.standardOutput = ends[1];
  const auto result = runTrasomap({"-o", "stdout", "in.csv"}, dir.path(), options);
  ::close(ends[1]);
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_EQ(withoutLines(result.err), driverReport("FileException", "stdout: " + errorText(EPIPE)));
}

// The output path may be as long as the system takes for any file, though the temporary
// file's own path would be longer. Everything here goes relative to the test's directory, whose
// own path would take the whole beyond the limit.
TEST(Convert, OutputPathNearTheSystemLimit) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable);
  const int root = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  std::vector<std::string> directories;
  std::string path;
  // Directories of up to 200 bytes, then a short file name, shorter than a temporary file's.
  const std::string file = "o.kml";
  while (path.size() + file.size() < 4090) {
    path += std::string(std::min<std::size_t>(200, 4090 - file.size() - path.size() - 1), 'd');
    ASSERT_EQ(::mkdirat(root, path.c_str(), 0755), 0) << errorText(errno);
    directories.push_back(path);
    path += '/';
  }
  path += file;
  ASSERT_EQ(path.size(), 4090U);
  const auto read = [&] {
    std::string got(kDocument.size() + 10, '\0');
    const int fd = ::openat(root, path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(fd);
    return got;
  };
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replaced" : "created");
    if (existing) {
      const int fd = ::openat(root, path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_EQ(::write(fd, "old", 3), 3);
      ::close(fd);
    }
    const auto result = runTrasomap({"-o", path, "in.csv"}, dir.path());
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(sameBytes(kDocument, read()));
  }
  // Removed here, by relative names, since the absolute ones are too long for the system.
  EXPECT_EQ(::unlinkat(root, path.c_str(), 0), 0) << "the document is not where expected";
  for (auto it = directories.rbegin(); it != directories.rend(); ++it)
    EXPECT_EQ(::unlinkat(root, it->c_str(), AT_REMOVEDIR), 0) << "a temporary file is left";
  ::close(root);
}

// A FIFO cannot be renamed over: the document goes through it, and it stays a FIFO.
TEST(Convert, FifoAsOutputIsWrittenThrough) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable);
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0) << errorText(errno);
  std::string received;
  std::thread reader([&] {
    const int fd = ::open(dir.file("pipe").c_str(), O_RDONLY);
    if (fd < 0)
      return;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });
  const auto result = runTrasomap({"-o", "pipe", "in.csv"}, dir.path());
  // Should the program never have opened the FIFO, the reader still waits for a writer.
  if (const int fd = ::open(dir.file("pipe").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
    ::close(fd);
  reader.join();
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_TRUE(sameBytes(kDocument, received));

  struct stat info {};

  ASSERT_EQ(::lstat(dir.file("pipe").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.csv", "pipe"}));
}

// A run that fails sends nothing and never waits for a FIFO's reader: a bad row is reported at
// once, with no reader ever come. `timeout` ends a run that would wait (status 124).
TEST(Convert, BadRowWithAFifoThatNobodyReadsIsReportedAtOnce) {
  const TempDir dir;
  dir.write("in.csv", kOneLinkTable + kBadNumber);
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0) << errorText(errno);
  testing_support::RunOptions options;
  options.prefix = {"/usr/bin/timeout", "20"};
  const auto result = runTrasomap({"-o", "pipe", "in.csv"}, dir.path(), options);
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_EQ(withoutLines(result.err), badNumberReport(4));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.csv", "pipe"}));
}

// Every entry under `root`: its permission bits, and the content of files.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = fs::relative(entry.path(), root).string();
    std::string& state = entries[path];
    state = std::to_string(static_cast<unsigned>(entry.status().permissions()));
    if (entry.is_regular_file())
      state += ": " + readWhole(entry.path().string());
  }
  return entries;
}

struct PermissionCase {
  const char* title;
  std::vector<std::string> args;
  std::string failedName;
  int error = EACCES;
};

// Run as the user nobody in a directory where that user may create files, next to files and
// directories of root's that it may not read, write or search.
const PermissionCase kPermissionCases[] = {
    {"unreadable input", {"-o", "old.kml", "secret.csv"}, "secret.csv"},
    {"output in a directory where files cannot be created",
     {"-o", "locked/new.kml", "in.csv"},
     "locked/new.kml"},
    {"output in a directory that cannot be searched",
     {"-o", "closed/new.kml", "in.csv"},
     "closed/new.kml"},
    {"read-only output file", {"-o", "readonly.kml", "in.csv"}, "readonly.kml"},
    // Writable, but a rename may not replace another user's file in a sticky directory.
    {"another user's file in a sticky directory",
     {"-o", "sticky/shared.kml", "in.csv"},
     "sticky/shared.kml",
     EPERM},
};

TEST(Convert, PermissionFailuresLeaveEveryFileAsItWas) {
  const auto& nobody = testing_support::asNobody();
  if (nobody.prefix.empty())
    return testing_support::skipForMissing("cannot run the program as an unprivileged user: " +
                                           nobody.whyNot);
  testing_support::RunOptions options;
  options.prefix = nobody.prefix;
  const auto setUp = [](const TempDir& dir) {
    dir.write("in.csv", kOneLinkTable);
    dir.write("secret.csv", kOneLinkTable);
    dir.write("old.kml", "old document");
    dir.write("readonly.kml", "read-only document");
    ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0755), 0);
    dir.write("locked/keep.kml", "kept document");
    ASSERT_EQ(::mkdir(dir.file("closed").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("sticky").c_str(), 0755), 0);
    dir.write("sticky/shared.kml", "shared document");
    fs::permissions(dir.path(), fs::perms(0777));
    fs::permissions(dir.file("in.csv"), fs::perms(0644));
    fs::permissions(dir.file("secret.csv"), fs::perms(0600));
    fs::permissions(dir.file("old.kml"), fs::perms(0666));
    fs::permissions(dir.file("readonly.kml"), fs::perms(0444));
    fs::permissions(dir.file("locked/keep.kml"), fs::perms(0666));
    fs::permissions(dir.file("locked"), fs::perms(0555));
    fs::permissions(dir.file("sticky/shared.kml"), fs::perms(0666));
    fs::permissions(dir.file("sticky"), fs::perms(01777));
  };
  {
    SCOPED_TRACE("the same user converts a readable table into a new file");
    const TempDir dir;
    setUp(dir);
    const auto result = runTrasomap({"-o", "new.kml", "in.csv"}, dir.path(), options);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(sameBytes(kDocument, dir.read("new.kml")));
  }
  for (const PermissionCase& c : kPermissionCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    setUp(dir);
    const auto before = snapshot(dir.path());
    const auto result = runTrasomap(c.args, dir.path(), options);
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(withoutLines(result.err),
              driverReport("FileException", c.failedName + ": " + errorText(c.error)))
        << describe(result);
    EXPECT_EQ(snapshot(dir.path()), before) << "files changed, or one was left behind";
  }
}

// The least address space, to a quarter of a MiB and up to 1 GiB, in which the program run on
// `input` in `dir` gives what `done` wants; 0 when 1 GiB is not enough.
template <class Done>
long leastAddressSpace(const TempDir& dir, const std::string& input, Done done) {
  long enough = 1L << 30;
  long tooLittle = 0;
  testing_support::RunOptions limited;
  limited.addressSpaceLimit = enough;
  if (!done(runTrasomap({"-o", "out.kml", input}, dir.path(), limited)))
    return 0;
  while (enough - tooLittle > (1L << 20)) {
    limited.addressSpaceLimit = tooLittle + (enough - tooLittle) / 2;
    const bool fits = done(runTrasomap({"-o", "out.kml", input}, dir.path(), limited));
    (fits ? enough : tooLittle) = limited.addressSpaceLimit;
  }
  return enough;
}

// Rows that never end, each one text of about 2 MB: what the program takes beyond what a
// table of short rows read in the same pieces takes stays under twice the row's size, however
// short its fields (semicolons alone took eight times once, one byte fields four, as the end of
// every field was kept).
struct EndlessRow {
  std::string_view title;
  std::string_view unit; // said again to fill the row; empty: the links of bigTable
};

constexpr EndlessRow kEndlessRows[] = {
    {"links whose line ends are carriage returns", ""},
    {"semicolons alone", ";"},
    {"fields of a byte whose line ends are carriage returns", "0;0;0;0;0;0;0;0;0;0;0;0;0;0;V\r"},
    {"empty fields whose line ends are carriage returns", ";;;\r"},
    {"a tail of zero bytes", std::string_view("\0", 1)},
};

TEST(Convert, RowThatNeverEndsTakesMemoryInProportion) {
  const TempDir dir;
  // Both over a piece, so that both are read in pieces of the same size.
  dir.write("good.csv", bigTable(4000, {}));
  const long base = leastAddressSpace(
      dir, "good.csv", [](const testing_support::RunResult& result) { return result.status == 0; });
  if (base == 0)
    GTEST_SKIP() << "the program needs more than 1 GiB of address space (a sanitizer's)";
  for (const EndlessRow& c : kEndlessRows) {
    SCOPED_TRACE(c.title);
    std::string endless = bigTable(20000, {});
    if (c.unit.empty()) {
      std::replace(endless.begin(), endless.end(), '\n', '\r');
    } else {
      const std::size_t size = endless.size();
      endless.clear();
      while (endless.size() < size)
        endless += c.unit;
    }
    dir.write("endless.csv", endless);
    testing_support::RunOptions limited;
    limited.addressSpaceLimit = base + 2 * static_cast<long>(endless.size());
    const auto result = runTrasomap({"-o", "out.kml", "endless.csv"}, dir.path(), limited);
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(withoutLines(result.err), driverReport("Exception", "neznámý obsah CSV souboru"))
        << "in " << limited.addressSpaceLimit << " bytes";
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"endless.csv", "good.csv", "out.kml"}));
  }
}

// The program with the run's threads started on small tables (threaded.cpp).
constexpr char kThreaded[] = TRASOMAP_THREADED;

// Under a limit on the address space, the run's threads start only where there is room for them:
// at every limit at which the run on one thread works, the run with threads works too and
// writes the same document; below it, both fail with the one report of memory. (Each thread's
// own arena of the C library once reserved 64 MB at a time, and the threads' stacks and pieces
// took room that the run did not have: the threaded run failed at limits between those at
// which it worked.)
TEST(Convert, ThreadsWorkUnderEveryAddressSpaceLimitThatOneThreadWorksUnder) {
  const TempDir dir;
  // Several pieces, under the size from which the program itself starts its threads.
  const std::string table = bigTable(12000, {});
  dir.write("in.csv", table);
  const auto oneThread = runTrasomap({"-o", "one.kml", "in.csv"}, dir.path());
  ASSERT_EQ(oneThread.status, 0) << describe(oneThread);
  const std::string document = dir.read("one.kml");
  const long base = leastAddressSpace(
      dir, "in.csv", [](const testing_support::RunResult& result) { return result.status == 0; });
  if (base == 0)
    GTEST_SKIP() << "the program needs more than 1 GiB of address space (a sanitizer's)";
  testing_support::RunOptions threaded;
  threaded.program = kThreaded;
  constexpr long kStep = 4L << 20;
  for (long limit = base - kStep; limit <= base + 44 * kStep; limit += kStep) {
    SCOPED_TRACE(testing::Message() << "address space of " << limit << " bytes");
    threaded.addressSpaceLimit = limit;
    const auto result = runTrasomap({"-o", "out.kml", "in.csv"}, dir.path(), threaded);
    if (result.status == 0) {
      EXPECT_TRUE(sameBytes(document, dir.read("out.kml")));
      continue;
    }
    EXPECT_LT(limit, base) << describe(result);
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(result.err, "OutOfMemoryError: Memory allocation failed\n") << describe(result);
  }
}

} // namespace
