// SPDX-License-Identifier: MIT
// What an Output holds between its opening and its commit. Used by output.cpp, which opens it,
// and commit.cpp, which commits it.

#pragma once

#include "descriptor/descriptor.h"
#include "output/output.h"
#include "output/resolve.h"
#include "output/seam.h"
#include "output/signals.h"
#include "output/spool.h"
#include "output/temporary.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <variant>

namespace output {

// A regular file replaced, or a new one made, by a rename in its directory.
//
// Members are destroyed in reverse order, and that order is the clean-up: the document's
// descriptor closes, then a temporary name still standing is removed (it checks that the name
// still leads to the document), while the signals are still held, and only then are they
// released.
struct Replacement {
  descriptor::Descriptor directory; // O_PATH
  std::string base;
  descriptor::Descriptor replaced; // O_PATH; not open when the output did not exist

  struct stat old {}; // the replaced file as it was looked at

  HeldSignals signals;
  StopHandlers handlers;      // while a temporary name may stand
  descriptor::Descriptor pin; // O_PATH to an unnamed document's file, named by it at the commit

  struct stat document {}; // the document's file

  TemporaryName temporary;
  descriptor::Descriptor file; // the document is written here
  bool unnamed = false;        // an O_TMPFILE file: no name before the commit
};

struct Output::State {
  std::string name;
  OutputSeam seam;
  // A given descriptor is sent the document at its own offset and with its own O_APPEND, so
  // that what the shell wrote before stays and what it writes after follows it.
  std::variant<GivenDescriptor, Direct, Replacement> mode;
  Spool spool; // of a given descriptor or a Direct output
  std::size_t sendStep = kSendStep;
  std::uint64_t written = 0; // the document's bytes so far
  bool committed = false;

  void step(OutputStep at) const {
    if (seam.pause)
      seam.pause(at);
  }

  // Opening (output.cpp).
  void open();
  void openReplacement(DirectoryEntry entry);
  int createUnnamed(Replacement& replacement, mode_t permissions);
  void createNamed(Replacement& replacement, mode_t permissions, int unnamedError);

  // The commit of a replacement (commit.cpp).
  void stopIfSignalled(Replacement& replacement);
  void checkEntry(const Replacement& replacement) const;
  void nameTemporary(Replacement& replacement);
  void exchange(Replacement& replacement);
  void placeNew(Replacement& replacement);
  void commitReplacement(Replacement& replacement);
};

} // namespace output
