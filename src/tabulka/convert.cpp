// SPDX-License-Identifier: MIT
// The conversion of convert.h: a table's layout recognised from its header rows (the layouts
// are the table of layouts.h), and the rows converted into records.

#include "tabulka/convert.h"

#include "failure/failure.h"
#include "tabulka/layouts.h"
#include "tabulka/number.h"
#include "tabulka/unicode.h"
#include "utf8/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tabulka {

using failure::at;
using failure::kSource;

// Header rows in front of the data rows, in every layout.
static constexpr std::size_t kHeaderRows = 2;

// Whether the header rows of `table`, of two cells at least each, are those of `header`. The
// named cell is read, and normalised, only once the width and the second row fit.
template <class Rows> static bool fits(const Rows& table, const Header& header) {
  const auto& names = at(table, 0);
  if (header.width != 0 && names.size() != header.width)
    return false;
  if (header.sideA && at(at(table, 1), 0) != *header.sideA)
    return false;
  std::string_view cell = at(names, header.column);
  if (header.byteOrderMark && cell.starts_with(kBom))
    cell.remove_prefix(kBom.size());
  return header.normalised ? toNfkc(cell) == header.name : cell == header.name;
}

// The layout of `table` (the header rows kept as strings), or the refusal of a table of none of
// the layouts: "neznámý obsah CSV souboru", unknown content of the CSV file.
template <class Rows> static const Layout& recognise(const Rows& table) {
  if (table.size() >= 2 && at(table, 0).size() >= 2 && at(table, 1).size() >= 2)
    for (const Layout& layout : kLayouts)
      if (fits(table, layout.header))
        return layout;
  throw failure::Exception("neznámý obsah CSV souboru", kSource);
}

// The layout that users know as `number`; AssertError for a number of none.
static const Layout& layoutNamed(int number) {
  for (const Layout& layout : kLayouts)
    if (layout.number == number)
      return layout;
  throw failure::AssertError("Assertion failure", kSource);
}

// A column's number as its conversion gives it, from its text, which may be read on up to
// `end`.
template <Conversion kConversion> static float number(std::string_view text, const char* end) {
  if constexpr (kConversion == Conversion::kDms)
    return dmsToFloat(text);
  else if constexpr (kConversion == Conversion::kGigahertz)
    return static_cast<float>(toFloatInRow(text, end) * 1000.0L);
  else
    return static_cast<float>(toFloatInRow(text, end));
}

// The polarisation is the one table text that reaches the document unchanged, so it must be
// text that XML can hold: well-formed UTF-8 without the control characters (tab and line feed
// aside) and the two non-characters U+FFFE and U+FFFF that XML 1.0 forbids. Anything else
// would make a document that Google Earth refuses as a whole. The refusal reads "nepovolený
// řídicí znak": a control character not allowed.
[[gnu::noinline]] static void checkXmlText(std::string_view text) {
  if (!utf8::isValid(text))
    throw failure::UnicodeException(kInvalidUtf8, kSource);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool control = byte < 0x20U && byte != '\t' && byte != '\n';
    const bool nonCharacter =
        text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF";
    if (control || nonCharacter)
      throw failure::Exception("nepovolený řídicí znak", kSource);
  }
}

// Whether every byte of `text` is printable ASCII, which XML holds as it is: the usual
// polarisation, which then needs no closer look.
static bool isPrintableAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) - 0x20U >= 0x60U)
      return false;
  return true;
}

// Makes `to`, a string of the length of `text`, that text. A string refilled with a text of its
// own length, as a record's label and polarisation mostly are from one row to the next, takes a
// few moves: the bytes are copied as two words that overlap, rather than through the string's
// general assignment. Returns false, and leaves `to` as it is, for a string of another length
// or a text longer than sixteen bytes.
[[gnu::always_inline]] static inline bool refill(std::string& to, std::string_view text) {
  const std::size_t size = text.size();
  if (to.size() != size || size - 1 >= 16)
    return false;
  char* const out = to.data();
  const char* const in = text.data();
  if (size >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + size - 4, in + size - 4, 4);
  } else {
    out[0] = in[0];
    out[size / 2] = in[size / 2];
    out[size - 1] = in[size - 1];
  }
  return true;
}

// The polarisation of a layout with a column for it, from its text, into `to`.
[[gnu::always_inline]] static inline void polarization(std::string& to, std::string_view text) {
  if (!isPrintableAscii(text))
    checkXmlText(text);
  if (!refill(to, text))
    to = text;
}

namespace {

// The labels of consecutive rows, "#" and the row count as "#%lld" writes it: each one the text
// of the one before with its count's last digits counted up, as a run of rows takes them.
class Labels {
public:
  // Before the row after `count` rows.
  explicit Labels(std::int64_t count) {
    text_[0] = '#';
    size_ = static_cast<std::size_t>(
        std::to_chars(text_.data() + 1, text_.data() + text_.size(), count).ptr - text_.data());
  }

  // Whether next() gives whole labels up to the row after `count` rows, as in every table of
  // fewer than a hundred billion rows.
  static constexpr bool wholeUpTo(std::int64_t count) noexcept { return count < 100000000000; }

  // Makes `label` the next row's label. A label longer than kShort gets its length, with NUL
  // bytes for the digits after those, unless refilled whole; finish() writes them.
  void next(std::string& label) {
    step();
    if (refill(label, {text_.data(), size_}))
      return;
    // The first kShort bytes are copied, a length known here that takes no call to copy and
    // that a string holds without an allocation, and then cut to the label's length.
    label.assign(text_.data(), kShort);
    label.resize(size_);
  }

  // Writes the digits that next() left out of the labels of `spoje`, the records of the rows
  // after `before` rows. Apart from the loop over the rows, so that none of them pays for it.
  [[gnu::noinline]] static void finish(std::span<spoj::Spoj> spoje, std::int64_t before) noexcept {
    Labels labels(before);
    for (spoj::Spoj& spoj : spoje) {
      labels.step();
      if (labels.size_ > kShort)
        std::copy(labels.text_.data() + kShort, labels.text_.data() + labels.size_,
                  spoj.label.data() + kShort);
    }
  }

private:
  // The bytes that next() copies: "#" and eleven digits, the longest label that it gives whole.
  static constexpr std::size_t kShort = 12;

  // Counts up by one.
  void step() noexcept {
    std::size_t digit = size_;
    while (--digit > 0 && text_[digit] == '9')
      text_[digit] = '0';
    if (digit > 0) {
      ++text_[digit];
    } else {
      // All nines: one more digit, a one in front of the zeros.
      text_[1] = '1';
      text_[size_++] = '0';
    }
  }

  // "#", then up to nineteen digits of a count of int64_t.
  std::array<char, 20> text_{};
  std::size_t size_ = 0;
};

} // namespace

// The record's fields from a row of the layout kLayouts[kIndex], whose conversions and columns
// are constants here: its fourteen numbers in the order of Number, then its polarisation.
// `read(n)` gives the text of the column of number n (kNumbers: the polarisation's): checked
// where the row may be too short, so that the first column missing fails with RangeError after
// the columns before it were converted. A text so read may be read on up to `end`.
template <std::size_t kIndex, class Read>
static void fill(spoj::Spoj& spoj, Read read, const char* end) {
  constexpr const Layout& kLayout = kLayouts[kIndex];
  constexpr Conversion kPosition =
      kLayout.positions == Positions::kDms ? Conversion::kDms : Conversion::kNumber;
  constexpr Conversion kFrequency =
      kLayout.frequencies == Frequencies::kGigahertz ? Conversion::kGigahertz : Conversion::kNumber;
  constexpr Conversion kPlain = Conversion::kNumber;
  spoj.a.lon = number<kPosition>(read(kLonA), end);
  spoj.b.lon = number<kPosition>(read(kLonB), end);
  spoj.a.lat = number<kPosition>(read(kLatA), end);
  spoj.b.lat = number<kPosition>(read(kLatB), end);
  spoj.heightA = number<kPlain>(read(kHeightA), end);
  spoj.heightB = number<kPlain>(read(kHeightB), end);
  spoj.gainA = number<kPlain>(read(kGainA), end);
  spoj.gainB = number<kPlain>(read(kGainB), end);
  spoj.freqA = number<kFrequency>(read(kFreqA), end);
  spoj.freqB = number<kFrequency>(read(kFreqB), end);
  spoj.bandwidthA = number<kPlain>(read(kBandwidthA), end);
  spoj.bandwidthB = number<kPlain>(read(kBandwidthB), end);
  spoj.gainNoteA = number<kPlain>(read(kGainNoteA), end);
  spoj.gainNoteB = number<kPlain>(read(kGainNoteB), end);
  if constexpr (kLayout.columns.back().conversion == Conversion::kUnknown)
    spoj.polarization = "neznámá";
  else
    polarization(spoj.polarization, read(kNumbers));
}

// What the header's recognition and every layout read: the reader keeps these fields' ends.
static_assert(kCellsRead == std::max(kHeaderCells, [] {
                std::size_t width = 0;
                for (const Layout& layout : kLayouts)
                  width = std::max(width, widthOf(layout.columns));
                return width;
              }()));

// The record's fields from `row` in the layout kLayouts[kIndex].
template <std::size_t kIndex> static void fill(spoj::Spoj& spoj, const csv::Row& row) {
  // The row's fields lie one after the other: each may be read on to the end of the last.
  const std::size_t width = row.size();
  const std::string_view bytes = row.bytes();
  const char* const end = bytes.data() + bytes.size();
  // A row as wide as the layout needs has every column: none of its reads can fail.
  constexpr std::size_t kWidth = widthOf(kLayouts[kIndex].columns);
  if (width >= kWidth) {
    fill<kIndex>(
        spoj, [&row](std::size_t n) { return row[kLayouts[kIndex].columns[n].index]; }, end);
    return;
  }
  fill<kIndex>(
      spoj,
      [&row](std::size_t n) {
        // The one read of a column in a short row: it fails here with RangeError.
        return at(row, kLayouts[kIndex].columns[n].index);
      },
      end);
}

// Makes `spoje` the records of the rows from `first` to before `end` of `rows`, which follow
// `before` data rows; `headerRows` header rows come before the data rows. The records that
// `spoje` holds are filled again where they are, and only those it lacks are made: every field
// is written, and the strings keep their buffers. When a row fails, `spoje` keeps the records
// of the rows before it, and the failure gets the row's place in the table in front of its
// message.
template <std::size_t kIndex>
static void convertRows(const csv::Table& rows, std::size_t first, std::size_t end,
                        std::int64_t headerRows, std::int64_t before,
                        std::vector<spoj::Spoj>& spoje) {
  if (first >= end) {
    spoje.clear();
    return;
  }
  // The last row read is there, so every row before it is.
  at(rows, end - 1);
  spoje.resize(end - first);
  const bool whole = Labels::wholeUpTo(before + static_cast<std::int64_t>(end - first));
  // Keeps the records of the first `done` rows, their labels whole.
  const auto keep = [&spoje, before, whole](std::size_t done) {
    spoje.resize(done);
    if (!whole)
      Labels::finish(spoje, before);
  };
  std::int64_t count = before;
  Labels labels(count);
  for (std::size_t r = first; r < end; ++r) {
    ++count;
    spoj::Spoj& spoj = spoje[r - first];
    try {
      labels.next(spoj.label);
      fill<kIndex>(spoj, rows[r]);
    } catch (failure::Exception& e) {
      keep(r - first);
      e.prependMessage(failure::rowPrefix(static_cast<std::uint64_t>(headerRows) +
                                          static_cast<std::uint64_t>(count)));
      throw;
    } catch (...) {
      keep(r - first);
      throw;
    }
  }
  keep(end - first);
}

using ConvertRows = void (*)(const csv::Table&, std::size_t, std::size_t, std::int64_t,
                             std::int64_t, std::vector<spoj::Spoj>&);

template <std::size_t... kIndex>
constexpr std::array<ConvertRows, sizeof...(kIndex)> convertersOf(std::index_sequence<kIndex...>) {
  return {&convertRows<kIndex>...};
}

// convertRows of each entry of kLayouts, in their order.
constexpr std::array<ConvertRows, std::size(kLayouts)> kConverters =
    convertersOf(std::make_index_sequence<std::size(kLayouts)>());

// convertRows of the layout that users know as `number`; AssertError for a number of none.
static ConvertRows convertRowsFor(int number) {
  const Layout& layout = layoutNamed(number);
  return at(kConverters, static_cast<std::size_t>(&layout - std::begin(kLayouts)));
}

std::size_t RowConversion::takeHeader(const csv::Table& rows) {
  std::size_t first = 0;
  if (layout_ != 0)
    return first;
  for (; header_.size() < kHeaderRows && first < rows.size(); ++first) {
    const csv::Row row = rows[first];
    // Kept only once whole: a header row cut short by a lack of memory is never looked at.
    HeaderRow names{.width = row.size(), .cells = {}};
    const std::size_t kept = std::min(row.size(), kHeaderCells);
    names.cells.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i)
      names.cells.emplace_back(row[i]);
    header_.push_back(std::move(names));
  }
  if (header_.size() == kHeaderRows) {
    layout_ = recognise(header_).number;
    header_ = {};
  }
  return first;
}

void RowConversion::convert(const csv::Table& rows, std::size_t first, std::size_t end,
                            std::int64_t before, std::vector<spoj::Spoj>& spoje) const {
  convertRowsFor(layout_)(rows, first, end, static_cast<std::int64_t>(kHeaderRows), before, spoje);
}

void RowConversion::finish() const {
  if (layout_ == 0)
    recognise(header_);
}

} // namespace tabulka
