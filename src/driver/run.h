// SPDX-License-Identifier: MIT
// The run: the input read, converted and written as the document in one pass, with the tuning
// of its threads. Used by the command line, the run's own files (its reading and encoding), the
// tests of the run and the fuzz targets.

#pragma once

#include "csv/csv.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace trasomap {

// The run's tuning: the defaults are the program's; tests, fuzz targets and the benchmark pick
// others (down to pieces of a byte) to drive every path on small tables.
struct Tuning {
  // Input bytes read and split at a time, then converted, formatted (and deflated) by one
  // worker: a quarter of a MiB. Every piece in flight holds its buffers (its rows, records and
  // about a MB of document), so smaller pieces keep the run small and quick to start (the
  // benchmark compares sizes); two workers still share a few MB of input evenly. A KMZ
  // archive's deflate segments end where the pieces do.
  std::size_t piece = std::size_t{1} << 18;
  // Inputs from this size on (and those whose size is unknown) are read on a thread of their
  // own while workers do their pieces: below it threads cost more than they save.
  std::size_t threadedInput = std::size_t{4} << 20;
  // Threads that do pieces.
  std::size_t workers = 2;
  // Threads the run may create; creating one more fails as the system fails when it has no
  // more (std::system_error, EAGAIN). Only tests lower it.
  std::size_t threads = std::numeric_limits<std::size_t>::max();
  // The first size or offset that a KMZ archive's four-byte fields cannot hold: one at or above
  // it gives the archive the ZIP64 form (kmz::kZip64Limit). Only tests lower it, to reach that
  // form with small tables.
  std::uint64_t archiveLimit = 0xFFFFFFFF;
  // The most that one system call sends of a document gathered for a device, FIFO or given
  // descriptor (output::kSendStep). The sweeps lower it, so that a small document takes many
  // calls.
  std::size_t sendStep = std::size_t{1} << 20;
  // How the input is split into rows and fields: the fastest way the processor has, unless
  // tests pick one.
  csv::Splitter splitter = csv::Splitter::kAuto;
};

// How the document goes out: as KML text, or as a KMZ archive holding it as `doc.kml`.
enum class Encoding { kKml, kKmz };

// The encoding the output `name` asks for: KMZ for a name ending in ".kmz", in any case.
Encoding encodingFor(std::string_view name) noexcept;

// Where the document goes: bytes in order, in parts of any size, on the calling thread alone.
using Write = std::function<void(std::string_view)>;

// Bytes put over some that the Write was given, `offset` bytes after the document's first, on
// the same thread: a KMZ archive's local header, once its CRC and sizes are known.
using Overwrite = std::function<void(std::uint64_t offset, std::string_view bytes)>;

// The document of the table read from `fd` (named `name` in failures), encoded as `encoding`
// asks, handed to `write` while the rows convert. A failure of `write` ends the writing, not
// the conversion, so the failure thrown is the first of: a failure to read the input (FileException
// "<name>: <system error text>") or a quote left open, the header rows' and the first bad
// row's failure (as tabulka::RowConversion reports them), a table of fewer than two rows, and only
// then what `write` or `overwrite` threw. A KMZ archive, which needs `overwrite` (AssertError
// without it), is whole only once `overwrite` has put its local header in place; its bytes depend
// on the input and `tuning.piece` alone, not on the threads.
void convertTable(const std::string& name, int fd, const Write& write, const Tuning& tuning = {},
                  Encoding encoding = Encoding::kKml, const Overwrite& overwrite = {});

// The conversion run: input file to output file.
void runConversion(const std::string& inputName, const std::string& outputName);

// The same, tuned.
void runConversion(const std::string& inputName, const std::string& outputName,
                   const Tuning& tuning);

} // namespace trasomap
