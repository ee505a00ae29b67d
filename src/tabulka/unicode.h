#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tabulka {

// `text` in Unicode normalisation form NFKC.
// Throws UnicodeException when `text` is not well-formed UTF-8.
std::string toNfkc(std::string_view text);

// The three groups (degrees, minutes, seconds) of the leftmost match of
// "(\d{2,3}) (\d\d) (\d\d)" in `text`, \d being any Unicode decimal digit; none without a match.
// Throws UnicodeException when `text` is not well-formed UTF-8.
std::optional<std::array<std::string, 3>> searchDms(std::string_view text);

} // namespace tabulka
