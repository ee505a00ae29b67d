// SPDX-License-Identifier: MIT
// The generated tables of table_text.h: link k gives the same row in every table.

#include "table_text.h"

#include <array>
#include <charconv>
#include <string_view>

namespace bench {
namespace {

constexpr std::string_view kHeader1407 =
    "lon_a;lon_b;lat_a;lat_b;h_a;h_b;gain_a;gain_b;freq_a;freq_b;bw_a;bw_b;gnote_a;gnote_b;pol\r\n"
    "[°];[°];[°];[°];[m];[m];[dBi];[dBi];[MHz];[MHz];[MHz];[MHz];[dB];[dB];\r\n";

constexpr std::string_view kHeader1399 =
    "Číslo;Stanoviště A;Zeměpisná délka stanoviště [o min vteř];Zeměpisná délka B [o min vteř];"
    "Zeměpisná šířka stanoviště [o min vteř];Zeměpisná šířka B [o min vteř];Nadm. výška A [m];"
    "Nadm. výška B [m];Výška antény A [m];Výška antény B [m];Typ antény A;Typ antény B;"
    "Zisk A [dBi];Zisk B [dBi];Kmitočet A [GHz];Kmitočet B [GHz];Šířka pásma A [MHz];"
    "Šířka pásma B [MHz];Modulace A;Modulace B;Pozn. zisk A;Pozn. zisk B;Poznámka\r\n"
    "A;;;;;;;;;;;;;;;;;;;;;;\r\n";

// Bytes a data row takes at most, nearly: enough to build a table without reallocation.
constexpr std::size_t kRowBytes1407 = 144;
constexpr std::size_t kRowBytes1399 = 256;

constexpr std::uint64_t kSeed = 0x7472'6173'6f6d'6170;
constexpr std::uint64_t kGamma = 0x9e37'79b9'7f4a'7c15;

// The output function of splitmix64: a bijection that spreads every input bit over the word.
constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
  z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
  return z ^ (z >> 31);
}

// splitmix64: tiny, fast and plenty random for test data.
class Random {
public:
  explicit Random(std::uint64_t state) : state_(state) {}

  std::uint64_t next() { return mix(state_ += kGamma); }

  // Uniform in [0, n), n > 0.
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
  }

  // Uniform in [low, high].
  std::int32_t between(std::int32_t low, std::int32_t high) {
    return low + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(high - low + 1)));
  }

  bool oneIn(std::uint32_t n) { return below(n) == 0; }

  template <class T, std::size_t N> const T& pick(const T (&items)[N]) {
    return items[below(static_cast<std::uint32_t>(N))];
  }

private:
  std::uint64_t state_;
};

// A frequency band: the range of the lower frequency and the duplex spacing, in MHz.
struct Band {
  std::int32_t low;
  std::int32_t high;
  std::int32_t duplex;
};

constexpr Band kBands[] = {
    // low   high  duplex    band
    {5930, 6170, 252},    //  6 GHz
    {7250, 7550, 161},    //  7 GHz
    {7725, 7975, 311},    //  8 GHz
    {10500, 10530, 350},  // 10 GHz
    {10700, 11190, 490},  // 11 GHz
    {12750, 12980, 266},  // 13 GHz
    {14500, 15000, 420},  // 15 GHz
    {17700, 18690, 1010}, // 18 GHz
    {22000, 22600, 1008}, // 23 GHz
    {24500, 25450, 1008}, // 26 GHz
    {31800, 32500, 812},  // 32 GHz
    {37000, 38200, 1260}, // 38 GHz
    {40500, 41900, 1500}, // 42 GHz
    {71000, 76000, 10000} // 80 GHz
};

constexpr std::int32_t kBandwidths[] = {7, 14, 28, 40, 50, 56, 112};

constexpr std::string_view kStations[] = {"Praha - Žižkov",
                                          "Brno - Kohoutovice",
                                          "Ostrava - Hošťálkovice",
                                          "Liberec - Ještěd",
                                          "Plzeň - Radyně",
                                          "Přerov",
                                          "Sokolov",
                                          "Zlín - Tlustá hora",
                                          "Pardubice - Krásné",
                                          "Jihlava - Javořice",
                                          "České Budějovice - Kleť",
                                          "Hradec Králové - Kukleny",
                                          "Ústí nad Labem - Buková hora"};

// Names with a semicolon, written quoted.
constexpr std::string_view kQuotedStations[] = {"\"Brno; Hády\"", "\"Praha; Petřín\"",
                                                "\"Ostrava; Hladnov\"", "\"Jeseník; Praděd\""};

constexpr std::string_view kAntennas[] = {"VHLP2-18", "VHLP1-23", "VHLP3-11", "SHPX2-13",
                                          "HPX4-6W"};

constexpr std::string_view kModulations[] = {"128QAM", "256QAM", "QPSK", "1024QAM", "64QAM"};

// The values of one link, as integers of the units named, so that no rounding of binary
// fractions decides the digits written.
struct Link {
  std::int32_t lonA;       // 1e-4 degree
  std::int32_t lonB;       // 1e-4 degree
  std::int32_t latA;       // 1e-4 degree
  std::int32_t latB;       // 1e-4 degree
  std::int32_t heightA;    // half metres
  std::int32_t heightB;    // half metres
  std::int32_t gainA;      // tenths of dBi
  std::int32_t gainB;      // tenths of dBi
  std::int32_t freqA;      // half MHz
  std::int32_t freqB;      // half MHz
  std::int32_t bandwidthA; // MHz
  std::int32_t bandwidthB; // MHz
  std::int32_t gainNoteA;  // half dB
  std::int32_t gainNoteB;  // half dB
  std::string_view polarization;
};

std::int32_t clamp(std::int32_t value, std::int32_t low, std::int32_t high) {
  return value < low ? low : value > high ? high : value;
}

Link makeLink(Random& random) {
  Link link{};
  // The Czech Republic, roughly; site B a few kilometres from site A.
  link.lonA = random.between(121000, 188000);
  link.latA = random.between(486000, 510000);
  link.lonB = clamp(link.lonA + random.between(-1500, 1500), 121000, 188000);
  link.latB = clamp(link.latA + random.between(-1000, 1000), 486000, 510000);
  link.heightA = 2 * random.between(10, 80) + (random.oneIn(5) ? 1 : 0);
  link.heightB = 2 * random.between(10, 80) + (random.oneIn(5) ? 1 : 0);
  link.gainA = 10 * random.between(30, 46) + (random.oneIn(2) ? random.between(1, 9) : 0);
  link.gainB = 10 * random.between(30, 46) + (random.oneIn(2) ? random.between(1, 9) : 0);
  const Band& band = random.pick(kBands);
  const std::int32_t lower = 2 * random.between(band.low, band.high) + (random.oneIn(4) ? 1 : 0);
  const std::int32_t upper = lower + 2 * band.duplex;
  const bool lowerFirst = !random.oneIn(4);
  link.freqA = lowerFirst ? lower : upper;
  link.freqB = lowerFirst ? upper : lower;
  link.bandwidthA = random.pick(kBandwidths);
  link.bandwidthB = random.oneIn(8) ? random.pick(kBandwidths) : link.bandwidthA;
  link.gainNoteA = random.between(-6, 6);
  link.gainNoteB = random.between(-6, 6);
  link.polarization = random.oneIn(10) ? "H&V" : random.oneIn(2) ? "V" : "H";
  return link;
}

void appendInteger(std::string& out, std::int64_t value) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), result.ptr);
}

// `value` with at least `width` digits, zeros in front.
void appendPadded(std::string& out, std::int64_t value, int width) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const auto length = static_cast<int>(result.ptr - digits.data());
  if (length < width)
    out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits.data(), result.ptr);
}

// Writes the fields of one row, separated by semicolons; the notation of each number (decimal
// comma or point, quoted or not) is picked at random.
class RowWriter {
public:
  RowWriter(std::string& out, Random& random) : out_(out), random_(random) {}

  // A field written as given, quotes included.
  void text(std::string_view field) {
    separate();
    out_ += field;
  }

  // A field in double quotes; `field` holds none.
  void quoted(std::string_view field) {
    separate();
    out_ += '"';
    out_ += field;
    out_ += '"';
  }

  void integer(std::int64_t value) {
    separate();
    appendInteger(out_, value);
  }

  // `scaled` / 10^`decimals`; trailing zeros of the fraction dropped unless `allDigits`.
  void number(std::int64_t scaled, int decimals, bool allDigits = false) {
    separate();
    const bool inQuotes = random_.oneIn(10);
    if (inQuotes)
      out_ += '"';
    appendDecimal(scaled, decimals, random_.oneIn(2) ? ',' : '.', allDigits);
    if (inQuotes)
      out_ += '"';
  }

  // `e4` (1e-4 degree) as degrees, minutes and seconds: "49 12 30", "014 26 16",
  // "N 49 12 30.5"; `hemisphere` is the letter sometimes put in front.
  void dms(std::int32_t e4, char hemisphere, bool threeDigitDegrees) {
    separate();
    const std::int64_t tenthsOfSecond = (std::int64_t{e4} * 36 + 5) / 10;
    if (random_.oneIn(4)) {
      out_ += hemisphere;
      out_ += ' ';
    }
    appendPadded(out_, tenthsOfSecond / 36000, threeDigitDegrees ? 3 : 2);
    out_ += ' ';
    appendPadded(out_, tenthsOfSecond / 600 % 60, 2);
    out_ += ' ';
    appendPadded(out_, tenthsOfSecond % 600 / 10, 2);
    if (random_.oneIn(3)) {
      out_ += '.';
      appendInteger(out_, tenthsOfSecond % 10);
    }
  }

  void end() {
    out_ += "\r\n";
    first_ = true;
  }

private:
  void separate() {
    if (!first_)
      out_ += ';';
    first_ = false;
  }

  void appendDecimal(std::int64_t scaled, int decimals, char separator, bool allDigits) {
    if (scaled < 0) {
      out_ += '-';
      scaled = -scaled;
    }
    std::int64_t unit = 1;
    for (int i = 0; i < decimals; ++i)
      unit *= 10;
    appendInteger(out_, scaled / unit);
    std::int64_t fraction = scaled % unit;
    int digits = decimals;
    while (!allDigits && digits > 0 && fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    if (digits == 0)
      return;
    out_ += separator;
    appendPadded(out_, fraction, digits);
  }

  std::string& out_;
  Random& random_;
  bool first_ = true;
};

// A coordinate of 1e-4 degree with five to seven decimals, all written: the digits beyond the
// fourth come from the link's random numbers.
void fineCoordinate(RowWriter& row, Random& random, std::int32_t e4) {
  const int decimals = random.between(5, 7);
  std::int64_t scaled = e4;
  for (int i = 4; i < decimals; ++i)
    scaled = 10 * scaled + random.between(0, 9);
  row.number(scaled, decimals, true);
}

void writeRow1407(RowWriter& row, Random& random, const Link& link, bool fine) {
  if (fine) {
    fineCoordinate(row, random, link.lonA);
    fineCoordinate(row, random, link.lonB);
    fineCoordinate(row, random, link.latA);
    fineCoordinate(row, random, link.latB);
  } else {
    row.number(link.lonA, 4, true);
    row.number(link.lonB, 4, true);
    row.number(link.latA, 4, true);
    row.number(link.latB, 4, true);
  }
  row.number(5 * link.heightA, 1);
  row.number(5 * link.heightB, 1);
  row.number(link.gainA, 1);
  row.number(link.gainB, 1);
  row.number(5 * link.freqA, 1);
  row.number(5 * link.freqB, 1);
  row.number(link.bandwidthA, 0);
  row.number(link.bandwidthB, 0);
  row.number(5 * link.gainNoteA, 1);
  row.number(5 * link.gainNoteB, 1);
  if (random.oneIn(10))
    row.quoted(link.polarization);
  else
    row.text(link.polarization);
  row.end();
}

void writeRow1399(RowWriter& row, Random& random, const Link& link, std::uint64_t number) {
  row.integer(static_cast<std::int64_t>(number));
  row.text(random.oneIn(8) ? random.pick(kQuotedStations) : random.pick(kStations));
  row.dms(link.lonA, 'E', random.oneIn(3));
  row.dms(link.lonB, 'E', random.oneIn(3));
  row.dms(link.latA, 'N', false);
  row.dms(link.latB, 'N', false);
  row.integer(random.between(200, 1100));
  row.integer(random.between(200, 1100));
  row.number(5 * link.heightA, 1);
  row.number(5 * link.heightB, 1);
  const std::string_view antenna = random.pick(kAntennas);
  row.text(antenna);
  row.text(antenna);
  row.number(link.gainA, 1);
  row.number(link.gainB, 1);
  // Half MHz are twentieths of a GHz: 1e-4 GHz times 5.
  row.number(5 * link.freqA, 4);
  row.number(5 * link.freqB, 4);
  row.number(link.bandwidthA, 0);
  row.number(link.bandwidthB, 0);
  const std::string_view modulation = random.pick(kModulations);
  row.text(modulation);
  row.text(modulation);
  row.number(5 * link.gainNoteA, 1);
  row.number(5 * link.gainNoteB, 1);
  row.text(random.oneIn(20) ? "\"pozn.; \"\"servis\"\"\"" : "");
  row.end();
}

} // namespace

std::string tableText(Layout layout, std::uint64_t first, std::uint64_t count) {
  const bool is1407 = layout != Layout::k1399;
  const std::string_view header = is1407 ? kHeader1407 : kHeader1399;
  std::string out;
  out.reserve(header.size() + count * (is1407 ? kRowBytes1407 : kRowBytes1399));
  out += header;
  for (std::uint64_t link = first; link < first + count; ++link) {
    Random random(mix(kSeed + link));
    RowWriter row(out, random);
    const Link values = makeLink(random);
    if (is1407)
      writeRow1407(row, random, values, layout == Layout::k1407Fine);
    else
      writeRow1399(row, random, values, link + 1);
  }
  return out;
}

} // namespace bench
