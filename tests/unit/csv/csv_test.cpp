// SPDX-License-Identifier: MIT
// The reader, whole (the reference's readCsv) and in pieces: rows and fields, quotes, carriage
// returns, skipped lines, the unclosed quote.

#include "common/expect_failure.h"
#include "csv/csv.h"
#include "failure/failure.h"
#include "reference/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

// The table written out: each row in braces, its fields separated by bars. No test text
// holds a brace, a bar or a slash, so the form is unambiguous. With `kept` fields kept, only
// those are written, then a slash, the row's width, a slash and its bytes.
std::string render(const csv::Table& table, std::size_t kept = csv::kAllFields) {
  std::string text;
  for (std::size_t r = 0; r < table.size(); ++r) {
    const csv::Row row = table[r];
    text += '{';
    for (std::size_t f = 0; f < std::min(row.size(), kept); ++f) {
      if (f != 0)
        text += '|';
      text += row[f];
    }
    if (kept != csv::kAllFields)
      text += '/' + std::to_string(row.size()) + '/' + std::string(row.bytes());
    text += '}';
  }
  return text;
}

struct Case {
  std::string_view text;
  std::string_view table; // as render() writes it
};

// The rows of `text` read in pieces of `piece` bytes (csv::Pieces), from a source that gives at
// most `most` bytes a read, each piece's whole rows handed on before the next is read, rendered
// like render(); "!" and the message of a failure.
std::string renderInPieces(csv::Splitter splitter, std::string_view text, std::size_t piece,
                           std::size_t most = 1, std::size_t kept = csv::kAllFields) {
  csv::Pieces pieces(piece, splitter, kept);
  csv::Table table;
  std::string rows;
  std::size_t at = 0;
  const auto read = [&](std::span<char> room) {
    const std::size_t bytes = std::min({room.size(), text.size() - at, most});
    std::copy_n(text.data() + at, bytes, room.data());
    at += bytes;
    return bytes;
  };
  try {
    while (pieces.next(table, read))
      rows += render(table, kept);
  } catch (const failure::Exception& e) {
    return "!" + e.message();
  }
  return rows;
}

// Read whole, and in pieces of every size that splits the text.
void expectTables(csv::Splitter splitter, std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(reference::readCsv(std::string(c.text), 0, splitter)), c.table);
    for (std::size_t piece = 1; piece < c.text.size(); ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(renderInPieces(splitter, c.text, piece), c.table);
    }
  }
}

// Every test of the reader runs with each way of splitting that this processor has.
class ReadCsv : public testing::TestWithParam<csv::Splitter> {
protected:
  void SetUp() override {
    if (!csv::available(GetParam()))
      GTEST_SKIP() << "this processor lacks the instructions of this splitter";
  }
};

INSTANTIATE_TEST_SUITE_P(Splitters, ReadCsv,
                         testing::Values(csv::Splitter::kPortable, csv::Splitter::kAvx2),
                         [](const testing::TestParamInfo<csv::Splitter>& splitter) {
                           return splitter.param == csv::Splitter::kAvx2 ? "Avx2" : "Portable";
                         });

constexpr Case kSplit[] = {
    {"", ""},
    {"a;b\n", "{a|b}"},
    {"a;b\r\nc;d\r\n", "{a|b}{c|d}"},
    {"\n", "{}"},
    {"a\n\nb\n", "{a}{}{b}"},
    {"a;\n", "{a|}"},
    {";\n", "{|}"},
    {"a\nb;c;d\n", "{a}{b|c|d}"},
    {" a ;\tb\n", "{ a |\tb}"},
    {"\xEF\xBB\xBFlon_a;x\n", "{\xEF\xBB\xBFlon_a|x}"},
    {"\xC3\xA1\xFF;\x80\n", "{\xC3\xA1\xFF|\x80}"},
};

TEST_P(ReadCsv, SplitsRowsAndFields) {
  expectTables(GetParam(), kSplit);
}

constexpr Case kQuotes[] = {
    {"\"x;y\";z\n", "{x;y|z}"}, {"\"a\nb\";c\n", "{a\nb|c}"},
    {"\"a\"\"b\"\n", "{a\"b}"}, {"ab\"c;d\"e\n", "{abc;de}"},
    {"a\"\"b\n", "{ab}"},       {"\"a\" b;c\n", "{a b|c}"},
    {"\"\";\"\"\n", "{|}"},     {"\"a\"bcdef;ghi\njkl\n", "{abcdef|ghi}{jkl}"},
    {"\"\"\"\"\n", "{\"}"},
};

TEST_P(ReadCsv, QuotedStretchesHoldSeparatorsAndQuotes) {
  expectTables(GetParam(), kQuotes);
}

constexpr Case kCarriageReturns[] = {
    {"\"a\r\nb\"\n", "{a\nb}"},
    {"\rabc;d\re\n", "{abc|de}"},
    {"\"a\"\r\"b\"\n", "{a\"b}"},
    {"\r", ""},
    {"\r\n", "{}"},
    {"\r\r;\r", "{|}"},
};

TEST_P(ReadCsv, CarriageReturnsAreDroppedEverywhere) {
  expectTables(GetParam(), kCarriageReturns);
}

constexpr Case kLastLine[] = {
    {"a;b\nc;d", "{a|b}{c|d}"},
    {"a;b\rc;d\r", "{a|bc|d}"},
    {";", "{|}"},
    {"a;b\n\r", "{a|b}"},
    {"\"a\"", "{a}"},
    {"\"a\"\r", "{a}"},
    {"\"\"", "{}"},
    {"x\n\"a;b\"c", "{x}{a;bc}"},
};

TEST_P(ReadCsv, LastLineWithoutLineFeedIsKept) {
  expectTables(GetParam(), kLastLine);
}

struct SkipCase {
  std::string_view text;
  std::int32_t skipLines;
  std::string_view table;
};

constexpr SkipCase kSkipped[] = {
    {"h1\nh2\nx;y\n", 2, "{x|y}"},
    {"h1\nh2\nx;y\n", 0, "{h1}{h2}{x|y}"},
    {"h1\nh2\nx;y\n", -3, "{h1}{h2}{x|y}"},
    {"a\nb\n", 5, ""},
    {"a\nb", 5, "{b}"},
    {"h\r\nx\n", 1, "{x}"},
    {"a\rb\nc\n", 1, "{c}"},
    {"\"a\nb\";c\nd\"\n", 1, "{b;c\nd}"},
};

TEST_P(ReadCsv, SkippedLinesEndAtLineFeedsOnly) {
  for (const SkipCase& c : kSkipped) {
    SCOPED_TRACE(testing::Message() << c.skipLines << " of " << c.text);
    EXPECT_EQ(render(reference::readCsv(std::string(c.text), c.skipLines, GetParam())), c.table);
  }
}

TEST_P(ReadCsv, RowsAreUnequalInWidth) {
  const csv::Table table = reference::readCsv("a\nb;c;d\n;\n", 0, GetParam());
  ASSERT_EQ(table.size(), 3U);
  EXPECT_EQ(table[0].size(), 1U);
  EXPECT_EQ(table[1].size(), 3U);
  EXPECT_EQ(table[2].size(), 2U);
  EXPECT_EQ(table[1][2], "d");
  EXPECT_EQ(table[2][1], "");
}

TEST_P(ReadCsv, TableIsIndependentOfCallersText) {
  std::string text = "abc;d\n";
  const csv::Table table = reference::readCsv(text, 0, GetParam());
  text.assign(text.size(), 'z');
  EXPECT_EQ(render(table), "{abc|d}");
}

TEST_P(ReadCsv, ManyRowsKeepTheirFields) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += std::to_string(i) + ";\"q" + std::to_string(i) + "\"\r\n";
  const csv::Table table = reference::readCsv(text, 0, GetParam());
  ASSERT_EQ(table.size(), 5000U);
  for (const std::size_t r :
       {std::size_t{0}, std::size_t{1}, std::size_t{2718}, std::size_t{4999}}) {
    SCOPED_TRACE(r);
    ASSERT_EQ(table[r].size(), 2U);
    EXPECT_EQ(table[r][0], std::to_string(r));
    EXPECT_EQ(table[r][1], "q" + std::to_string(r));
  }
}

// The reader as its rules read, one byte at a time, rendered like render(); "!" and the
// message for a text that ends inside quotes. The reader itself skips over runs of plain bytes
// many at a time, which this one never does.
std::string renderByteByByte(std::string_view text) {
  enum { kOutside, kInside, kAfterQuote } state = kOutside;

  std::string rows;
  std::string row;
  std::size_t count = 0;
  bool pending = false;
  for (const char c : text) {
    if (c == '\r')
      continue;
    if (state == kAfterQuote) {
      state = c == '"' ? kInside : kOutside;
      if (c == '"') {
        row += c;
        continue;
      }
    }
    if (state == kInside) {
      if (c == '"')
        state = kAfterQuote;
      else
        row += c;
      continue;
    }
    pending = c != '\n';
    if (c == '"') {
      state = kInside;
    } else if (c == ';') {
      row += '|';
    } else if (c == '\n') {
      rows += '{' + row + '}';
      row.clear();
      ++count;
    } else {
      row += c;
    }
  }
  if (state == kInside)
    return "!Chyba vstupu na řádku " + std::to_string(count + 1) + ": neuzavřené uvozovky";
  if (pending)
    rows += '{' + row + '}';
  return rows;
}

// Random texts of quotes, separators, line ends and runs of plain bytes of every length, so
// that runs start and end at every place within the eight bytes the reader takes at once,
// with every count of bytes dropped before them; read whole and in pieces of random size.
TEST_P(ReadCsv, LongAndShortRunsAgreeWithByteByByteReading) {
  constexpr std::string_view kSpecial = ";;\"\"\n\r";
  std::mt19937 random(20240701);
  // A run length of 0 or less stands for one of the special bytes.
  std::uniform_int_distribution<int> runLength(-18, 19);
  std::uniform_int_distribution<std::size_t> special(0, kSpecial.size() - 1);
  std::uniform_int_distribution<int> pieces(0, 40);
  // The other splitters take fewer of the same texts: the fuzz target compares them with the
  // portable one at length, and the suite's time is short.
  const int rounds = GetParam() == csv::Splitter::kPortable ? 20000 : 4000;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (int i = pieces(random); i > 0; --i) {
      const int run = runLength(random);
      if (run <= 0) {
        text += kSpecial[special(random)];
        continue;
      }
      for (int k = 0; k < run; ++k)
        text += static_cast<char>('a' + k % 26);
    }
    SCOPED_TRACE(text);
    std::string table;
    try {
      table = render(reference::readCsv(text, 0, GetParam()));
    } catch (const failure::Exception& e) {
      table = "!" + e.message();
    }
    const std::string expected = renderByteByByte(text);
    ASSERT_EQ(table, expected);
    const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 24)(random);
    SCOPED_TRACE(piece);
    ASSERT_EQ(renderInPieces(GetParam(), text, piece), expected);
  }
}

struct Refusal {
  std::string_view text;
  std::int32_t skipLines;
  std::string_view message;
};

constexpr Refusal kUnclosed[] = {
    {"x;y\n\"z;w\nu;v\n", 0, "Chyba vstupu na řádku 2: neuzavřené uvozovky"},
    {"\"", 0, "Chyba vstupu na řádku 1: neuzavřené uvozovky"},
    {"a\"b\n\n", 0, "Chyba vstupu na řádku 1: neuzavřené uvozovky"},
    {"a\n\"b\"\"\n", 0, "Chyba vstupu na řádku 2: neuzavřené uvozovky"},
    {"a\n\"b\nc\"\n\"d\r", 0, "Chyba vstupu na řádku 3: neuzavřené uvozovky"},
    {"\"a\nb\";c\n", 1, "Chyba vstupu na řádku 1: neuzavřené uvozovky"},
    {"h\nh\nx\n\"", 2, "Chyba vstupu na řádku 2: neuzavřené uvozovky"},
};

TEST_P(ReadCsv, UnclosedQuoteNamesItsRow) {
  for (const Refusal& c : kUnclosed) {
    SCOPED_TRACE(c.text);
    const std::string kind = testing_support::expectFailure<failure::Exception>(
        [&] { reference::readCsv(std::string(c.text), c.skipLines, GetParam()); }, c.message,
        "csv");
    EXPECT_EQ(kind, "Exception");
    // A Reader skips nothing: its rows are counted from the start of the text.
    for (std::size_t piece = 1; c.skipLines == 0 && piece < c.text.size(); ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(renderInPieces(GetParam(), c.text, piece), "!" + std::string(c.message));
    }
  }
}

// A piece is read until it is full or the text ends, however little each read gives, and
// hands on the rows it ends; a row longer than a piece waits for the pieces that end it.
TEST_P(ReadCsv, PiecesAreFilledWhateverEachReadGives) {
  const std::string_view text = "a;b\ncd\nlonger row\nx";
  csv::Pieces pieces(6, GetParam());
  std::size_t at = 0;
  std::size_t reads = 0;
  const auto read = [&](std::span<char> room) {
    ++reads;
    const std::size_t bytes = std::min<std::size_t>(text.size() - at, 1);
    std::copy_n(text.data() + at, bytes, room.data());
    at += bytes;
    return bytes;
  };
  csv::Table table;
  std::vector<std::pair<std::string, std::size_t>> handed;
  while (pieces.next(table, read))
    handed.emplace_back(render(table), reads);
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"{a|b}", 6}, {"{cd}", 12}, {"{longer row}", 18}, {"{x}", 20}};
  EXPECT_EQ(handed, expected);
  EXPECT_FALSE(pieces.next(table, read));
  EXPECT_EQ(reads, std::size_t{20});
}

// Stretches that steer the reader, each put at every place around the end of the first block
// of sixty-four bytes the wide splitter takes, after plain bytes alone (nothing dropped yet)
// and after a dropped byte (every byte moved down); read whole and in pieces that end at and
// around the same places.
constexpr std::string_view kAtBlockEdges[] = {
    "\"",        "\"\"",           "\"a\"\"b\"", "\"\"\"\"",     "\r",       "\r\r\n",
    "\"x\r\"\"", "\"x\"\r\r\"y\"", "\";\n\"",    "a\"\"b",       ";\n",      "\"\r\n\"\n",
    "\n\"",      "\"\r",           "\"q\"\r",    "\"\"\r\r\"\"", "\r\"\r\"", "\"a;b\";c\n",
};

TEST_P(ReadCsv, BlockEdgesAgreeWithByteByByteReading) {
  constexpr std::size_t kPieces[] = {7, 63, 64, 65, 128};
  for (const std::string_view stretch : kAtBlockEdges) {
    for (const std::string_view lead : {"", "\r", ";"}) {
      for (std::size_t at = 56; at <= 72; ++at) {
        std::string text(lead);
        text.append(at - lead.size(), 'p');
        text += stretch;
        text.append(70, 't');
        text += "\"z\"\n";
        SCOPED_TRACE(testing::Message() << at << ": " << stretch);
        const std::string expected = renderByteByByte(text);
        std::string whole;
        try {
          whole = render(reference::readCsv(text, 0, GetParam()));
        } catch (const failure::Exception& e) {
          whole = "!" + e.message();
        }
        ASSERT_EQ(whole, expected);
        for (const std::size_t piece : kPieces) {
          SCOPED_TRACE(piece);
          ASSERT_EQ(renderInPieces(GetParam(), text, piece, 1000), expected);
        }
      }
    }
  }
}

// Fields far longer than a block or a piece, quoted and plain, with every kind of byte inside.
TEST_P(ReadCsv, LongFieldsKeepEveryByte) {
  std::string quoted;
  std::string plain;
  for (int i = 0; i < 3000; ++i) {
    quoted += "ab;\n\"c";
    plain += static_cast<char>('a' + i % 26);
  }
  std::string text = plain + ";\"";
  for (const char c : quoted) {
    text += c;
    if (c == '"')
      text += '"';
    if (c == 'c')
      text += '\r';
  }
  text += "\"\r\n" + plain + "\n";
  const std::string expected = "{" + plain + "|" + quoted + "}{" + plain + "}";
  EXPECT_EQ(render(reference::readCsv(text, 0, GetParam())), expected);
  for (const std::size_t piece : {std::size_t{100}, std::size_t{4096}, text.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(renderInPieces(GetParam(), text, piece, 777), expected);
  }
}

// Texts of many blocks in which most or all bytes end a field or a row, or are dropped: as
// many ends as bytes, so their room is outgrown again and again while a text is split, and
// blocks where nothing, or all but the separators, is kept.
TEST_P(ReadCsv, DenseEndsAgreeWithByteByByteReading) {
  constexpr std::string_view kPatterns[] = {
      ";",      "\n",         ";\n",       "\r\n", "\"\";", "\"\"\"\"\n",
      "a;\n\r", "\";\";\r\n", "x\"\"y;\n", "\r",   "\r\r;", "\"\n\";;\n",
  };
  for (const std::string_view pattern : kPatterns) {
    std::string text;
    while (text.size() < 3000)
      text += pattern;
    SCOPED_TRACE(pattern);
    const std::string expected = renderByteByByte(text);
    std::string whole;
    try {
      whole = render(reference::readCsv(text, 0, GetParam()));
    } catch (const failure::Exception& e) {
      whole = "!" + e.message();
    }
    ASSERT_EQ(whole, expected);
    for (const std::size_t piece : {std::size_t{64}, std::size_t{200}, std::size_t{1000}}) {
      SCOPED_TRACE(piece);
      ASSERT_EQ(renderInPieces(GetParam(), text, piece, 5000), expected);
    }
  }
}

// Random texts of several blocks, read whole and in pieces of random size up to a few blocks,
// each read giving a random part of what is asked.
TEST_P(ReadCsv, LongTextsAgreeWithByteByByteReading) {
  constexpr std::string_view kSpecial = ";\"\"\n\r";
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> runLength(-12, 40);
  std::uniform_int_distribution<std::size_t> special(0, kSpecial.size() - 1);
  std::uniform_int_distribution<int> parts(0, 60);
  std::uniform_int_distribution<std::size_t> pieceSize(1, 200);
  std::uniform_int_distribution<std::size_t> readSize(1, 300);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (int i = parts(random); i > 0; --i) {
      const int run = runLength(random);
      if (run <= 0)
        text += kSpecial[special(random)];
      for (int k = 0; k < run; ++k)
        text += static_cast<char>('a' + k % 26);
    }
    SCOPED_TRACE(text);
    const std::string expected = renderByteByByte(text);
    std::string whole;
    try {
      whole = render(reference::readCsv(text, 0, GetParam()));
    } catch (const failure::Exception& e) {
      whole = "!" + e.message();
    }
    ASSERT_EQ(whole, expected);
    const std::size_t piece = pieceSize(random);
    const std::size_t most = readSize(random);
    SCOPED_TRACE(testing::Message() << piece << " " << most);
    ASSERT_EQ(renderInPieces(GetParam(), text, piece, most), expected);
  }
}

// A row of more fields than the reader keeps keeps its first fields, its width and its bytes
// (its fields with a separator between every two):
// the fields past those kept take no room, whatever the row's shape (separators alone, one
// byte fields, a row that carriage returns alone never end).
constexpr Case kKeptTwo[] = {
    {"a;b;c;d\n", "{a|b/4/a;b;c;d}"},
    {"a;b;c\n", "{a|b/3/a;b;c}"},
    {"a;b\n", "{a|b/2/a;b}"},
    {"a\n;;;;\nx;y\n", "{a/1/a}{|/5/;;;;}{x|y/2/x;y}"},
    {";;;;;;", "{|/7/;;;;;;}"},
    {"0;0;0;V\r0;0;0;V\r", "{0|0/7/0;0;0;V0;0;0;V}"},
    {"\"a;b\";c;\"d\"\"\";e\n", "{a;b|c/4/a;b;c;d\";e}"},
    {"\"\n\";;;x\"\";;\r\n;;\n", "{\n|/6/\n;;;x;;}{|/3/;;}"},
};

TEST_P(ReadCsv, RowsWiderThanTheFieldsKeptKeepTheirWidth) {
  for (const Case& c : kKeptTwo) {
    SCOPED_TRACE(c.text);
    for (std::size_t piece = 1; piece <= c.text.size(); ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(renderInPieces(GetParam(), c.text, piece, 1000, 2), c.table);
    }
  }
}

// A text is split a stretch of 16 KiB at a time, the ends not kept left out after each: a row
// over several stretches, read in one piece, still keeps its first fields, width and bytes, and
// the row after it is whole.
TEST_P(ReadCsv, RowOverSeveralStretchesKeepsItsWidth) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i)
    bytes += "ab;";
  bytes += "c";
  const std::string text = bytes + "\r\nx;\"y\"\n";
  EXPECT_EQ(renderInPieces(GetParam(), text, text.size() + 1, text.size() + 1, 2),
            "{ab|ab/20001/" + bytes + "}{x|y/2/x;y}");
}

// Random texts dense in separators, over many blocks and pieces: read keeping a few fields,
// the rows are those of a reading that keeps every field, as far as they are kept.
TEST_P(ReadCsv, FieldsKeptAgreeWithEveryFieldKept) {
  constexpr std::string_view kSpecial = ";;;;;\"\n\r";
  std::mt19937 random(20261219);
  std::uniform_int_distribution<int> runLength(-20, 3);
  std::uniform_int_distribution<std::size_t> special(0, kSpecial.size() - 1);
  std::uniform_int_distribution<int> parts(0, 400);
  std::uniform_int_distribution<std::size_t> pieceSize(1, 200);
  std::uniform_int_distribution<std::size_t> keptCount(1, 4);
  for (int round = 0; round < 600; ++round) {
    std::string text;
    for (int i = parts(random); i > 0; --i) {
      const int run = runLength(random);
      if (run <= 0)
        text += kSpecial[special(random)];
      for (int k = 0; k < run; ++k)
        text += static_cast<char>('a' + k % 26);
    }
    const std::size_t kept = keptCount(random);
    const std::size_t piece = pieceSize(random);
    SCOPED_TRACE(testing::Message() << text << " keeping " << kept << " in pieces of " << piece);
    std::string expected;
    try {
      expected = render(reference::readCsv(text, 0, GetParam()), kept);
    } catch (const failure::Exception& e) {
      expected = "!" + e.message();
    }
    ASSERT_EQ(renderInPieces(GetParam(), text, text.size() + 1, text.size() + 1, kept), expected);
    ASSERT_EQ(renderInPieces(GetParam(), text, piece, 300, kept), expected);
  }
}

} // namespace
