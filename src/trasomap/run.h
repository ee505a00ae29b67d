// SPDX-License-Identifier: MIT
// The run: the input read into link records and the document written, with the tuning of its
// threads. Used by the command line, the tests of the run and the fuzz targets.

#pragma once

#include "tabulka/spoje.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace trasomap {

// The run's tuning: the defaults are the program's; tests, fuzz targets and the benchmark pick
// others (down to pieces of a byte and runs of one link) to drive every path on small tables.
struct Tuning {
  // Input bytes read and split at a time, and converted by one worker: half a MiB, so that
  // two workers share even a few MB evenly and the buffers stay small.
  std::size_t piece = std::size_t{1} << 19;
  // Inputs from this size on (and those whose size is unknown) are read on a thread of their
  // own while workers convert their pieces: below it threads cost more than they save.
  std::size_t threadedInput = std::size_t{4} << 20;
  // Documents of this many links on are formatted by workers while this thread writes.
  std::size_t threadedLinks = 20000;
  // Links a worker formats at a time: about a chunk of placemarks of typical data.
  std::size_t run = 2048;
  // Threads that convert pieces, and that format runs.
  std::size_t workers = 2;
  // Threads the run may create; creating one more fails as the system fails when it has no
  // more (std::system_error, EAGAIN). Only tests lower it.
  std::size_t threads = std::numeric_limits<std::size_t>::max();
  // The largest size or offset a KMZ archive's four-byte fields hold before ZIP64 records take
  // over (kmz::kZip64Limit). Only tests lower it, to reach those records with small tables.
  std::uint64_t archiveLimit = 0xFFFFFFFF;
};

// How the document goes out: as KML text, or as a KMZ archive holding it as `doc.kml`.
enum class Encoding { kKml, kKmz };

// The encoding the output `name` asks for: KMZ for a name ending in ".kmz", in any case.
Encoding encodingFor(std::string_view name) noexcept;

// The link records of the input file `name`, read in pieces and converted as tuned. Throws
// FileException "<name>: <system error text>" or the reader's failure (a quote left open) when
// the file cannot be read to its end, before any failure of the conversion (fromCsvToSpoje's
// failures, the first bad row's among them).
tabulka::Spoje readSpoje(const std::string& name, const Tuning& tuning = {});

// The same for the input open at `fd`, named `name` in failures.
tabulka::Spoje readSpoje(const std::string& name, int fd, const Tuning& tuning = {});

// The KML document of `spoje`, encoded as `encoding` asks, handed to `write` in order, in parts
// of any size, on this thread alone. Throws what `write` throws, after stopping the workers.
// A KMZ archive's bytes depend on the document and `tuning.run` alone, not on the threads.
void writeDocument(const tabulka::Spoje& spoje, const std::function<void(std::string_view)>& write,
                   const Tuning& tuning = {}, Encoding encoding = Encoding::kKml);

// The conversion run: input file to output file.
void runConversion(const std::string& inputName, const std::string& outputName);

// The same, tuned.
void runConversion(const std::string& inputName, const std::string& outputName,
                   const Tuning& tuning);

} // namespace trasomap
