// SPDX-License-Identifier: MIT
// The link table's conversion: layouts recognised, rows converted, refused tables. Whole tables
// and rows go through RowConversion and through the reference conversion, which recognises
// and converts them its own plain way: both must keep the same records bit for bit and fail
// alike after the same rows.

#include "common/expect_failure.h"
#include "csv/csv.h"
#include "failure/failure.h"
#include "reference/reference.h"
#include "spoj/spoj.h"
#include "tabulka/convert.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace spoj {

// Mismatching records show their fields, not their bytes.
void PrintTo(const Spoj& s, std::ostream* os) {
  *os << "{a " << s.a.lon << ' ' << s.a.lat << ", b " << s.b.lon << ' ' << s.b.lat << ", height "
      << s.heightA << ' ' << s.heightB << ", gain " << s.gainA << ' ' << s.gainB << ", note "
      << s.gainNoteA << ' ' << s.gainNoteB << ", freq " << s.freqA << ' ' << s.freqB
      << ", bandwidth " << s.bandwidthA << ' ' << s.bandwidthB << ", \"" << s.polarization
      << "\", \"" << s.label << "\"}";
}

} // namespace spoj

namespace {

using spoj::Spoj;
using testing_support::expectFailure;

// A record left from another piece, as a worker's vector holds it: every field unlike the
// rows' own.
Spoj staleRecord() {
  Spoj stale;
  stale.a = {-7, -7};
  stale.b = {-7, -7};
  stale.heightA = stale.heightB = stale.gainA = stale.gainB = stale.gainNoteA = stale.gainNoteB =
      stale.freqA = stale.freqB = stale.bandwidthA = stale.bandwidthB = -7;
  stale.label = "stale label longer than a short string";
  stale.polarization = "stale polarisation longer than a short string";
  return stale;
}

// RowConversion's records of the rows from `first` to before `end` of `table`, after `before`
// rows, in `spoje`, which holds records of another piece before: as a worker converts them.
void convertOverStale(const tabulka::RowConversion& conversion, const csv::Table& table,
                      std::size_t first, std::size_t end, std::int64_t before,
                      std::vector<Spoj>& spoje) {
  spoje.assign(3, staleRecord());
  conversion.convert(table, first, end, before, spoje);
}

std::string describe(const failure::Throwable& failure) {
  return std::string(failure.kind()) + ": " + failure.message();
}

// Runs `program` and `oracle`, each of which fills the records it is given; expects both to
// keep the same records bit for bit and to fail alike (kind and message) or not at all.
// Returns the oracle's records or throws its failure on.
template <class Program, class Oracle>
std::vector<Spoj> heldToTheReference(Program program, Oracle oracle) {
  std::vector<Spoj> byProgram;
  std::string programFailure = "none";
  try {
    program(byProgram);
  } catch (const failure::Throwable& e) {
    programFailure = describe(e);
  }
  std::vector<Spoj> byReference;
  const auto expectAlike = [&](const std::string& referenceFailure) {
    EXPECT_EQ(programFailure, referenceFailure);
    EXPECT_TRUE(reference::sameRecords(byProgram, byReference))
        << "program:   " << testing::PrintToString(byProgram)
        << "\nreference: " << testing::PrintToString(byReference);
  };
  try {
    oracle(byReference);
  } catch (const failure::Throwable& e) {
    expectAlike(describe(e));
    throw;
  }
  expectAlike("none");
  return byReference;
}

// The records of the whole table `text`, by RowConversion (over stale records) held to the
// reference conversion.
std::vector<Spoj> fromCsvToSpoje(const std::string& text) {
  return heldToTheReference(
      [&text](std::vector<Spoj>& spoje) {
        const csv::Table table = reference::readCsv(text);
        tabulka::RowConversion conversion;
        const std::size_t first = conversion.takeHeader(table);
        conversion.finish();
        convertOverStale(conversion, table, first, table.size(), 0, spoje);
      },
      [&text](std::vector<Spoj>& spoje) { reference::fromCsvToSpoje(text, spoje); });
}

// The layouts' names: "longitude [degrees]" and "longitude of the site [degrees min sec]".
constexpr std::string_view kDelka = "Zeměpisná délka [stupně]";
constexpr std::string_view kDelkaStanoviste = "Zeměpisná délka stanoviště [o min vteř]";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Two header rows: the first `width` fields wide, `cell` in field `column` and "h" elsewhere;
// the second starts with `sideA`.
std::string header(std::string_view cell, std::size_t column, std::size_t width,
                   std::string_view sideA = "A") {
  std::string text;
  for (std::size_t i = 0; i < width; ++i) {
    if (i != 0)
      text += ';';
    text += i == column ? cell : "h";
  }
  text += '\n';
  text += sideA;
  text += ";B\n";
  return text;
}

// A header, by the same parts as header(), after `lead` (a byte order mark or nothing).
struct Header {
  std::string_view lead;
  std::string_view cell;
  std::size_t column;
  std::size_t width;
  std::string_view sideA;
};

std::string textOf(const Header& h) {
  return std::string(h.lead) + header(h.cell, h.column, h.width, h.sideA);
}

struct Recognised {
  Header header;
  std::string_view polarization; // tells the layouts apart: 1407/1403, 1402, 1399
};

// Column 14 is the polarisation of 1407 and 1403, column 16 that of 1402; 1399 has none.
// Every other field is a number as text and a position in degrees, minutes and seconds.
constexpr std::string_view kAnyLayoutRow = "10 20 30;10 20 30;10 20 30;10 20 30;10 20 30;"
                                           "10 20 30;10 20 30;10 20 30;10 20 30;10 20 30;"
                                           "10 20 30;10 20 30;10 20 30;10 20 30;14;10 20 30;"
                                           "16;10 20 30;10 20 30;10 20 30;10 20 30;10 20 30;"
                                           "10 20 30\n";

constexpr std::string_view k1407Or1403 = "14";
constexpr std::string_view k1402 = "16";
constexpr std::string_view k1399 = "neznámá";

constexpr Recognised kRecognised[] = {
    {{"", "lon_a", 0, 15, "x"}, k1407Or1403},
    {{kBom, "lon_a", 0, 15, "x"}, k1407Or1403},
    {{"", "lon_a", 0, 2, "x"}, k1407Or1403},
    {{"", "lon_a", 0, 17, "A"}, k1407Or1403},
    {{"", kDelka, 0, 15, "A"}, k1407Or1403},
    {{"", kDelka, 2, 17, "A"}, k1402},
    {{kBom, kDelka, 2, 17, "A"}, k1402},
    {{"", kDelkaStanoviste, 2, 23, "A"}, k1399},
    {{kBom, kDelkaStanoviste, 2, 23, "A"}, k1399},
    // decomposed ě, á, é, ř and š, and no-break spaces, are the same text after NFKC
    {{"", "Zeme\u030Cpisna\u0301 de\u0301lka [stupne\u030C]", 0, 15, "A"}, k1407Or1403},
    {{"", "Zeme\u030Cpisná\u00A0délka\u00A0[stupně]", 2, 17, "A"}, k1402},
    {{"", "Zeměpisná délka stanovis\u030Cte\u030C\u00A0[o min vter\u030C]", 2, 23, "A"}, k1399},
    // bytes that are not UTF-8 go unnoticed in a cell that is not normalised
    {{"\xFF", kDelka, 2, 17, "A"}, k1402},
};

TEST(FromCsvToSpoje, RecognisesEachLayout) {
  for (const Recognised& c : kRecognised) {
    SCOPED_TRACE(textOf(c.header));
    const std::vector<Spoj> spoje = fromCsvToSpoje(textOf(c.header) + std::string(kAnyLayoutRow));
    ASSERT_EQ(spoje.size(), 1U);
    EXPECT_EQ(spoje[0].polarization, c.polarization);
  }
}

TEST(FromCsvToSpoje, HeaderRowsAloneGiveNoRecords) {
  const std::string texts[] = {header("lon_a", 0, 15), header(kDelka, 0, 15), header(kDelka, 2, 17),
                               header(kDelkaStanoviste, 2, 23)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(fromCsvToSpoje(text).empty());
  }
}

constexpr Header kRefusedHeaders[] = {
    {"", "LON_A", 0, 15, "x"},
    {"", " lon_a", 0, 15, "x"},
    {"", "lon_a ", 0, 15, "A"},
    {"", kDelka, 0, 15, "a"},
    {"", kDelka, 0, 15, "A "},
    {"", kDelka, 0, 15, "\xEF\xBC\xA1"}, // fullwidth A
    {"", kDelka, 0, 16, "A"},
    {"", kDelka, 0, 14, "A"},
    {"", kDelka, 2, 15, "A"},
    {"", kDelka, 0, 17, "A"},
    {"", kDelka, 2, 23, "A"},
    {"", kDelkaStanoviste, 2, 17, "A"},
    {"", kDelkaStanoviste, 0, 15, "A"},
    {"", "Zeměpisná délka [stupně] ", 0, 15, "A"},
    {"", "zeměpisná délka [stupně]", 0, 15, "A"},
    {kBom, kDelka, 0, 15, "A"},
};

constexpr std::string_view kRefusedTexts[] = {
    "", "\n", "lon_a;x\n", "lon_a;x", "lon_a\nA;B\nx;y\n", "lon_a;x\nA\nx;y\n",
};

TEST(FromCsvToSpoje, RefusesUnknownHeaders) {
  std::vector<std::string> texts(std::begin(kRefusedTexts), std::end(kRefusedTexts));
  for (const Header& h : kRefusedHeaders)
    texts.push_back(textOf(h) + std::string(kAnyLayoutRow));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string kind = expectFailure<failure::Exception>(
        [&] { fromCsvToSpoje(text); }, "neznámý obsah CSV souboru", "trasomap");
    EXPECT_EQ(kind, "Exception");
  }
}

TEST(FromCsvToSpoje, HeaderCellNotUtf8FailsItsNormalisation) {
  expectFailure<failure::UnicodeException>([] { fromCsvToSpoje(header("Zem\xFF", 0, 15)); },
                                           "invalid UTF-8 sequence");
  expectFailure<failure::UnicodeException>([] { fromCsvToSpoje(header("Zem\xC4", 2, 23)); },
                                           "invalid UTF-8 sequence");
}

// Nothing of one table outlives its call: labels and row numbers start afresh with the next.
TEST(FromCsvToSpoje, CallsAreIndependent) {
  const std::string table = header("lon_a", 0, 15) + "1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n";
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    const std::vector<Spoj> spoje = fromCsvToSpoje(table);
    ASSERT_EQ(spoje.size(), 1U);
    EXPECT_EQ(spoje[0].label, "#1");
    expectFailure<failure::ConvException>(
        [&] { fromCsvToSpoje(table + "1;2x\n"); },
        "Chyba vstupu na řádku 4: Unexpected 'x' when converting from type string to "
        "type float");
  }
}

TEST(FromCsvToSpoje, CallAfterRefusalRunsNormally) {
  EXPECT_THROW(fromCsvToSpoje("x;y\n"), failure::Exception);
  EXPECT_TRUE(fromCsvToSpoje(header("lon_a", 0, 15)).empty());
}

TEST(FromCsvToSpoje, HeadersCountBeforeAFailingRow) {
  expectFailure<failure::ConvException>(
      [] { fromCsvToSpoje(header("lon_a", 0, 15) + "1;2x\n"); },
      "Chyba vstupu na řádku 3: Unexpected 'x' when converting from type string to "
      "type float");
}

// Whole tables of each layout: columns not read hold text that is no number, CR LF line ends
// and quoted fields come from the reader, and the last line may lack its line feed.
Spoj spoj(spoj::Poloha a, spoj::Poloha b, float heightA, float heightB, float gainA, float gainB,
          float gainNoteA, float gainNoteB, float freqA, float freqB, float bandwidthA,
          float bandwidthB, std::string polarization, std::string label) {
  Spoj s;
  s.a = a;
  s.b = b;
  s.heightA = heightA;
  s.heightB = heightB;
  s.gainA = gainA;
  s.gainB = gainB;
  s.gainNoteA = gainNoteA;
  s.gainNoteB = gainNoteB;
  s.freqA = freqA;
  s.freqB = freqB;
  s.bandwidthA = bandwidthA;
  s.bandwidthB = bandwidthB;
  s.polarization = std::move(polarization);
  s.label = std::move(label);
  return s;
}

// Layouts 1407, 1403 and 1402 hold the same two links, in their own columns.
struct Whole {
  std::string_view layout;
  std::string text;
  std::string_view polarizationA;
  std::string_view polarizationB;
};

TEST(FromCsvToSpoje, LayoutsInDecimalDegrees) {
  const Whole tables[] = {
      {"1407",
       "lon_a;lon_b;lat_a;lat_b;h_a;h_b;g_a;g_b;f_a;f_b;bw_a;bw_b;gn_a;gn_b;p\n"
       "deg;deg;deg;deg;m;m;dBi;dBi;MHz;MHz;MHz;MHz;dB;dB;\n"
       "14,4378;14,5912;50,0755;50,1297;32;18,5;38,6;37,4;10501;10851;7;7;-2,5;0;V\n"
       "16.6068;16.6301;49.1951;49.2002;12;24;30,1;29,9;17712;18722;14;14;+1;-0;H\n",
       "V", "H"},
      {"1403",
       header(kDelka, 0, 15) +
           "14,4378;14,5912;50,0755;50,1297;32;18,5;38,6;37,4;10501;10851;7;7;-2,5;0;"
           "\" H; V \";poznámka\r\n"
           "16.6068;16.6301;49.1951;49.2002;12;24;30,1;29,9;17712;18722;14;14;+1;-0;\"\"",
       " H; V ", ""},
      {"1402",
       header(kDelka, 2, 17) +
           "Praha;Brno;14,4378;14,5912;50,0755;50,1297;32;18,5;38,6;37,4;10501;10851;7;7;"
           "-2,5;0;V\n"
           ";;16.6068;16.6301;49.1951;49.2002;12;24;30,1;29,9;17712;18722;14;14;+1;-0;H;x\n",
       "V", "H"},
  };
  for (const Whole& table : tables) {
    SCOPED_TRACE(table.layout);
    const std::vector<Spoj> expected = {
        spoj({14.4378F, 50.0755F}, {14.5912F, 50.1297F}, 32, 18.5F, 38.6F, 37.4F, -2.5F, 0, 10501,
             10851, 7, 7, std::string(table.polarizationA), "#1"),
        spoj({16.6068F, 49.1951F}, {16.6301F, 49.2002F}, 12, 24, 30.1F, 29.9F, 1, -0.0F, 17712,
             18722, 14, 14, std::string(table.polarizationB), "#2"),
    };
    EXPECT_EQ(fromCsvToSpoje(table.text), expected);
  }
}

TEST(FromCsvToSpoje, Layout1399Table) {
  // 22 fields are a complete row, although the first header row has 23.
  const std::string text = header(kDelkaStanoviste, 2, 23) +
                           "1;Praha;14 30 00;16 45 00;N 49 12 30,5;49 75 00;x;x;32;18,5;x;x;"
                           "38,6;37,4;10,5;16,37;7;7;x;x;-2,5;0\n"
                           "2;Brno;-16 30 00;E 14 25 36;E 50 00 00 N;50 30 00;x;x;12;24;x;x;"
                           "30,1;29,9;17,712;18,722;14;14;x;x;+1;-0;x\n";
  const std::vector<Spoj> expected = {
      spoj({14.5F, 49.20847320556640625F}, {16.75F, 50.25F}, 32, 18.5F, 38.6F, 37.4F, -2.5F, 0,
           10500, 16370, 7, 7, "neznámá", "#1"),
      spoj({16.5F, 50}, {14.42666721343994140625F, 50.5F}, 12, 24, 30.1F, 29.9F, 1, -0.0F, 17712,
           18722, 14, 14, "neznámá", "#2"),
  };
  EXPECT_EQ(fromCsvToSpoje(text), expected);
}

// Header rows that recognition takes for `layout` (1407, 1403, 1402 or 1399).
std::string headerOf(int layout) {
  switch (layout) {
  case 1407:
    return header("lon_a", 0, 15, "x");
  case 1403:
    return header(kDelka, 0, 15);
  case 1402:
    return header(kDelka, 2, 17);
  case 1399:
    return header(kDelkaStanoviste, 2, 23);
  default:
    ADD_FAILURE() << "no header rows for layout " << layout;
    return {};
  }
}

// The records of `rows` after the header rows of `layout`, the first `skipped` of them left
// out, as RowConversion converts them over stale records, held to the reference's.
std::vector<Spoj> converted(int layout, std::string_view rows, std::size_t skipped = 0) {
  const csv::Table table = reference::readCsv(headerOf(layout) + std::string(rows));
  const auto before = static_cast<std::int64_t>(skipped);
  return heldToTheReference(
      [&](std::vector<Spoj>& spoje) {
        tabulka::RowConversion conversion;
        const std::size_t first = conversion.takeHeader(table);
        convertOverStale(conversion, table, first + skipped, table.size(), before, spoje);
      },
      [&](std::vector<Spoj>& spoje) {
        reference::toSpoje(layout, table, 2 + skipped, before, spoje);
      });
}

struct TableRefusal {
  int layout;
  std::string_view rows;
  std::string_view kind;
  std::string_view message;
};

constexpr TableRefusal kRefusedTables[] = {
    {1407, "12abc;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n", "ConvException",
     "Chyba vstupu na řádku 3: Unexpected 'a' when converting from type string to type float"},
    {1407, "1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n1;2;3;4;5;6;7;8;9;10;11;12;13;14x;V\n",
     "ConvException",
     "Chyba vstupu na řádku 4: Unexpected 'x' when converting from type string to type float"},
    {1403, "\n", "ConvException",
     "Chyba vstupu na řádku 3: Floating point conversion error for input \"\"."},
    {1407, "1;2;3;4;5;6;7;8;9;10;11;12;13;\xFF;V\n", "UnicodeException",
     "Chyba vstupu na řádku 3: invalid UTF-8 sequence"},
    {1402, "\n", "RangeError", "Range violation"},
    {1399, "\n", "RangeError", "Range violation"},
    {1399, "1;2;8 30 00;4;5;6;7;8;9;10\n", "Exception",
     "Chyba vstupu na řádku 3: špatný formát polohy (očekáváno dd mm ss)"},
    {1399,
     "0;0;10 20 30;10 20 30;10 20 30;10 20 30;x;x;1;2;x;x;3;4;5;6;7;8;x;x;9;10\n"
     "0;0;10 20 30;10 20 30;10 20 30;10°20'30;x;x;1;2;x;x;3;4;5;6;7;8;x;x;9;10\n",
     "Exception", "Chyba vstupu na řádku 4: špatný formát polohy (očekáváno dd mm ss)"},
    // rows one column short: every number converted, then the read past the end
    {1407, "1;2;3;4;5;6;7;8;9;10;11;12;13;14\n", "RangeError", "Range violation"},
    {1403, "1;2;3;4;5;6;7;8;9;10;11;12;13;14\n", "RangeError", "Range violation"},
    {1402, "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16\n", "RangeError", "Range violation"},
    {1399, "0;0;10 20 30;10 20 30;10 20 30;10 20 30;x;x;1;2;x;x;3;4;5;6;7;8;x;x;9\n", "RangeError",
     "Range violation"},
    {1399, "0;0;10 20 30;10 20 30;10 20 30;10 20 30;x;x;1;2\n", "RangeError", "Range violation"},
    // a row that fails before its missing column reports its own failure
    {1399, "0;0;10 20 30;x;10 20 30;10 20 30;x;x;1;2\n", "Exception",
     "Chyba vstupu na řádku 3: špatný formát polohy (očekáváno dd mm ss)"},
    // an Error keeps its message on a later row too
    {1402, "x;x;1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n1;2;3\n", "RangeError", "Range violation"},
};

TEST(RowConversion, RefusedRows) {
  for (const TableRefusal& c : kRefusedTables) {
    SCOPED_TRACE(testing::Message() << c.layout << ": " << c.rows);
    const std::string kind =
        expectFailure<failure::Throwable>([&] { converted(c.layout, c.rows); }, c.message);
    EXPECT_EQ(kind, c.kind);
  }
}

// The row number is the row's place in the whole table, whatever rows come before the first
// converted one.
TEST(RowConversion, RowNumberCountsFromFirstRow) {
  expectFailure<failure::ConvException>(
      [] { converted(1407, "h\n1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n1x\n", 1); },
      "Chyba vstupu na řádku 5: Unexpected 'x' when converting from type string to "
      "type float");
}

TEST(RowConversion, ConvertingBeforeTheLayoutIsKnownBreaksContract) {
  const csv::Table table = reference::readCsv("1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n");
  const tabulka::RowConversion conversion;
  std::vector<Spoj> spoje;
  expectFailure<failure::AssertError>([&] { conversion.convert(table, 0, 1, 0, spoje); },
                                      "Assertion failure", "trasomap");
  EXPECT_TRUE(spoje.empty());
}

TEST(RowConversion, ShortRowFailsInOurModule) {
  expectFailure<failure::RangeError>([] { converted(1407, "1;2;3\n"); }, "Range violation",
                                     "trasomap");
}

TEST(RowConversion, NoDataRowsGiveNoRecords) {
  for (const int layout : {1407, 1403, 1402, 1399}) {
    SCOPED_TRACE(layout);
    EXPECT_TRUE(converted(layout, "").empty());
  }
}

TEST(RowConversion, GigahertzBecomeMegahertzBeforeRounding) {
  const std::vector<Spoj> spoje =
      converted(1399, "0;0;10 20 30;10 20 30;10 20 30;10 20 30;x;x;1;2;x;x;3;4;16,37;10,5;7;7;x;x;"
                      "9;10\n");
  ASSERT_EQ(spoje.size(), 1U);
  EXPECT_EQ(spoje[0].freqA, 16370.0F);
  EXPECT_EQ(spoje[0].freqB, 10500.0F);
  EXPECT_EQ(spoje[0].bandwidthA, 7.0F);
  EXPECT_EQ(spoje[0].polarization, "neznámá");
}

TEST(RowConversion, PolarisationIsCopiedUnchanged) {
  const std::vector<Spoj> spoje =
      converted(1407, "1;2;3;4;5;6;7;8;9;10;11;12;13;14; h  V\t\n1;2;3;4;5;6;7;8;9;10;11;12;13;14;"
                      "\"H\nV\" \xEF\xBF\xBD\x7F\n");
  ASSERT_EQ(spoje.size(), 2U);
  EXPECT_EQ(spoje[0].polarization, " h  V\t");
  EXPECT_EQ(spoje[1].polarization, "H\nV \xEF\xBF\xBD\x7F");
}

// A polarisation that XML cannot hold would make the whole document unreadable; the row is
// refused with its number instead.
TEST(RowConversion, PolarisationMustBeXmlText) {
  struct Case {
    std::string_view polarisation;
    std::string_view kind;
    std::string_view message;
  };

  constexpr Case kCases[] = {
      {"\xFF", "UnicodeException", "Chyba vstupu na řádku 4: invalid UTF-8 sequence"},
      {"V\xC3", "UnicodeException", "Chyba vstupu na řádku 4: invalid UTF-8 sequence"},
      {"V\x01", "Exception", "Chyba vstupu na řádku 4: nepovolený řídicí znak"},
      {std::string_view("V\0H", 3), "Exception", "Chyba vstupu na řádku 4: nepovolený řídicí znak"},
      {"\x1F", "Exception", "Chyba vstupu na řádku 4: nepovolený řídicí znak"},
      {"H\xEF\xBF\xBE", "Exception", "Chyba vstupu na řádku 4: nepovolený řídicí znak"},
      {"\xEF\xBF\xBF", "Exception", "Chyba vstupu na řádku 4: nepovolený řídicí znak"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.polarisation)));
    const std::string rows = "1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n"
                             "1;2;3;4;5;6;7;8;9;10;11;12;13;14;" +
                             std::string(c.polarisation) + "\n";
    const std::string kind =
        expectFailure<failure::Exception>([&] { converted(1407, rows); }, c.message, "trasomap");
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(RowConversion, LabelsCountDataRows) {
  std::string rows;
  for (int i = 0; i < 12; ++i)
    rows += "1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n";
  const std::vector<Spoj> spoje = converted(1407, rows);
  ASSERT_EQ(spoje.size(), 12U);
  EXPECT_EQ(spoje[0].label, "#1");
  EXPECT_EQ(spoje[9].label, "#10");
  EXPECT_EQ(spoje[11].label, "#12");
}

} // namespace

namespace {

constexpr std::string_view kRow1407 = "1;2;3;4;5;6;7;8;9;10;11;12;13;14;V\n";

// The records of `rows` (data rows of layout 1407) converted after `before` others over stale
// records, held to the reference's.
std::vector<Spoj> convertedAfter(std::int64_t before, const std::string& rows) {
  const csv::Table table = reference::readCsv("lon_a;x\n[°];y\n" + rows, 0);
  return heldToTheReference(
      [&](std::vector<Spoj>& spoje) {
        tabulka::RowConversion conversion;
        const std::size_t first = conversion.takeHeader(table);
        convertOverStale(conversion, table, first, table.size(), before, spoje);
      },
      [&](std::vector<Spoj>& spoje) { reference::toSpoje(1407, table, 2, before, spoje); });
}

} // namespace

// The labels of a piece of rows go on from the rows before it, also where the count gains a
// digit, past 32 bits and the labels' eleventh and twelfth digits, up to the largest count.
TEST(RowConversion, LabelsGoOnFromTheRowsBefore) {
  struct Case {
    std::int64_t before;
    std::string_view first;
    std::string_view second;
  };

  constexpr Case kCases[] = {
      // before       labels
      {0, "#1", "#2"},
      {8, "#9", "#10"},
      {98, "#99", "#100"},
      {1998, "#1999", "#2000"},
      {999999998, "#999999999", "#1000000000"},
      {2147483645, "#2147483646", "#2147483647"},
      {2147483646, "#2147483647", "#2147483648"},
      {4294967295, "#4294967296", "#4294967297"},
      {9999999998, "#9999999999", "#10000000000"},
      {99999999997, "#99999999998", "#99999999999"},
      {99999999998, "#99999999999", "#100000000000"},
      {99999999999, "#100000000000", "#100000000001"},
      {999999999999999998, "#999999999999999999", "#1000000000000000000"},
      {9223372036854775805, "#9223372036854775806", "#9223372036854775807"},
  };
  const std::string rows = std::string(kRow1407) + std::string(kRow1407);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.before);
    const std::vector<Spoj> spoje = convertedAfter(c.before, rows);
    ASSERT_EQ(spoje.size(), 2U);
    EXPECT_EQ(spoje[0].label, c.first);
    EXPECT_EQ(spoje[1].label, c.second);
  }
}

// A failing row's number counts every row before it, header rows too, past 32 bits as below.
TEST(RowConversion, FailingRowNumberCountsPastThirtyTwoBits) {
  struct Case {
    std::int64_t before;
    std::string_view message;
    std::string_view lastLabel;
  };

  constexpr Case kCases[] = {
      {2147483640, "Chyba vstupu na řádku 2147483645: ", "#2147483642"},
      {2147483645, "Chyba vstupu na řádku 2147483650: ", "#2147483647"},
      {2147483646, "Chyba vstupu na řádku 2147483651: ", "#2147483648"},
      {99999999998, "Chyba vstupu na řádku 100000000003: ", "#100000000000"},
  };
  const std::string row(kRow1407);
  const csv::Table table = reference::readCsv("lon_a;x\n[°];y\n" + row + row + "1x\n" + row, 0);
  tabulka::RowConversion conversion;
  const std::size_t first = conversion.takeHeader(table);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.before);
    std::vector<Spoj> spoje;
    expectFailure<failure::ConvException>(
        [&] { conversion.convert(table, first, table.size(), c.before, spoje); },
        std::string(c.message) + "Unexpected 'x' when converting from type string to type float");
    ASSERT_EQ(spoje.size(), 2U);
    EXPECT_EQ(spoje[1].label, c.lastLabel);
  }
}

// The records a piece's vector held are replaced by the rows' own, every field of them, also
// where they are reused; a failing row leaves those of the rows before it and none of its own
// or of the rows after it, whether its failure is bad input or a short row.
TEST(RowConversion, RecordsReplaceThoseHeldAndAFailingRowKeepsThoseBeforeIt) {
  const std::string row(kRow1407);
  const csv::Table table =
      reference::readCsv("lon_a;x\n[°];y\n" + row + row + "1x\n" + row + "1;2\n", 0);
  tabulka::RowConversion conversion;
  const std::size_t first = conversion.takeHeader(table);
  const Spoj stale = staleRecord();
  std::vector<Spoj> spoje(5, stale);
  conversion.convert(table, first, first + 2, 0, spoje);
  const std::vector<Spoj> fresh = convertedAfter(0, row + row);
  EXPECT_EQ(spoje, fresh);
  // Labels too long for the copy of a short one, over the stale ones.
  spoje.assign(5, stale);
  conversion.convert(table, first, first + 2, 99999999998, spoje);
  EXPECT_EQ(spoje, convertedAfter(99999999998, row + row));
  spoje.assign(5, stale);
  expectFailure<failure::ConvException>(
      [&] { conversion.convert(table, first, table.size(), 0, spoje); },
      "Chyba vstupu na řádku 5: Unexpected 'x' when converting from type string to type float");
  EXPECT_EQ(spoje, fresh);
  expectFailure<failure::RangeError>(
      [&] { conversion.convert(table, first + 3, table.size(), 3, spoje); }, "Range violation");
  ASSERT_EQ(spoje.size(), 1U);
  EXPECT_EQ(spoje[0].label, "#4");
  EXPECT_EQ(spoje[0].polarization, "V");
}
