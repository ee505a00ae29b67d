#include "failure/failure.h"

#include <algorithm>

namespace failure {

Throwable::Throwable(std::string_view kind, std::string message, std::string_view source,
                     SourceLocation where)
    : kind_(kind), message_(std::move(message)), source_(source), line_(where.line()) {}

void Throwable::prependMessage(std::string_view prefix) {
  message_.insert(0, prefix);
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
  // The trace is for a reader of the report; the separator shows where it starts even when
  // it holds no entries.
  text += "\n----------------";
  for (const std::string& entry : trace_) {
    text += '\n';
    text += entry;
  }
  return text;
}

static bool isContinuation(unsigned char byte) noexcept {
  return (byte & 0xC0U) == 0x80U;
}

std::size_t utf8CharLength(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80U)
    return 1;
  std::size_t length = 0;
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80U;
  unsigned char high = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    if (lead == 0xE0U)
      low = 0xA0U;
    if (lead == 0xEDU)
      high = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    if (lead == 0xF0U)
      low = 0x90U;
    if (lead == 0xF4U)
      high = 0x8FU;
  } else {
    return 0;
  }
  if (text.size() - at < length)
    return 0;
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!isContinuation(byte(at + i)))
      return 0;
  return length;
}

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (at + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::copy_n(text.data() + at, 8, reinterpret_cast<char*>(&word));
      if ((word & 0x8080808080808080ULL) != 0)
        break;
      at += 8;
    }
    if (at == text.size())
      break;
    const std::size_t length = utf8CharLength(text, at);
    if (length == 0)
      return false;
    at += length;
  }
  return true;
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
    if (!isContinuation(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

UTFException::UTFException(std::string_view text, std::size_t at, std::string_view source,
                           SourceLocation where)
    : Exception("UTFException", {}, source, where) {
  bytes_[0] = text[at];
  count_ = 1;
  while (count_ < 4 && at + count_ < text.size() &&
         isContinuation(static_cast<unsigned char>(text[at + count_]))) {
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
