// SPDX-License-Identifier: MIT
// The example tables of examples/, one for each layout, and the documents they give, written and
// checked by hand: the one list of them for the tests that take every example, a long table made
// of the first one, layout 1407's header rows and a table of one link. Used by the end-to-end tests
// and the archive's and allocations' tests.

#pragma once

#include "common/harness.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

// Every example: examples/NAME.csv is its table, examples/NAME.kml the document it gives. The
// first is layout 1407's; an example of a new layout is added here.
inline constexpr std::array<const char*, 4> kExamples{"spoje", "spoje-1403", "spoje-1402",
                                                      "spoje-1399"};

// The two header rows of layout 1407, the first example's.
inline const std::string kHeader1407 =
    "lon_a;lon_b;lat_a;lat_b;h_a;h_b;g_a;g_b;f_a;f_b;bw_a;bw_b;n_a;n_b;pol\n"
    "[°];[°]\n";

// A small table of layout 1407 that converts: its two header rows and one link, whose numbers
// have a comma or a full stop before their decimals.
inline const std::string kOneLinkTable =
    kHeader1407 + "14,4378;14.5912;50.0755;50,1297;32;18,5;38.6;37.4;10501;10851;7;7;-2.5;0;V\n";

// A data row of layout 1407 whose ninth cell, a frequency, is no number ("1O": a letter O).
inline const std::string kBadRow1407 = "14,4;14,5;50,0;50,1;32;18;38;37;1O;10851;7;7;-2;0;V\n";

// The file `file` of examples/ (a name with its ending), whole.
inline std::string example(std::string_view file) {
  return readWhole(sourceDir() + "/examples/" + std::string(file));
}

// The first example's two header rows, then its first link `links` times: a table as long as a
// test needs, for the run's threads, its pieces and many deflate segments.
inline std::string repeatedFirstLink(std::size_t links) {
  const std::string table = example("spoje.csv");
  std::size_t header = 0;
  for (int line = 0; line < 2; ++line)
    header = table.find('\n', header) + 1;
  const std::size_t first = table.find('\n', header) + 1;
  const std::string row = table.substr(header, first - header);
  std::string repeated = table.substr(0, header);
  repeated.reserve(header + row.size() * links);
  for (std::size_t link = 0; link < links; ++link)
    repeated += row;
  return repeated;
}

} // namespace testing_support
