#include "kml/kml.h"

namespace kml {

std::string genKml(std::span<const Spoj>) {
  return {};
}

} // namespace kml
