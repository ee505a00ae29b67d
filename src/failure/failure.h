// SPDX-License-Identifier: MIT
// The program's failure kinds, the checked read and the report text: the source name, the row
// prefix and the messages of a conversion of text that stopped short. Used by every module
// that raises a failure, by the command line that reports it, and by the tests that check kind
// and message.

#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace failure {

// The source name of the reports of the program's own failures: the report names the program,
// whichever module raised the failure, but for the table reader's one failure, an open quote at
// the end, which names its module ("Exception@csv"; docs/kept.md).
inline constexpr std::string_view kSource = "trasomap";

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// libstdc++'s std::source_location needs a builtin that clang has only from version 15 on;
// the fuzzers are built with clang 14. A failure keeps only the line, which __builtin_LINE()
// in a default argument gives at the caller just as std::source_location::current() does.
class SourceLocation {
public:
  static constexpr SourceLocation current(std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.line_ = line;
    return where;
  }

  constexpr std::uint_least32_t line() const noexcept { return line_; }

private:
  std::uint_least32_t line_ = 0;
};
#endif

// The base of every failure the program raises. It records the kind name the report prints,
// the message and where it was raised (source name and line), each as its own copy, so that
// a failure outlives the texts it was made from. A handler that adds context changes the
// message in place and rethrows the same object, so kind and place survive.
class Throwable : public std::exception {
public:
  const char* what() const noexcept override { return message_.c_str(); }

  std::string_view kind() const noexcept { return kind_; }

  const std::string& message() const noexcept { return message_; }

  std::string_view source() const noexcept { return source_; }

  std::uint_least32_t line() const noexcept { return line_; }

  // Puts `prefix` in front of the message; everything else stays.
  void prependMessage(std::string_view prefix);

  // Puts `suffix` after the message; everything else stays.
  void appendMessage(std::string_view suffix);

  // The report's text form, without the final line feed.
  virtual std::string toString() const;

protected:
  Throwable(std::string_view kind, std::string message, std::string_view source,
            SourceLocation where);

private:
  std::string kind_;
  std::string message_;
  std::string source_;
  std::uint_least32_t line_;
};

// Bad input and failed system calls.
class Exception : public Throwable {
public:
  Exception(std::string message, std::string_view source,
            SourceLocation where = SourceLocation::current())
      : Exception("Exception", std::move(message), source, where) {}

protected:
  Exception(std::string_view kind, std::string message, std::string_view source,
            SourceLocation where)
      : Throwable(kind, std::move(message), source, where) {}
};

// Violated checks: reads past the end, failed assertions.
class Error : public Throwable {
protected:
  Error(std::string_view kind, std::string message, std::string_view source, SourceLocation where)
      : Throwable(kind, std::move(message), source, where) {}
};

// A kind that adds nothing but its name to its family.
template <class Family, const char* kName> class Kind : public Family {
public:
  Kind(std::string message, std::string_view source,
       SourceLocation where = SourceLocation::current())
      : Family(kName, std::move(message), source, where) {}
};

inline constexpr char kFileException[] = "FileException";
inline constexpr char kConvException[] = "ConvException";
inline constexpr char kConvOverflowException[] = "ConvOverflowException";
inline constexpr char kUnicodeException[] = "UnicodeException";
inline constexpr char kAssertError[] = "AssertError";

using FileException = Kind<Exception, kFileException>;                 // files that fail
using ConvException = Kind<Exception, kConvException>;                 // text not a number
using ConvOverflowException = Kind<Exception, kConvOverflowException>; // number out of range
using UnicodeException = Kind<Exception, kUnicodeException>;           // text not UTF-8
using AssertError = Kind<Error, kAssertError>;                         // failed contract

// Text from outside the program (a cell, a file name, an argument) as a report shows it, so
// that a terminal that gets the report takes none of it for a command: each byte of a control
// character, C0 (U+0000 to U+001F), DEL or C1 (U+0080 to U+009F, as the two bytes of its UTF-8
// form or as a byte that is no part of a well-formed character), becomes "\xHH" (upper-case
// hexadecimal); every other byte stays as it is, a backslash too.
std::string visible(std::string_view text);

// The C library's text for error number `error`, as strerror gives it in the default locale.
std::string errorText(int error);

// Throws FileException "<name>: <the system's text for `error`>" from `source`, raised at
// `where`: the line that failed. The name is shown as visible() shows it.
[[noreturn]] void failFile(std::string_view name, int error, std::string_view source,
                           SourceLocation where = SourceLocation::current());

// The same, with why the system's answer is what it is: "<name>: <text> (<why>)".
[[noreturn]] void failFile(std::string_view name, int error, std::string_view why,
                           std::string_view source,
                           SourceLocation where = SourceLocation::current());

// A read past the end of a list or text; message "Range violation".
class RangeError : public Error {
public:
  RangeError(std::string_view source, SourceLocation where = SourceLocation::current())
      : Error("RangeError", "Range violation", source, where) {}
};

// Text that is not UTF-8 where a character had to be decoded. Keeps the offending bytes (the
// byte where decoding failed and the continuation bytes directly after it, four at most) and
// is reported in a form of its own: no kind, place or trace.
class UTFException : public Exception {
public:
  // `text` is the whole text, `at` the index of the byte where decoding failed.
  UTFException(std::string_view text, std::size_t at, std::string_view source,
               SourceLocation where = SourceLocation::current());

  std::string toString() const override;

  std::string_view bytes() const noexcept { return {bytes_, count_}; }

private:
  char bytes_[4] = {};
  std::size_t count_ = 0;
};

// Bounds-checked element access for lists and texts, for input-dependent indices: reading past
// the end raises RangeError from kSource at the caller's line.
template <class Sequence>
decltype(auto) at(Sequence&& sequence, std::size_t index,
                  SourceLocation where = SourceLocation::current()) {
  if (index >= sequence.size())
    throw RangeError(kSource, where);
  return sequence[index];
}

// "Chyba vstupu na řádku N: " (input error on row N), in front of the message of a failure that
// a row of the table caused; `row` is the row's place in the table, counting from 1.
std::string rowPrefix(std::uint64_t row);

// "Unexpected 'C' when converting from type string to type TYPE": the message of a conversion
// of text to `type` that stopped at `character`, the character there as the text has it (a
// byte alone where the text is not UTF-8), shown as visible() shows it.
std::string unexpectedCharacter(std::string_view character, std::string_view type);

// "Unexpected end of input when converting from type string to type TYPE": the message of a
// conversion of text to `type` that ended before its number.
std::string unexpectedEnd(std::string_view type);

} // namespace failure
