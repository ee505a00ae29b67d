/*
 * Refuses every CSV text with one and the same exception, and turns any table into no records.
 */
#include "trasomap/convert.h"

#include "trasomap/checked.h"

namespace trasomap {

std::int16_t hdrs = 32767;

std::vector<kml::Spoj> fromCsvToSpoje(std::string) {
  throw failure::Exception("neznámý obsah CSV souboru", kSource);
}

std::vector<kml::Spoj> toSpoje(int, const csv::Table&, std::size_t) {
  return {};
}

} // namespace trasomap
