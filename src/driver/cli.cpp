// SPDX-License-Identifier: MIT
// The command line of cli.h: options checked in order, the run started, and the one place
// where a failure becomes the report and the status.

#include "driver/cli.h"

#include "descriptor/descriptor.h"
#include "driver/run.h"
#include "driver/version.h"
#include "failure/failure.h"
#include "utf8/utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <new>
#include <optional>
#include <unistd.h>

namespace trasomap {

namespace {

using failure::at;
using failure::kSource;
using utf8::isDigit;

// What "--color" leaves in the colour until the next argument comes. It is a value toColor can
// give: "--color -255" keeps the option waiting, and the argument after it is read as a colour
// too, on purpose: docs/kept.md says why.
constexpr std::int32_t kColorWaiting = -255;

// Writes all of `text` to `fd` as far as the stream takes it; false when it refuses some. Never
// raises: it writes the failure report and the message of a rejected argument, whose own
// failure has nowhere to go.
bool tryWriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written =
        descriptor::retryOnSignal([&] { return ::write(fd, text.data(), text.size()); });
    if (written <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The name that a failure to write the usage text gives, the stream having none of its own.
constexpr std::string_view kStandardOutput = "standard output";

// Writes the usage text to standard output. A text that is not written whole is a failure, as
// any output's is: "--help > /dev/full" must not end with status 0. A file system may tell of a
// failed write only when the file is closed (NFS): a duplicate of the descriptor is closed for
// that, so that the stream stays open for a caller in the same process. Throws FileException.
void writeUsage(std::string_view argv0) {
  const std::string text = usageText(programName(argv0));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written =
        descriptor::retryOnSignal([&] { return ::write(STDOUT_FILENO, rest.data(), rest.size()); });
    if (written < 0)
      failure::failFile(kStandardOutput, errno, kSource);
    if (written == 0)
      failure::failFile(kStandardOutput, ENOSPC, kSource);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  const int duplicate = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (duplicate >= 0 && ::close(duplicate) != 0)
    failure::failFile(kStandardOutput, errno, kSource);
}

[[noreturn]] void failUnexpected(std::string_view text, std::size_t at) {
  const std::size_t length = utf8::charLength(text, at);
  if (length == 0)
    throw failure::UTFException(text, at, kSource);
  const std::string message = failure::unexpectedCharacter(text.substr(at, length), "int");
  throw failure::ConvException(message, kSource);
}

// A rejected argument: the message, the usage text, status 1. The argument is shown as a
// report shows input, its control characters written visibly. Throws FileException where the
// usage text cannot be written.
int reject(std::string_view argument, std::string_view argv0) {
  std::string message = "invalid option '";
  message += failure::visible(argument);
  message += "'\n";
  tryWriteAll(STDERR_FILENO, message);
  writeUsage(argv0);
  return 1;
}

// The argument loop and the conversion run; returns the status of a run that raised nothing.
int argumentsThenRun(std::span<const char* const> args, const Tuning& tuning) {
  const std::string_view argv0 = args.empty() || args[0] == nullptr ? "" : args[0];
  std::string input = "spoje.csv";
  bool inputTaken = false;
  std::optional<std::string> output = "spoje.kml";
  // The "--color" value; checked, never used. kColorWaiting while the option waits.
  std::int32_t color = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The three options count wherever they stand, also where a value is awaited; any other
    // argument is a waiting output name first, then a waiting colour, and only then the input:
    // "-o --color 5 x" names the output 5 and reads x as the colour.
    if (arg == "-o") {
      output.reset();
      continue;
    }
    if (arg == "--help") {
      writeUsage(argv0);
      return 0;
    }
    if (arg == "--color") {
      color = kColorWaiting;
      continue;
    }
    if (!output) {
      output = std::string(arg);
      continue;
    }
    if (color == kColorWaiting) {
      color = toColor(arg);
      continue;
    }
    if (inputTaken)
      return reject(arg, argv0);
    // An empty input name has no first character: the checked read's RangeError is its report,
    // on purpose (docs/kept.md).
    const char first = at(arg, 0);
    if (first == '-' || first == '/' || first == '\\')
      return reject(arg, argv0);
    input = arg;
    inputTaken = true;
  }
  // A "--color" or "-o" left waiting at the end is no failure: the colour is never used, and an
  // output name never given is the empty name, refused by the run as any name it cannot open.
  runConversion(input, output.value_or(std::string()), tuning);
  return 0;
}

constexpr std::string_view kOutOfMemory = "OutOfMemoryError: Memory allocation failed\n";

// The report of the failure being handled, with its line feed.
std::string reportOfCurrent() {
  std::string report;
  try {
    throw;
  } catch (const failure::Throwable& failure) {
    report = failure.toString();
  } catch (const std::bad_alloc&) {
    report = kOutOfMemory;
    return report;
  } catch (const std::exception& unexpected) {
    report = std::string("Error: ") + unexpected.what();
  }
  report += '\n';
  return report;
}

} // namespace

std::string programName(std::string_view argv0) {
  const std::size_t end = argv0.find_last_not_of('/');
  if (end == std::string_view::npos)
    return argv0.empty() ? std::string() : std::string("/");
  argv0 = argv0.substr(0, end + 1);
  const std::size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

// In English: "Usage: NAME [OPTION] [CSV]...", "Makes a KML file for Google Earth from a CSV
// file (default: spoje.csv)", "Expects ';' as the field separator and the UTF-8 encoding";
// -o "output to the file <outfile> (default: spoje.kml)", --color "line colour [not
// implemented]", --help "shows this text and ends"; "verze" is version.
std::string usageText(std::string_view name) {
  std::string text = "\nPoužití: ";
  text += name;
  text += " [OPTION] [CSV]...\n"
          "Vygeneruje KML soubor pro Google Earth ze souboru CSV (výchozí: spoje.csv)\n"
          "Očekává ';' jako oddělovač polí a kódování UTF-8\n"
          "\n"
          "  -o <outfile>     výstup do souboru <outfile> (výchozí: spoje.kml)\n"
          "  --color <number> barva čáry [není implementováno]\n"
          "  --help           zobrazí tento text a skončí\n"
          "  \n"
          "verze ";
  text += kVersion;
  text += " trasomap developers <trasomap@example.org>\n"
          "\n";
  return text;
}

std::int32_t toColor(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  while (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = negative || text[i] == '-';
    ++i;
  }
  if (i == text.size())
    throw failure::ConvException(failure::unexpectedEnd("int"), kSource);
  if (!isDigit(text[i]))
    failUnexpected(text, i);
  // The magnitude of the most negative value is one more than that of the most positive.
  const std::int64_t limit =
      std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
  std::int64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > limit)
      throw failure::ConvOverflowException("Overflow in integral conversion", kSource);
  }
  if (i < text.size())
    failUnexpected(text, i);
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

int runProgram(std::span<const char* const> args) {
  return runProgram(args, Tuning());
}

int runProgram(std::span<const char* const> args, const Tuning& tuning) {
  // The single handler of the program: every failure ends here, as one report and status 1.
  try {
    return argumentsThenRun(args, tuning);
  } catch (...) {
    try {
      tryWriteAll(STDERR_FILENO, reportOfCurrent());
    } catch (const std::bad_alloc&) {
      // No memory left to put the report together: that is the failure to report now, and its
      // text needs none.
      tryWriteAll(STDERR_FILENO, kOutOfMemory);
    }
  }
  return 1;
}

} // namespace trasomap
