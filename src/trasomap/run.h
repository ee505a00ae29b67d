#pragma once

#include "kml/kml.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace trasomap {

// The link records of a table, in its order: runs of records in chunks of memory that are
// reserved whole, so that no record moves once it is there.
class Spoje {
public:
  // The runs, in table order; they live as long as this object.
  const std::vector<std::span<const kml::Spoj>>& runs() const noexcept { return runs_; }

  // Appends a run, which lies in a chunk that this object keeps (or will keep).
  void append(std::span<const kml::Spoj> run) { runs_.push_back(run); }

  // Keeps `chunk` as long as this object; its records do not move.
  void keep(std::vector<kml::Spoj> chunk) { chunks_.push_back(std::move(chunk)); }

private:
  std::vector<std::vector<kml::Spoj>> chunks_;
  std::vector<std::span<const kml::Spoj>> runs_;
};

// The link records of the input file `name`: the file is read in pieces on one thread while
// its rows are converted on two others. Throws FileException "<name>: <system error text>" or
// the reader's failure when the file cannot be read to its end, before any failure of the
// conversion (fromCsvToSpoje's failures, the first bad row's among them).
Spoje readSpoje(const std::string& name);

// The same for the input open at `fd`, named `name` in failures.
Spoje readSpoje(const std::string& name, int fd);

// The conversion run: input file to output file.
void runConversion(const std::string& inputName, const std::string& outputName);

} // namespace trasomap
