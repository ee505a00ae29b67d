// SPDX-License-Identifier: MIT
// The text of a generated link table. Used by the table generator and the micro-benchmarks.

#pragma once

#include <cstdint>
#include <string>

namespace bench {

// The tables the generator writes: the layouts 1407 and 1399, and layout 1407 with its
// coordinates in five to seven decimals (cells of 8 to 11 bytes, as many exports have them).
enum class Layout : int { k1407 = 1407, k1399 = 1399, k1407Fine = 14070 };

// The complete text of a table of layout `layout`: its two header rows, then the links
// numbered `first` to `first + count - 1`, one row each, with CRLF line ends.
// Link k gets the same values in every table that holds it, whatever `first` and `count`,
// so the rows of a large table are the rows of smaller ones one after another.
std::string tableText(Layout layout, std::uint64_t first, std::uint64_t count);

} // namespace bench
