// SPDX-License-Identifier: MIT
// The failure kinds and their report, and the checked read.

#include "failure/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using failure::Throwable;

// Takes the base type, so each kind is reported through the same call on Throwable, and the
// separate form that UTFException has must come out of that call too.
std::string reportOf(const Throwable& failure) {
  return failure.toString();
}

TEST(FailureReport, CommonFormHasPlaceMessageAndSeparator) {
  // The failure records the line on which it is constructed, so this statement has to stay on one
  // line, exactly three lines above the `__LINE__` check below.
  const failure::FileException failure("spoje.csv: No such file or directory", "trasomap");
  EXPECT_EQ(reportOf(failure), "FileException@trasomap(" + std::to_string(failure.line()) +
                                   "): spoje.csv: No such file or directory\n----------------");
  EXPECT_EQ(failure.line(), unsigned{__LINE__} - 3);
}

TEST(FailureReport, MultiLineMessageIsWrittenUnchanged) {
  const failure::Exception failure("first\nsecond", "csv");
  EXPECT_EQ(reportOf(failure), "Exception@csv(" + std::to_string(failure.line()) +
                                   "): first\nsecond\n----------------");
}

// The kind that users read at the start of a report, for every kind that no other test raises
// through the program.
TEST(FailureReport, EachKindNamesItselfInTheReport) {
  // These objects are named locals because the table below holds references to them and they must
  // outlive the loop. RangeError takes the source alone; its message is fixed.
  const failure::ConvException conversion("m", "s");
  const failure::ConvOverflowException overflow("m", "s");
  const failure::UnicodeException unicode("m", "s");
  const failure::AssertError assertion("Assertion failure", "s");
  const failure::RangeError range("trasomap");

  struct Case {
    const Throwable& failure;
    std::string_view start;
  };

  const Case cases[] = {
      {conversion, "ConvException@s("}, {overflow, "ConvOverflowException@s("},
      {unicode, "UnicodeException@s("}, {assertion, "AssertError@s("},
      {range, "RangeError@trasomap("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Only the start is compared, since the line number follows the parenthesis and differs for
    // each object.
    EXPECT_TRUE(reportOf(c.failure).starts_with(c.start)) << reportOf(c.failure);
  }
  EXPECT_TRUE(reportOf(range).ends_with("): Range violation\n----------------"));
}

TEST(FailureReport, PrependKeepsKindPlaceAndFamily) {
  try {
    try {
      throw failure::ConvException("no digits seen", "trasomap");
    } catch (failure::Exception& e) {
      // Changes the object in flight through a reference to its family, Exception, without knowing
      // the exact kind.
      e.prependMessage("Chyba vstupu na řádku 3: ");
      // A bare rethrow passes on the same object. Writing `throw e;` would copy only the Exception
      // part, and the outer handler for ConvException would no longer match.
      throw;
    }
  } catch (const failure::ConvException& e) {
    EXPECT_EQ(e.kind(), "ConvException");
    EXPECT_EQ(e.source(), "trasomap");
    EXPECT_EQ(e.message(), "Chyba vstupu na řádku 3: no digits seen");
    return;
  }
  FAIL() << "the same object did not arrive";
}

TEST(FailureReport, ErrorsAreNotExceptions) {
  const auto isException = [](const Throwable& t) {
    // The pointer form of the cast gives null for an object outside the Exception family, where
    // the reference form would throw.
    return dynamic_cast<const failure::Exception*>(&t) != nullptr;
  };
  EXPECT_FALSE(isException(failure::RangeError("trasomap")));
  EXPECT_FALSE(isException(failure::AssertError("Assertion failure", "trasomap")));
  EXPECT_TRUE(isException(failure::FileException("x", "trasomap")));
}

// A kind of the caller's own naming, from a text the caller may change afterwards.
class NamedException : public failure::Exception {
public:
  // The location is taken inside this constructor, not where the test creates the object, so the
  // test asks line() for the number instead of working it out from its own lines.
  NamedException(const std::string& kind, const std::string& source)
      : Exception(kind, "message", source, failure::SourceLocation::current()) {}
};

TEST(FailureReport, KeepsItsOwnCopiesOfKindAndSource) {
  // Long enough to live on the heap, and overwritten in place: a failure that kept views of
  // them would now show the new bytes (or, under AddressSanitizer, read freed memory).
  std::string kind(40, 'K');
  std::string source(40, 's');
  const NamedException failure(kind, source);
  // Built before the strings are changed below, because it needs their first contents.
  const std::string expected =
      kind + "@" + source + "(" + std::to_string(failure.line()) + "): message\n----------------";
  kind.assign(40, 'x');
  source.assign(40, 'y');
  EXPECT_EQ(failure.kind(), std::string(40, 'K'));
  EXPECT_EQ(failure.source(), std::string(40, 's'));
  EXPECT_EQ(reportOf(failure), expected);
  kind.clear();
  // Clearing alone keeps the buffer. Shrinking asks the string to give it back, which makes this
  // the freed memory case, after the overwritten one above.
  kind.shrink_to_fit();
  source.clear();
  source.shrink_to_fit();
  EXPECT_EQ(reportOf(failure), expected);
}

// `at` is the offset in `text` where the bad sequence starts. The index in the report counts from
// there and equals the number of bytes shown: for "a\x80\x80" with `at` 1, two bytes are shown and
// the index is 2, not 3.
struct UtfCase {
  std::string_view text;
  std::size_t at;
  std::string_view report;
};

// The bytes shown are the first one and the continuation bytes after it, four at the most: e2 28
// a1 shows e2 alone, as 28 continues nothing, and f8 with five 80s stops after three of them. A
// valid lead byte whose sequence the text cuts off, such as c3 alone, gets the "past the end"
// wording instead.
constexpr UtfCase kUtfCases[] = {
    {"\xff", 0, "Invalid UTF sequence: ff - Invalid UTF-8 sequence (at index 1)"},
    {"a\x80\x80", 1, "Invalid UTF sequence: 80 80 - Invalid UTF-8 sequence (at index 2)"},
    {"\xc3", 0,
     "Invalid UTF sequence: c3 - Attempted to decode past the end of a string (at index 1)"},
    {"\xe2\x82", 0,
     "Invalid UTF sequence: e2 82 - Attempted to decode past the end of a string (at index 2)"},
    {"\xe2\x28\xa1", 0, "Invalid UTF sequence: e2 - Invalid UTF-8 sequence (at index 1)"},
    {"\xc0\xaf", 0, "Invalid UTF sequence: c0 af - Invalid UTF-8 sequence (at index 2)"},
    {"\xf8\x80\x80\x80\x80\x80", 0,
     "Invalid UTF sequence: f8 80 80 80 - Invalid UTF-8 sequence (at index 4)"},
};

TEST(FailureReport, UtfExceptionHasItsOwnForm) {
  for (const UtfCase& c : kUtfCases) {
    SCOPED_TRACE(c.report);
    const failure::UTFException failure(c.text, c.at, "trasomap");
    // The whole report is compared: this form carries no kind, source, line number or closing
    // separator, although a source is passed in.
    EXPECT_EQ(reportOf(failure), c.report);
  }
}

TEST(CheckedAt, ReadPastTheEndRaisesRangeErrorAtTheCallersLine) {
  const std::string_view text = "ab";
  EXPECT_EQ(failure::at(text, 1), 'b');
  try {
    // Index 2 equals the size, so it is the first one out of range. The line expected below is
    // that of this call, not one inside the checked read.
    failure::at(text, 2);
    FAIL() << "no failure";
  } catch (const failure::RangeError& e) {
    EXPECT_EQ(e.line(), unsigned{__LINE__} - 3);
    EXPECT_EQ(e.source(), "trasomap");
    EXPECT_EQ(e.message(), "Range violation");
  }
}

// The row number is written whole, past 32 bits too, as printf's "%llu" writes it.
TEST(RowPrefix, NamesTheRowWithAllItsDigits) {
  struct Case {
    std::uint64_t row;
    std::string_view prefix;
  };

  // The rows lie on both sides of 2^31, then at 2^32 + 1, which would print as 1 if cut to 32
  // bits, and at 2^64 - 1, the largest value the type holds.
  constexpr Case kCases[] = {
      {1, "Chyba vstupu na řádku 1: "},
      {2147483647, "Chyba vstupu na řádku 2147483647: "},
      {2147483648, "Chyba vstupu na řádku 2147483648: "},
      {4294967297, "Chyba vstupu na řádku 4294967297: "},
      {18446744073709551615U, "Chyba vstupu na řádku 18446744073709551615: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(failure::rowPrefix(c.row), c.prefix);
  }
}

struct FileCase {
  std::string_view name;
  int error;
  std::string_view message;
};

// The wording after the colon comes from the C library, here as glibc gives it, including its text
// for a number it does not know. Control characters in the name are escaped: the byte 1B becomes
// the four characters \x1B.
constexpr FileCase kFileCases[] = {
    {"out.kml", ENOENT, "out.kml: No such file or directory"},
    {"out.kml", EAGAIN, "out.kml: Resource temporarily unavailable"},
    {"out.kml", 9999, "out.kml: Unknown error 9999"},
    {"\x1B]0;title\x07.kml", ENOENT, "\\x1B]0;title\\x07.kml: No such file or directory"},
};

TEST(FailFile, SystemTextAtTheCallersLine) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.message);
    try {
      // With one string after the error number, that string is the source; the overload in the
      // next test takes a reason before it.
      failure::failFile(c.name, c.error, "trasomap");
    } catch (const failure::FileException& e) {
      EXPECT_EQ(e.line(), unsigned{__LINE__} - 2);
      EXPECT_EQ(e.source(), "trasomap");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(FailFile, ReasonFollowsTheSystemText) {
  try {
    // The order of the last two strings matters: the reason goes into the message in parentheses,
    // the source only into source().
    failure::failFile("log", EPERM, "an append-only file", "trasomap");
  } catch (const failure::FileException& e) {
    EXPECT_EQ(e.line(), unsigned{__LINE__} - 2);
    EXPECT_EQ(e.message(), "log: Operation not permitted (an append-only file)");
  }
}

// In the table below, C2 A0 stays because U+00A0 lies just past the C1 range, while C2 9B is
// escaped as both its bytes. In the cut sequence E2 82, only 82 falls among the C1 values, so E2
// stays. A backslash is not escaped, so the shown text cannot be turned back into the bytes with
// certainty. The text with a NUL needs its length given, or it would end at the NUL.
struct VisibleCase {
  std::string_view text;
  std::string_view shown;
};

// Input as a report shows it: the bytes of every control character escaped, C1 ones too, as
// UTF-8 or as bytes outside a character; every other byte as it was, however odd.
constexpr VisibleCase kVisibleCases[] = {
    {"plain ř, č, ü, \\ and \xC2\xA0 stay", "plain ř, č, ü, \\ and \xC2\xA0 stay"},
    {"\x1B]0;PWNED\x07\x1B[2J", "\\x1B]0;PWNED\\x07\\x1B[2J"},
    {{"a\0b", 3}, "a\\x00b"},
    {"tab\there\nline\r\x7F", "tab\\x09here\\x0Aline\\x0D\\x7F"},
    {"\xC2\x9B[1m and \xC2\x85", "\\xC2\\x9B[1m and \\xC2\\x85"},
    {"\x9B[2J alone", "\\x9B[2J alone"},
    {"\xE2\x82 cut short, \xFF stays", "\xE2\\x82 cut short, \xFF stays"},
};

TEST(Visible, ControlCharactersAreEscapedAndNothingElse) {
  for (const VisibleCase& c : kVisibleCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(failure::visible(c.text), c.shown);
  }
}

// The character that a conversion stopped at comes from a cell or an argument.
TEST(Visible, UnexpectedCharacterIsShownVisibly) {
  // The second argument names the target type; the source type in the message is string.
  EXPECT_EQ(failure::unexpectedCharacter("\x1B", "float"),
            "Unexpected '\\x1B' when converting from type string to type float");
}

} // namespace
