// SPDX-License-Identifier: MIT
// Micro-benchmarks of the conversion's stages: the reader, the number conversions and the
// document writer. Google Benchmark's usual flags apply, e.g. --benchmark_filter=ToFloat.

#include "csv/csv.h"
#include "failure/failure.h"
#include "kml/kml.h"
#include "kml/placemark_seam.h"
#include "reference/fixed_text.h"
#include "reference/reference.h"
#include "spoj/spoj.h"
#include "table_text.h"
#include "tabulka/convert.h"
#include "tabulka/number.h"
#include "tabulka/number_seam.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A function that cannot convert its sample would end the whole run with an uncaught
// failure; its benchmark is skipped with the failure's message instead.
template <class Work> bool worksOnce(benchmark::State& state, Work work) {
  try {
    work();
    return true;
  } catch (const failure::Throwable& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

// The reader in one piece (the reference's readCsv): the text copied into a new table's room,
// then split.
void readTable(benchmark::State& state, bench::Layout layout) {
  const std::string text = bench::tableText(layout, 0, 100'000);
  for (auto _ : state) {
    csv::Table table = reference::readCsv(text);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The reader as the run uses it: the text in 1 MiB pieces (csv::Pieces) into a table that is
// reused, as the run reuses its buffers (the copy into place stands in for the reading of a
// file).
void readInPieces(benchmark::State& state, bench::Layout layout) {
  const std::string text = bench::tableText(layout, 0, 100'000);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  csv::Table table;
  for (auto _ : state) {
    csv::Pieces pieces(kPiece);
    std::size_t at = 0;
    const auto read = [&](std::span<char> room) {
      const std::size_t bytes = std::min(room.size(), text.size() - at);
      std::copy_n(text.data() + at, bytes, room.data());
      at += bytes;
      return bytes;
    };
    std::size_t rows = 0;
    while (pieces.next(table, read))
      rows += table.size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The row conversion of a whole table in one call, after its two header rows.
void convertRows(benchmark::State& state, bench::Layout layout) {
  const csv::Table table = reference::readCsv(bench::tableText(layout, 0, 100'000));
  tabulka::RowConversion conversion;
  const auto convert = [&] {
    std::vector<spoj::Spoj> spoje;
    conversion.convert(table, 2, table.size(), 0, spoje);
    return spoje;
  };
  if (!worksOnce(state, [&] { return conversion.takeHeader(table); }) || !worksOnce(state, convert))
    return;
  for (auto _ : state) {
    std::vector<spoj::Spoj> spoje = convert();
    benchmark::DoNotOptimize(spoje);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.size() - 2));
}

void convertNumber(benchmark::State& state, std::string_view text) {
  if (!worksOnce(state, [text] { return tabulka::toFloat(text); }))
    return;
  for (auto _ : state) {
    long double value = tabulka::toFloat(text);
    benchmark::DoNotOptimize(value);
  }
}

void convertPosition(benchmark::State& state, std::string_view text) {
  if (!worksOnce(state, [text] { return tabulka::dmsToFloat(text); }))
    return;
  for (auto _ : state) {
    float value = tabulka::dmsToFloat(text);
    benchmark::DoNotOptimize(value);
  }
}

// Links of the example table examples/spoje.csv, in the record's units.
struct Sample {
  float lonA, lonB, latA, latB, heightA, heightB, gainA, gainB, freqA, freqB, bandwidthA,
      bandwidthB, gainNoteA, gainNoteB;
  std::string_view polarization;
};

constexpr Sample kSamples[] = {
    {14.4378f, 14.5912f, 50.0755f, 50.1297f, 32, 18.5f, 38.6f, 37.4f, 10501, 10851, 7, 7, -2.5f, 0,
     "V"},
    {16.6068f, 16.6781f, 49.1951f, 49.2274f, 45, 27, 40.2f, 40.2f, 17780, 19340, 55, 55, 0, 0, "H"},
    {18.2625f, 18.1503f, 49.8209f, 49.7752f, 60, 38, 43.5f, 41.9f, 23016, 24024, 28, 28, 1.5f, -1,
     "V"},
    {15.0543f, 15.1294f, 50.7663f, 50.7301f, 25, 30, 38, 38, 12950.5f, 13216.5f, 14, 14, -0.4f, 0,
     "H"},
    {13.3776f, 13.4523f, 49.7384f, 49.7011f, 41.5f, 22, 44.1f, 44.1f, 38360, 37100, 56, 56, 2.5f, 3,
     "V"},
    {17.2509f, 17.3125f, 49.5938f, 49.6217f, 36, 36, 37, 36.5f, 7428, 7589, 28, 28, 0, -2, "H&V"},
    {15.8328f, 15.7744f, 50.2104f, 50.1879f, 28, 19, 45.3f, 45.3f, 80125, 70125, 250, 250, 0, 0,
     "V"},
    {14.4747f, 14.3912f, 48.9745f, 49.0412f, 52, 47, 39.8f, 41.2f, 18025, 19035, 27.5f, 27.5f,
     -1.5f, -1.5f, "H"},
};

// `count` records cycling through the samples, labelled "#1", "#2", ... as the converter does.
std::vector<spoj::Spoj> sampleRecords(std::size_t count) {
  std::vector<spoj::Spoj> spoje;
  spoje.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Sample& s = kSamples[i % std::size(kSamples)];
    std::string label = std::to_string(i + 1);
    label.insert(label.begin(), '#');
    spoje.push_back({.a = {s.lonA, s.latA},
                     .b = {s.lonB, s.latB},
                     .heightA = s.heightA,
                     .heightB = s.heightB,
                     .gainA = s.gainA,
                     .gainB = s.gainB,
                     .gainNoteA = s.gainNoteA,
                     .gainNoteB = s.gainNoteB,
                     .freqA = s.freqA,
                     .freqB = s.freqB,
                     .bandwidthA = s.bandwidthA,
                     .bandwidthB = s.bandwidthB,
                     .polarization = std::string(s.polarization),
                     .label = std::move(label)});
  }
  return spoje;
}

using Whole = reference::TextSink;

// The placemark of one record as an element tree, the reference's way: its texts, numbers
// formatted, and its elements.
void writePlacemark(benchmark::State& state) {
  const std::vector<spoj::Spoj> spoje = sampleRecords(1);
  for (auto _ : state) {
    xml::Element placemark = reference::placemark(spoje.front());
    benchmark::DoNotOptimize(placemark);
  }
}

// One placemark of each sample, written one after another into a buffer by `put`: the usual
// numbers' way, which the samples all take where the processor has it, or the plain way.
void writePlacemarks(benchmark::State& state, char* (*put)(char*, const spoj::Spoj&)) {
  const std::vector<spoj::Spoj> spoje = sampleRecords(std::size(kSamples));
  std::vector<char> buffer(spoje.size() * 4096);
  for (auto _ : state) {
    char* at = buffer.data();
    for (const spoj::Spoj& spoj : spoje) {
      at = put(at, spoj);
      if (at == nullptr) {
        state.SkipWithError("a sample does not take the usual numbers' way");
        return;
      }
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(spoje.size()));
}

// The placemarks of a generated table's records, each written into a buffer as Writer::put
// writes it (`usual`: the usual numbers' way where a record takes it, else the plain way) or
// all the plain way: the records vary as a table's do, which the samples above do not.
void writeTablePlacemarks(benchmark::State& state, bench::Layout layout, bool usual) {
  const csv::Table table = reference::readCsv(bench::tableText(layout, 0, 100'000));
  tabulka::RowConversion conversion;
  std::vector<spoj::Spoj> spoje;
  if (!worksOnce(state, [&] { return conversion.takeHeader(table); }) || !worksOnce(state, [&] {
        conversion.convert(table, 2, table.size(), 0, spoje);
        return spoje.size();
      }))
    return;
  constexpr std::size_t kRoom = 1 << 20;
  std::vector<char> buffer(kRoom + 64 * 1024);
  for (auto _ : state) {
    char* at = buffer.data();
    for (const spoj::Spoj& spoj : spoje) {
      char* const end = usual ? kml::putUsualPlacemark(at, spoj) : nullptr;
      at = end != nullptr ? end : kml::putPlacemarkPlainly(at, spoj);
      if (at > buffer.data() + kRoom)
        at = buffer.data();
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(spoje.size()));
}

// Takes each chunk and leaves it to be filled again, as a sink that writes it would.
class Discard : public kml::Sink {
public:
  void take(kml::Chunk& chunk) override { chunk.size = 0; }
};

// The placemarks of a generated table's records by the program's Writer, into chunks that are
// dropped: the writer alone, on records that vary as a table's do.
void writeTableDocument(benchmark::State& state, bench::Layout layout) {
  const csv::Table table = reference::readCsv(bench::tableText(layout, 0, 100'000));
  tabulka::RowConversion conversion;
  std::vector<spoj::Spoj> spoje;
  if (!worksOnce(state, [&] { return conversion.takeHeader(table); }) || !worksOnce(state, [&] {
        conversion.convert(table, 2, table.size(), 0, spoje);
        return spoje.size();
      }))
    return;
  Discard sink;
  kml::Writer writer(sink);
  for (auto _ : state) {
    writer.put(spoje);
    writer.flush();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(spoje.size()));
}

// The whole document of the records by the program's Writer, collected in one string.
void writeDocument(benchmark::State& state) {
  const std::vector<spoj::Spoj> spoje = sampleRecords(10'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Whole whole;
    whole.text.reserve(512 + 480 * spoje.size());
    kml::Writer writer(whole);
    writer.begin();
    writer.put(spoje);
    writer.end();
    bytes = whole.text.size();
    benchmark::DoNotOptimize(whole.text);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(spoje.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void registerNumberWriting();

void registerAll() {
  benchmark::RegisterBenchmark("ReadCsv/1407/100000", readTable, bench::Layout::k1407)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ReadCsv/1399/100000", readTable, bench::Layout::k1399)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ReadInPieces/1407/100000", readInPieces, bench::Layout::k1407)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ReadInPieces/1399/100000", readInPieces, bench::Layout::k1399)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ConvertRows/1407/100000", convertRows, bench::Layout::k1407)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ConvertRows/1399/100000", convertRows, bench::Layout::k1399)
      ->Unit(benchmark::kMillisecond);
  constexpr std::pair<const char*, std::string_view> kNumbers[] = {
      {"ToFloat/point", "50.0755"},      {"ToFloat/comma", "14,4378"},
      {"ToFloat/spaced", " -1 234,5 "},  {"ToFloat/exponent", "1,5e3"},
      {"ToFloat/fullwidth", "１２，５"}, {"ToFloat/nobreakspace", "1\u00a0234,5"},
  };
  for (const auto& [name, text] : kNumbers)
    benchmark::RegisterBenchmark(name, convertNumber, text);
  constexpr std::pair<const char*, std::string_view> kPositions[] = {
      {"DmsToFloat/plain", "49 12 30"},
      {"DmsToFloat/hemispheres", "N 49 12 30.5 E"},
  };
  for (const auto& [name, text] : kPositions)
    benchmark::RegisterBenchmark(name, convertPosition, text);
  benchmark::RegisterBenchmark("Placemark/tree", writePlacemark);
  benchmark::RegisterBenchmark("Placemark/plain", writePlacemarks, kml::putPlacemarkPlainly);
  if (kml::usualWayAvailable())
    benchmark::RegisterBenchmark("Placemark/usual", writePlacemarks, kml::putUsualPlacemark);
  for (const bool usual : {false, true})
    benchmark::RegisterBenchmark(usual ? "Placemarks/1407/100000/usual"
                                       : "Placemarks/1407/100000/plain",
                                 writeTablePlacemarks, bench::Layout::k1407, usual)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Document/1407/100000", writeTableDocument, bench::Layout::k1407)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Document/1399/100000", writeTableDocument, bench::Layout::k1399)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Document/10000", writeDocument)->Unit(benchmark::kMillisecond);
  registerNumberWriting();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The document's numbers: "%.0f", "%+.0f" and "%.4f" of the values the records hold, each
// beside C's snprintf on the same values, so that the ratio of the two shows.

namespace {

// What a kind of number looks like in the records: `count` values drawn with a fixed seed.
enum class Quantity { kCoordinate, kHeight, kFrequency, kBandEdge, kGain, kGainNote };

std::vector<double> realisticValues(const Quantity quantity) {
  std::mt19937 random(20261218);
  std::vector<double> values;
  for (int i = 0; i < 1024; ++i) {
    const auto uniform = [&random](float low, float high) {
      return std::uniform_real_distribution<float>(low, high)(random);
    };
    const auto halves = [&random](int low, int high) {
      return static_cast<float>(std::uniform_int_distribution<int>(2 * low, 2 * high)(random)) / 2;
    };
    switch (quantity) {
    case Quantity::kCoordinate: // decimal degrees of Czechia, a float each
      values.push_back(uniform(12.0F, 19.0F));
      values.push_back(uniform(48.5F, 51.1F));
      break;
    case Quantity::kHeight: // metres above ground, whole or halves
      values.push_back(halves(2, 300));
      break;
    case Quantity::kFrequency: // MHz, whole or halves
      values.push_back(halves(5900, 86000));
      break;
    case Quantity::kBandEdge: // a frequency less half a bandwidth, kept in double
      values.push_back(double{halves(5900, 86000)} - double{halves(3, 250)} / 2);
      break;
    case Quantity::kGain: // dBi, one decimal
      values.push_back(static_cast<float>(halves(28, 46)) + 0.1F);
      break;
    case Quantity::kGainNote: // the signed note beside a gain
      values.push_back(halves(-3, 3));
      break;
    }
  }
  return values;
}

using Append = void (*)(std::string&, double);

void writeNumbers(benchmark::State& state, const Quantity quantity, const Append append) {
  const std::vector<double> values = realisticValues(quantity);
  std::string out;
  out.reserve(values.size() * 20);
  for (auto _ : state) {
    out.clear();
    for (const double x : values)
      append(out, x);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

template <const char* format> void appendPrinted(std::string& out, const double x) {
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, format, x);
  out.append(buffer, static_cast<std::size_t>(length));
}

constexpr char kFixed0[] = "%.0f";
constexpr char kSignedFixed0[] = "%+.0f";
constexpr char kFixed4[] = "%.4f";

void registerNumberWriting() {
  struct Case {
    const char* name;
    Quantity quantity;
    Append ours;
    Append printed;
  };

  const Case cases[] = {
      {"Fixed4/coordinate", Quantity::kCoordinate, fixed_text::appendFixed4,
       appendPrinted<kFixed4>},
      {"Fixed0/height", Quantity::kHeight, fixed_text::appendFixed0, appendPrinted<kFixed0>},
      {"Fixed0/MHz", Quantity::kFrequency, fixed_text::appendFixed0, appendPrinted<kFixed0>},
      {"Fixed0/bandEdge", Quantity::kBandEdge, fixed_text::appendFixed0, appendPrinted<kFixed0>},
      {"Fixed0/gain", Quantity::kGain, fixed_text::appendFixed0, appendPrinted<kFixed0>},
      {"SignedFixed0/gainNote", Quantity::kGainNote, fixed_text::appendSignedFixed0,
       appendPrinted<kSignedFixed0>},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark((std::string(c.name) + "/ours").c_str(), writeNumbers, c.quantity,
                                 c.ours);
    benchmark::RegisterBenchmark((std::string(c.name) + "/snprintf").c_str(), writeNumbers,
                                 c.quantity, c.printed);
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// ---- The splitter: each way of splitting on rows of the bench tables --------------------------
// The rows of 20,000 links split in the run's pieces of a quarter of a MiB, with each way this
// processor has, in bytes per second (--benchmark_filter=Splitter).

namespace {

void splitInPieces(benchmark::State& state, bench::Layout layout, csv::Splitter splitter) {
  if (!csv::available(splitter)) {
    state.SkipWithError("this processor lacks the splitter's instructions");
    return;
  }
  const std::string text = bench::tableText(layout, 0, 20'000);
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  csv::Table table;
  std::size_t rows = 0;
  for (auto _ : state) {
    csv::Pieces pieces(kPiece, splitter);
    std::size_t at = 0;
    const auto read = [&](std::span<char> room) {
      const std::size_t bytes = std::min(room.size(), text.size() - at);
      std::copy_n(text.data() + at, bytes, room.data());
      at += bytes;
      return bytes;
    };
    rows = 0;
    while (pieces.next(table, read))
      rows += table.size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["rows"] = static_cast<double>(rows);
}

const bool kSplittersRegistered = [] {
  constexpr std::pair<const char*, csv::Splitter> kSplitters[] = {
      {"Portable", csv::Splitter::kPortable},
      {"Avx2", csv::Splitter::kAvx2},
  };
  constexpr std::pair<const char*, bench::Layout> kLayouts[] = {
      {"1407", bench::Layout::k1407},
      {"1399", bench::Layout::k1399},
  };
  for (const auto& [layoutName, layout] : kLayouts)
    for (const auto& [name, splitter] : kSplitters)
      benchmark::RegisterBenchmark(
          (std::string("Splitter/") + name + "/" + layoutName + "/20000").c_str(), splitInPieces,
          layout, splitter)
          ->Unit(benchmark::kMicrosecond);
  return true;
}();

} // namespace

// ---- End of the splitter's section ------------------------------------------------------------

// ---- Numbers: toFloat and dmsToFloat on the tables' usual cells, each beside its general way
// (the normalisation, preparation and full reader for toFloat, the regular-expression search
// for dmsToFloat), whose time over the same cells the counter "general/fast" gives as a
// multiple of the fast way's.

namespace numbers {

// The cells of a typical row of each layout, as the tables write them.
constexpr std::string_view kDecimalCells[] = {
    "13.4426", "13,3403", "50.8406", "50,9163", "69",  "51",     "30",   "42.8",    "12846",
    "13112",   "28",      "56",      "-0,5",    "2.5", "12,846", "30,1", "71095.5", "-1,5"};
// Coordinates of six and seven decimals, as many exports write them: nine to eleven bytes.
constexpr std::string_view kCoordinateCells[] = {"13.340375", "50,9163154", "49.5882412",
                                                 "-17,0686661", "16.4845038"};
constexpr std::string_view kPositionCells[] = {"E 13 26 33", "13 20 25.1", "50 50 26.2",
                                               "N 49 35 17.5"};

// Runs `convert` over `cells` in the timed loop, then `general` over them as often, and sets
// the counter of their times.
template <class Fast, class General>
void compare(benchmark::State& state, std::span<const std::string_view> cells, Fast convert,
             General general) {
  if (!worksOnce(state, [&] {
        for (const std::string_view cell : cells)
          convert(cell);
      }))
    return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point fastStart = Clock::now();
  for (auto _ : state)
    for (const std::string_view cell : cells)
      benchmark::DoNotOptimize(convert(cell));
  const Clock::duration fast = Clock::now() - fastStart;
  const Clock::time_point generalStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
    for (const std::string_view cell : cells)
      benchmark::DoNotOptimize(general(cell));
  const Clock::duration slow = Clock::now() - generalStart;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cells.size()));
  state.counters["general/fast"] =
      std::chrono::duration<double>(slow).count() / std::chrono::duration<double>(fast).count();
}

const bool kRegistered = [] {
  const auto toFloat = [](std::string_view text) { return tabulka::toFloat(text); };
  const auto exact = [](std::string_view text) { return tabulka::seam::exactToFloat(text); };
  const auto dms = [](std::string_view text) { return tabulka::dmsToFloat(text); };
  const auto search = [](std::string_view text) { return tabulka::seam::dmsToFloatBySearch(text); };
  benchmark::RegisterBenchmark("Numbers/ToFloat/usual cells", [=](benchmark::State& state) {
    compare(state, kDecimalCells, toFloat, exact);
  });
  for (const std::string_view cell : kDecimalCells) {
    const std::string name = "Numbers/ToFloat/" + std::string(cell);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      compare(state, std::span(&cell, 1), toFloat, exact);
    });
  }
  // The coordinates one after the other in a row, as the splitter leaves a row's fields, with
  // more of the row behind them: toFloatInRow's way on this processor, then the words' way
  // forced, each beside the general way.
  static const std::string row = [] {
    std::string text;
    for (const std::string_view cell : kCoordinateCells)
      text += cell;
    return text + "69;51;30;42.8;12846";
  }();
  static const std::vector<std::string_view> coordinates = [] {
    std::vector<std::string_view> cells;
    std::size_t at = 0;
    for (const std::string_view cell : kCoordinateCells) {
      cells.push_back(std::string_view(row).substr(at, cell.size()));
      at += cell.size();
    }
    return cells;
  }();
  const char* const rowEnd = row.data() + row.size();
  for (const tabulka::seam::InRowWay way :
       {tabulka::seam::InRowWay::kVector, tabulka::seam::InRowWay::kWords}) {
    if (!tabulka::seam::available(way))
      continue;
    const bool vector = way == tabulka::seam::InRowWay::kVector;
    const auto inRow = [rowEnd, way](std::string_view text) {
      return tabulka::seam::fastToFloatInRow(text, rowEnd, way).value_or(0.0L);
    };
    benchmark::RegisterBenchmark(
        vector ? "Numbers/ToFloatInRow/coordinates/vector"
               : "Numbers/ToFloatInRow/coordinates/words",
        [=](benchmark::State& state) { compare(state, coordinates, inRow, exact); });
  }
  benchmark::RegisterBenchmark("Numbers/DmsToFloat/usual cells", [=](benchmark::State& state) {
    compare(state, kPositionCells, dms, search);
  });
  for (const std::string_view cell : kPositionCells) {
    const std::string name = "Numbers/DmsToFloat/" + std::string(cell);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      compare(state, std::span(&cell, 1), dms, search);
    });
  }
  return true;
}();

} // namespace numbers

// ---- End of Numbers.
