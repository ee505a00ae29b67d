// SPDX-License-Identifier: MIT
// The test seam of Output: the steps of its work at which a test may act as another process
// could, and the fallbacks a test may force. Included only by the output tests and the files of
// src/output.

#pragma once

#include <functional>

namespace output {

// Moments inside an Output's work at which a test may act as another process could.
enum class OutputStep {
  Opened,     // the output has been looked at and the temporary file exists
  Committing, // the document is whole and has its temporary name; the rename comes next
  Exchanged,  // the document and the old file have changed names; the check comes next
  Renamed,    // the document is at the output's name; held stop signals take effect next
  Sent,       // a step of a spooled document's send is done; held signals are looked at next
};

// What a test may do inside an Output: act at each step, or take the way a system without
// O_TMPFILE or without RENAME_EXCHANGE leaves.
struct OutputSeam {
  std::function<void(OutputStep)> pause; // called at each OutputStep
  bool namedTemporary = false;           // write into a named temporary file, as without O_TMPFILE
  bool withoutExchange = false;          // check, then rename, as where the exchange is refused
};

} // namespace output
