// SPDX-License-Identifier: MIT
// The run's encoding of the document, KML text or a KMZ archive, on the thread that writes the
// output. Used by run.cpp.

#pragma once

#include "driver/run.h"
#include "kml/kml.h"
#include "kmz/kmz.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace trasomap {

// What the calling thread writes, in the encoding chosen once: KML text goes out as it comes;
// a KMZ archive's document goes through this thread's deflater into segments, which end after
// the document's start, after each piece and after its end, so that the same input gives the
// same archive whatever threads formatted its pieces. The archive's local header goes over the
// room kept for it at the very end, once the document's CRC and sizes are known.
// Every call throws what `write` and `overwrite` throw, and std::bad_alloc.
class Encoder {
public:
  // An archive takes the ZIP64 form once a size or offset reaches `limit` (Tuning::archiveLimit).
  // Throws AssertError for an archive without `overwrite`.
  Encoder(const Write& write, const Overwrite& overwrite, Encoding encoding, std::uint64_t limit);

  bool archive() const noexcept { return archive_.has_value(); }

  // Before the document.
  void begin();

  // The next bytes of the document, formatted on this thread.
  void put(std::string_view bytes);

  // Ends a segment of the archive after what `writer` formatted on this thread so far.
  void cut(kml::Writer& writer);

  // A piece's segment, deflated by a worker.
  void add(const kmz::Segment& segment);

  // After the document: an archive's end, then its local header at its first byte.
  void end();

private:
  const Write& write_;
  const Overwrite& overwrite_;
  std::optional<kmz::Archive> archive_;
  std::optional<kmz::Deflater> deflater_;
};

} // namespace trasomap
