// SPDX-License-Identifier: MIT
// The run's encoding of encoder.h: KML text written as it comes, or deflated into the segments
// of a KMZ archive.

#include "driver/encoder.h"

#include "failure/failure.h"

namespace trasomap {

Encoder::Encoder(const Write& write, const Overwrite& overwrite, Encoding encoding,
                 std::uint64_t limit)
    : write_(write), overwrite_(overwrite) {
  if (encoding != Encoding::kKmz)
    return;
  if (!overwrite_)
    throw failure::AssertError("Assertion failure: an archive that cannot be overwritten",
                               failure::kSource);
  archive_.emplace(limit);
  deflater_.emplace();
}

void Encoder::begin() {
  if (archive_)
    write_(archive_->begin());
}

void Encoder::put(std::string_view bytes) {
  if (deflater_)
    deflater_->put(bytes);
  else
    write_(bytes);
}

void Encoder::cut(kml::Writer& writer) {
  if (!archive_)
    return;
  writer.flush();
  add(deflater_->finish());
}

void Encoder::add(const kmz::Segment& segment) {
  write_(archive_->add(segment));
}

void Encoder::end() {
  if (!archive_)
    return;
  write_(archive_->end());
  overwrite_(0, archive_->header());
}

} // namespace trasomap
