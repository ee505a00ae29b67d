// SPDX-License-Identifier: MIT
// Writes a generated link table for the benchmark.
// Usage: gen_table 1407|1399|1407-fine LINKS OUTPUT [FIRST]
// 1407-fine: layout 1407 whose coordinates carry five to seven decimals.
// The table holds links FIRST (default 0) to FIRST + LINKS - 1; the same link number gives
// the same row in every table.

#include "table_text.h"
#include "tool_io.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: gen_table 1407|1399|1407-fine LINKS OUTPUT [FIRST]\n", stderr);
    return 2;
  }
  const std::string_view layoutText = argv[1];
  const std::optional<std::uint64_t> links = bench::parseNumber<std::uint64_t>(argv[2]);
  const std::optional<std::uint64_t> first =
      argc == 5 ? bench::parseNumber<std::uint64_t>(argv[4]) : std::optional<std::uint64_t>(0);
  std::optional<bench::Layout> layout;
  if (layoutText == "1407")
    layout = bench::Layout::k1407;
  else if (layoutText == "1399")
    layout = bench::Layout::k1399;
  else if (layoutText == "1407-fine")
    layout = bench::Layout::k1407Fine;
  if (!layout || !links || !first) {
    std::fputs("gen_table: the layout is 1407, 1399 or 1407-fine, LINKS and FIRST are counts\n",
               stderr);
    return 2;
  }
  const std::string text = bench::tableText(*layout, *first, *links);
  if (const int error = bench::writeFile(argv[3], text); error != 0) {
    std::fprintf(stderr, "gen_table: %s: %s\n", argv[3], std::strerror(error));
    return 1;
  }
  return 0;
}
