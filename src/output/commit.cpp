// SPDX-License-Identifier: MIT
// The commit of output.h: a replacement renamed or exchanged into place with every signal but
// SIGKILL held for its few calls, and checked against a swap by another process; the spool of a
// device, FIFO or given descriptor sent.

#include "descriptor/descriptor.h"
#include "failure/failure.h"
#include "output/files.h"
#include "output/metadata.h"
#include "output/output.h"
#include "output/state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace output {

using descriptor::Descriptor;
using failure::failFile;

// Ends the process by a held stop signal, after the temporary file is gone.
void Output::State::stopIfSignalled(Replacement& replacement) {
  if (replacement.signals.pending() == 0)
    return;
  replacement.temporary.remove();
  replacement.signals.release();
  // Reached only when a handler of the program's own took the signal.
  failFile(name, EINTR, kSource);
}

// The output's entry must still be the object looked at, or still missing.
void Output::State::checkEntry(const Replacement& replacement) const {
  struct stat entry {};

  const bool present = ::fstatat(replacement.directory.get(), replacement.base.c_str(), &entry,
                                 AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT)
    failFile(name, errno, kSource);
  if (!replacement.replaced.valid()) {
    if (present)
      failFile(name, EAGAIN, kSource);
    return;
  }
  if (!present || !sameObject(entry, replacement.old))
    failFile(name, EAGAIN, kSource);
}

// An unnamed file gets a temporary name beside the output, for the exchange.
void Output::State::nameTemporary(Replacement& replacement) {
  const int directory = replacement.directory.get();
  const int pin = replacement.pin.get();
  std::string temporary = takeFreeName(
      [&](const std::string& candidate) { return linkObject(pin, directory, candidate); });
  if (temporary.empty())
    failFile(name, errno, kSource);
  replacement.temporary.set(directory, std::move(temporary), replacement.document);
}

// Swaps the document in for the old file, and checks that what went in is the document and what
// came out is the file that was meant to be replaced: another process may have swapped either
// name meanwhile. If not, everything is swapped back as it was. The status tells what the
// output holds: where a step after the exchange fails and the exchange cannot be undone, the
// document stands and the run has succeeded.
void Output::State::exchange(Replacement& replacement) {
  const int directory = replacement.directory.get();
  const std::string temporary = replacement.temporary.name();
  const char* const base = replacement.base.c_str();
  const auto swap = [&] {
    return ::renameat2(directory, temporary.c_str(), directory, base, RENAME_EXCHANGE) == 0;
  };
  if (!seam.withoutExchange && swap()) {
    step(OutputStep::Exchanged);
    if (!holds(directory, replacement.base, replacement.document) ||
        !holds(directory, temporary, replacement.old)) {
      if (swap() || !holds(directory, replacement.base, replacement.document))
        failFile(name, EAGAIN, kSource);
      // What came out is not the old file, and it cannot go back: it is not ours to remove.
      replacement.temporary.handOver();
      return;
    }
    // The old file's remaining name; another hard link keeps it, as with a rename.
    if (::unlinkat(directory, temporary.c_str(), 0) == 0) {
      replacement.temporary.handOver();
      return;
    }
    // The old file goes back rather than stay under a temporary name; the document then takes
    // that name, and is removed with it.
    const int error = errno;
    if (swap())
      failFile(name, error, kSource);
    // Neither removed nor put back: the document stands, the old file keeps the temporary name.
    replacement.temporary.handOver();
    return;
  }
  if (!seam.withoutExchange && errno != EINVAL)
    failFile(name, errno, kSource);
  // A file system without the exchange: checked, then renamed over; this window remains.
  checkEntry(replacement);
  if (::renameat(directory, temporary.c_str(), directory, base) != 0)
    failFile(name, errno, kSource);
  replacement.temporary.handOver();
}

// The document takes a name that nothing has: linked there at once when it has none yet, else
// renamed without replacing, and checked as the exchange is.
void Output::State::placeNew(Replacement& replacement) {
  const int directory = replacement.directory.get();
  const char* const base = replacement.base.c_str();
  if (replacement.unnamed) {
    if (!linkObject(replacement.pin.get(), directory, replacement.base))
      failFile(name, errno == EEXIST ? EAGAIN : errno, kSource);
    return;
  }
  const std::string temporary = replacement.temporary.name();
  if (::renameat2(directory, temporary.c_str(), directory, base, RENAME_NOREPLACE) != 0) {
    // A file system without the flag: the check has to do.
    if (errno != EINVAL)
      failFile(name, errno == EEXIST ? EAGAIN : errno, kSource);
    checkEntry(replacement);
    if (::renameat(directory, temporary.c_str(), directory, base) != 0)
      failFile(name, errno, kSource);
  }
  if (!holds(directory, replacement.base, replacement.document)) {
    // Another process's file stood at the temporary name: it goes back there.
    ::renameat2(directory, base, directory, temporary.c_str(), RENAME_NOREPLACE);
    failFile(name, EAGAIN, kSource);
  }
  replacement.temporary.handOver();
}

void Output::State::commitReplacement(Replacement& replacement) {
  if (replacement.replaced.valid()) {
    struct stat old {};

    if (::fstat(replacement.replaced.get(), &old) != 0)
      failFile(name, errno, kSource);
    keepMetadata(name, replacement.replaced.get(), old, replacement.file.get());
  }
  // Closed before anything is named, so that a late write error (NFS) leaves all as it was.
  if (::close(replacement.file.release()) != 0)
    failFile(name, errno, kSource);
  replacement.signals.hold();
  stopIfSignalled(replacement);
  // From the temporary name of an unnamed document to the old file's removal only SIGKILL can
  // end the process; every other signal waits for the end of the commit.
  replacement.signals.holdAll();
  if (replacement.unnamed && replacement.replaced.valid())
    nameTemporary(replacement);
  step(OutputStep::Committing);
  stopIfSignalled(replacement);
  if (replacement.replaced.valid())
    exchange(replacement);
  else
    placeNew(replacement);
  step(OutputStep::Renamed);
  // A signal held meanwhile ends the run now, with the new document in place.
  replacement.signals.release();
}

void Output::commit() {
  State& state = *state_;
  if (state.committed)
    return;
  const auto sent = [&state] { state.step(OutputStep::Sent); };
  if (const GivenDescriptor* given = std::get_if<GivenDescriptor>(&state.mode)) {
    send(state.name, state.spool, given->fd, state.sendStep, sent);
  } else if (const Direct* direct = std::get_if<Direct>(&state.mode)) {
    // The object looked at, never the name again: a FIFO waits here for its reader.
    Descriptor file = reopen(direct->object.get(), state.name, O_WRONLY);
    send(state.name, state.spool, file.get(), state.sendStep, sent);
    if (::close(file.release()) != 0)
      failFile(state.name, errno, kSource);
  } else {
    state.commitReplacement(std::get<Replacement>(state.mode));
  }
  state.committed = true;
}

} // namespace output
