/*
 * Both conversions throw failure::Exception whatever the text holds, so callers never get a number
 * back.
 */
#include "trasomap/number.h"

#include "failure/failure.h"
#include "trasomap/checked.h"

namespace trasomap {

long double toFloat(std::string_view) {
  throw failure::Exception("not built yet", kSource);
}

float dmsToFloat(std::string_view) {
  throw failure::Exception("not built yet", kSource);
}

} // namespace trasomap
