// SPDX-License-Identifier: MIT
// Spoje, the container of a table's link records, which never move once read. Used by the run
// (trasomap/run.h) and, through it, by the command line and the tests of the run.

#pragma once

#include "kml/kml.h"

#include <span>
#include <utility>
#include <vector>

namespace tabulka {

// The link records of a table, in its order: runs of records in chunks of memory that are
// reserved whole, so that no record moves once it is there.
class Spoje {
public:
  // The runs, in table order; they live as long as this object.
  const std::vector<std::span<const kml::Spoj>>& runs() const noexcept { return runs_; }

  // Appends a run, which lies in a chunk that this object keeps (or will keep).
  void append(std::span<const kml::Spoj> run) { runs_.push_back(run); }

  // Keeps `chunk` as long as this object; its records do not move. Taken from the caller only
  // once there is room for it: when that fails, the caller still holds the records that runs
  // may point into.
  void keep(std::vector<kml::Spoj>&& chunk) { chunks_.push_back(std::move(chunk)); }

private:
  std::vector<std::vector<kml::Spoj>> chunks_;
  std::vector<std::span<const kml::Spoj>> runs_;
};

} // namespace tabulka
