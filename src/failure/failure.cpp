// SPDX-License-Identifier: MIT
// The failures of failure.h: how they are made, given context, and reported.

#include "failure/failure.h"

#include "utf8/utf8.h"

#include <cstring>

namespace failure {

Throwable::Throwable(std::string_view kind, std::string message, std::string_view source,
                     SourceLocation where)
    : kind_(kind), message_(std::move(message)), source_(source), line_(where.line()) {}

void Throwable::prependMessage(std::string_view prefix) {
  message_.insert(0, prefix);
}

void Throwable::appendMessage(std::string_view suffix) {
  message_ += suffix;
}

std::string Throwable::toString() const {
  std::string text(kind_);
  text += '@';
  text += source_;
  text += '(';
  text += std::to_string(line_);
  text += ')';
  if (!message_.empty()) {
    text += ": ";
    text += message_;
  }
  // The separator line ends every report of this form, which scripts match (docs/kept.md); no
  // call-stack trace follows it, the kind, place and message being what a reader can use.
  text += "\n----------------";
  return text;
}

std::string visible(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&shown](char c) {
    const auto byte = static_cast<unsigned char>(c);
    shown += "\\x";
    shown += kHex[byte >> 4U];
    shown += kHex[byte & 0xFU];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80U ? 1 : utf8::charLength(text, i);
    // A byte that is no part of a character: a terminal that reads bytes alone may take 0x80 to
    // 0x9F for C1 controls (0x9B is CSI).
    if (length == 0) {
      if (byte <= 0x9FU)
        escape(text[i]);
      else
        shown += text[i];
      ++i;
      continue;
    }
    const bool control = byte < 0x20U || byte == 0x7FU ||
                         (byte == 0xC2U && static_cast<unsigned char>(text[i + 1]) <= 0x9FU);
    if (control) {
      for (std::size_t j = i; j < i + length; ++j)
        escape(text[j]);
    } else {
      shown.append(text, i, length);
    }
    i += length;
  }
  return shown;
}

std::string errorText(int error) {
  // strerror() may hand back a buffer that another thread overwrites; GNU strerror_r gives the
  // same text from a buffer of the caller's.
  char buffer[128];
  return ::strerror_r(error, buffer, sizeof buffer);
}

void failFile(std::string_view name, int error, std::string_view source, SourceLocation where) {
  std::string message = visible(name);
  message += ": ";
  message += errorText(error);
  throw FileException(std::move(message), source, where);
}

void failFile(std::string_view name, int error, std::string_view why, std::string_view source,
              SourceLocation where) {
  std::string message = visible(name);
  message += ": ";
  message += errorText(error);
  message += " (";
  message += why;
  message += ')';
  throw FileException(std::move(message), source, where);
}

std::string rowPrefix(std::uint64_t row) {
  return "Chyba vstupu na řádku " + std::to_string(row) + ": ";
}

// The message of a conversion to `type` that met `found` where a number had to go on.
static std::string unexpected(std::string_view found, std::string_view type) {
  std::string message = "Unexpected ";
  message += found;
  message += " when converting from type string to type ";
  message += type;
  return message;
}

std::string unexpectedCharacter(std::string_view character, std::string_view type) {
  std::string quoted = "'";
  quoted += visible(character);
  quoted += '\'';
  return unexpected(quoted, type);
}

std::string unexpectedEnd(std::string_view type) {
  return unexpected("end of input", type);
}

// Whether the sequence starting at `at` runs into the end of the text while every byte it has
// is still a valid part of it.
static bool cutShortByEnd(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t need = 0;
  if (lead >= 0xC0U && lead <= 0xDFU)
    need = 2;
  else if (lead >= 0xE0U && lead <= 0xEFU)
    need = 3;
  else if (lead >= 0xF0U && lead <= 0xF7U)
    need = 4;
  if (need == 0 || text.size() - at >= need)
    return false;
  for (std::size_t i = at + 1; i < text.size(); ++i)
    if (!utf8::isContinuation(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

UTFException::UTFException(std::string_view text, std::size_t at, std::string_view source,
                           SourceLocation where)
    : Exception("UTFException", {}, source, where) {
  bytes_[0] = text[at];
  count_ = 1;
  while (count_ < 4 && at + count_ < text.size() &&
         utf8::isContinuation(static_cast<unsigned char>(text[at + count_]))) {
    bytes_[count_] = text[at + count_];
    ++count_;
  }
  std::string message = cutShortByEnd(text, at) ? "Attempted to decode past the end of a string"
                                                : "Invalid UTF-8 sequence";
  message += " (at index " + std::to_string(count_) + ")";
  prependMessage(message);
}

std::string UTFException::toString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "Invalid UTF sequence:";
  for (const char c : bytes()) {
    const auto byte = static_cast<unsigned char>(c);
    text += ' ';
    text += kHex[byte >> 4U];
    text += kHex[byte & 0xFU];
  }
  if (!message().empty()) {
    text += " - ";
    text += message();
  }
  return text;
}

} // namespace failure
