// SPDX-License-Identifier: MIT
// The Unicode steps of reading a number (NFKC, the position pattern), so that ICU stays out
// of every header. Used by number.cpp and convert.cpp, and by the reference conversion of the
// tests for the header cells' NFKC.

#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tabulka {

// The message of the table's every UnicodeException: a text (a cell, a header's cell, the
// polarisation) that is not well-formed UTF-8.
inline constexpr char kInvalidUtf8[] = "invalid UTF-8 sequence";

// `text` in Unicode normalisation form NFKC.
// Throws UnicodeException when `text` is not well-formed UTF-8.
std::string toNfkc(std::string_view text);

// The four groups (degrees, minutes, seconds, the seconds' fraction digits) of the leftmost
// match of "(\d{2,3}) (\d\d) (\d\d)(?:[.,]([0-9]+))?" in `text`, \d being any Unicode decimal
// digit; the fraction empty when there is none, none without a match.
// Throws UnicodeException when `text` is not well-formed UTF-8.
std::optional<std::array<std::string, 4>> searchDms(std::string_view text);

} // namespace tabulka
