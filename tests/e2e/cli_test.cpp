// SPDX-License-Identifier: MIT
// The built program's command line: the argument loop, a very long argument, the usage text's
// program name.

#include "common/harness.h"
#include "driver/version.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::describe;
using testing_support::driverReport;
using testing_support::runTrasomap;
using testing_support::TempDir;
using testing_support::withoutLines;

// Spells out the whole text with only the program's name and trasomap::kVersion filled in. The
// tests compare it with standard output byte for byte, the leading empty line and the line of two
// spaces included, so a change to the wording in the program has to be repeated here. A new
// version number needs no edit.
std::string usage(const std::string& name) {
  return "\nPoužití: " + name +
         " [OPTION] [CSV]...\n"
         "Vygeneruje KML soubor pro Google Earth ze souboru CSV (výchozí: spoje.csv)\n"
         "Očekává ';' jako oddělovač polí a kódování UTF-8\n"
         "\n"
         "  -o <outfile>     výstup do souboru <outfile> (výchozí: spoje.kml)\n"
         "  --color <number> barva čáry [není implementováno]\n"
         "  --help           zobrazí tento text a skončí\n"
         "  \n"
         "verze " +
         std::string(trasomap::kVersion) +
         " trasomap developers <trasomap@example.org>\n"
         "\n";
}

// The report of an input that does not exist. Since the cases run in an empty directory, getting
// this report shows that the argument list was accepted and the run went on to open its input; the
// name in it shows which argument was taken as that input.
std::string missing(const std::string& name) {
  return driverReport("FileException", name + ": No such file or directory");
}

struct ArgumentsCase {
  const char* title;
  std::vector<std::string> args;
  int status;
  // Any other value is compared as it stands, so an empty string demands that nothing was printed.
  std::string out; // "USAGE" for the usage text
  std::string err; // line numbers written as (L)
};

// No row provides an input file, so only --help can give status 0. Arguments count from left to
// right and the first fault ends the run: {"a", "b", "--help"} is refused at b, while --help in
// front hides whatever follows it. A colour goes through a conversion to int, so -2147483648
// passes and 2147483648, one past the highest value, overflows. After -255 the option still wants
// a value, so in.csv is read as a number and fails at its 'i'.
const ArgumentsCase kArgumentsCases[] = {
    {"no arguments use the default names", {}, 1, "", missing("spoje.csv")},
    {"input then -o", {"in.csv", "-o", "out.kml"}, 1, "", missing("in.csv")},
    {"-o then input", {"-o", "out.kml", "in.csv"}, 1, "", missing("in.csv")},
    {"second plain argument rejected", {"a", "b"}, 1, "USAGE", "invalid option 'b'\n"},
    {"absolute input rejected", {"/tmp/x.csv"}, 1, "USAGE", "invalid option '/tmp/x.csv'\n"},
    {"backslash input rejected", {"\\x"}, 1, "USAGE", "invalid option '\\x'\n"},
    {"absolute output accepted",
     {"-o", "/nonexistent-dir/x.kml", "in.csv"},
     1,
     "",
     missing("in.csv")},
    {"hyphen input rejected", {"-"}, 1, "USAGE", "invalid option '-'\n"},
    {"-h rejected", {"-h"}, 1, "USAGE", "invalid option '-h'\n"},
    {"--HELP rejected", {"--HELP"}, 1, "USAGE", "invalid option '--HELP'\n"},
    {"--color=5 rejected", {"--color=5"}, 1, "USAGE", "invalid option '--color=5'\n"},
    {"-ofile rejected", {"-ofile"}, 1, "USAGE", "invalid option '-ofile'\n"},
    {"a terminal's escapes in a rejected argument are shown",
     {"a", "b\x1B]0;t\x07\x9B"},
     1,
     "USAGE",
     "invalid option 'b\\x1B]0;t\\x07\\x9B'\n"},
    {"--help", {"--help"}, 0, "USAGE", ""},
    {"--help ignores what follows", {"--help", "a", "b", "-x"}, 0, "USAGE", ""},
    {"arguments before --help count", {"a", "b", "--help"}, 1, "USAGE", "invalid option 'b'\n"},
    {"bad colour before --help",
     {"--color", "x", "--help"},
     1,
     "",
     driverReport("ConvException", "Unexpected 'x' when converting from type string to type int")},
    {"colour then input", {"--color", "5", "in.csv"}, 1, "", missing("in.csv")},
    {"--color last has no effect", {"in.csv", "--color"}, 1, "", missing("in.csv")},
    {"colour abc",
     {"--color", "abc"},
     1,
     "",
     driverReport("ConvException", "Unexpected 'a' when converting from type string to type int")},
    {"colour 12x",
     {"--color", "12x"},
     1,
     "",
     driverReport("ConvException", "Unexpected 'x' when converting from type string to type int")},
    {"colour lone minus",
     {"--color", "-"},
     1,
     "",
     driverReport("ConvException",
                  "Unexpected end of input when converting from type string to type int")},
    {"colour empty",
     {"--color", ""},
     1,
     "",
     driverReport("ConvException",
                  "Unexpected end of input when converting from type string to type int")},
    {"colour names a whole character",
     {"--color", "5č"},
     1,
     "",
     driverReport("ConvException", "Unexpected 'č' when converting from type string to type int")},
    {"colour --5", {"--color", "--5", "in.csv"}, 1, "", missing("in.csv")},
    {"colour lowest", {"--color", "-2147483648", "in.csv"}, 1, "", missing("in.csv")},
    {"colour overflow",
     {"--color", "2147483648"},
     1,
     "",
     driverReport("ConvOverflowException", "Overflow in integral conversion")},
    {"colour overflow below",
     {"--color", "-2147483649"},
     1,
     "",
     driverReport("ConvOverflowException", "Overflow in integral conversion")},
    {"colour -255 keeps waiting",
     {"--color", "-255", "in.csv"},
     1,
     "",
     driverReport("ConvException", "Unexpected 'i' when converting from type string to type int")},
    {"colour not UTF-8",
     {"--color", "1\xff"},
     1,
     "",
     "Invalid UTF sequence: ff - Invalid UTF-8 sequence (at index 1)\n"},
    {"colour cut short",
     {"--color", "\xc3"},
     1,
     "",
     "Invalid UTF sequence: c3 - Attempted to decode past the end of a string (at index 1)\n"},
    {"empty input name", {""}, 1, "", driverReport("RangeError", "Range violation")},
    {"invalid UTF-8 input name", {"\xff\xfe.csv"}, 1, "", missing("\xff\xfe.csv")},
    {"-o then colour: the output takes the value, the colour still waits",
     {"-o", "--color", "5", "in.csv"},
     1,
     "",
     driverReport("ConvException", "Unexpected 'i' when converting from type string to type int")},
    {"two -o, the second wins", {"-o", "a.kml", "-o", "b.kml", "in.csv"}, 1, "", missing("in.csv")},
};

TEST(Cli, EachArgumentListGivesItsStatusUsageAndReport) {
  for (const ArgumentsCase& c : kArgumentsCases) {
    SCOPED_TRACE(c.title);
    // A new directory for each case, so that a file left by one run can neither feed the next nor
    // fail its check for leftovers.
    const TempDir dir;
    const auto result = runTrasomap(c.args, dir.path());
    EXPECT_EQ(result.status, c.status) << describe(result);
    EXPECT_EQ(result.out, c.out == "USAGE" ? usage("trasomap") : c.out) << describe(result);
    // The line numbers in a report are masked on the program's side only; the expected texts
    // already carry (L).
    EXPECT_EQ(withoutLines(result.err), c.err) << describe(result);
    // Checked for the --help rows too, and for those that name an output: with the input missing,
    // not even out.kml may appear.
    EXPECT_TRUE(dir.list().empty()) << "a failed or refused run left files behind";
  }
}

// A usage text that cannot be written is a failure, as any output's: status 1 and the report,
// never status 0 for a text that nobody got. A pipe whose reader has gone (SIGPIPE is ignored by
// the program, so the write fails with EPIPE) serves as root and as any user.
TEST(Cli, UsageThatCannotBeWrittenIsAFailure) {
  struct UsageCase {
    const char* title;
    std::vector<std::string> args;
    std::string err; // line numbers masked
  };

  // Built from the system's own text for EPIPE, so the expectation does not depend on how the C
  // library words it.
  const std::string report =
      driverReport("FileException", "standard output: " + testing_support::errorText(EPIPE));
  // Both cases end with status 1, so only the error text tells them apart: a refused argument is
  // reported first, and the failed write of the usage text after it.
  const UsageCase cases[] = {
      {"--help", {"--help"}, report},
      {"a rejected argument", {"a", "b"}, "invalid option 'b'\n" + report},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    int ends[2];
    // The read end is closed before the program starts. With a reader still open, the short text
    // would fit into the pipe's buffer and the write would succeed.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    testing_support::RunOptions options;
    // The descriptor stays the test's own and is closed after the run. What the program prints
    // goes there, so only the status and the error text are checked.
    options.standardOutput = ends[1];
    const auto result = runTrasomap(c.args, dir.path(), options);
    ::close(ends[1]);
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(withoutLines(result.err), c.err) << describe(result);
  }
}

// `trasomap --help > /dev/full`, on a full device of the test's own.
TEST(Cli, HelpIntoAFullDeviceIsAFailure) {
  const TempDir dir;
  // An empty string means that the device was made; otherwise it holds the reason, which the skip
  // passes on.
  if (const std::string why = testing_support::makeFullDevice(dir.file("full")); !why.empty())
    return testing_support::skipForMissing(why);
  const int full = ::open(dir.file("full").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  testing_support::RunOptions options;
  options.standardOutput = full;
  const auto result = runTrasomap({"--help"}, dir.path(), options);
  ::close(full);
  EXPECT_EQ(result.status, 1) << describe(result);
  // The same report as for the closed pipe but with the text for ENOSPC, so the system's actual
  // reason has to reach the user.
  EXPECT_EQ(
      withoutLines(result.err),
      driverReport("FileException", "standard output: " + testing_support::errorText(ENOSPC)));
}

TEST(Cli, VeryLongArgumentIsRejectedWhole) {
  const TempDir dir;
  // Long, yet below the 128 KiB that Linux usually allows for a single argument, so the program
  // can still be started with it.
  const std::string longText(100000, 'x');
  // The "a" is taken as the input, which makes the long text the second plain argument and so the
  // one refused.
  const auto result = runTrasomap({"a", longText}, dir.path());
  EXPECT_EQ(result.status, 1);
  // Compared without masking, as this message holds no line number; a text cut anywhere would
  // differ.
  EXPECT_EQ(result.err, "invalid option '" + longText + "'\n");
}

// The name rules are ProgramName's unit test; here, that the usage text takes the name from
// argv[0] at all, and not from the program's file.
TEST(Cli, UsageNamesTheProgramAsArgvZeroDoes) {
  const TempDir dir;
  // The name given in argv[0] differs from that of the program's file, so a usage text built from
  // the file's name would fail here.
  const auto result =
      runTrasomap({"--help"}, dir.path(),
                  {.argv0 = "/opt/spoje/bin/prevod", .fileSizeLimit = -1, .prefix = {}});
  EXPECT_EQ(result.status, 0) << describe(result);
  // Only the last part of the path is expected: /opt/spoje/bin/prevod gives prevod.
  EXPECT_EQ(result.out, usage("prevod"));
}

} // namespace
