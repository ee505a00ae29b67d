// SPDX-License-Identifier: MIT
// The spool: where the document of an output that cannot be renamed over (a device, FIFO or
// given descriptor) waits for the commit, and its send into that output. Used by the files of
// src/output alone.

#pragma once

#include "descriptor/descriptor.h"

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

namespace output {

// A terminal, pipe, socket, device or FIFO: it cannot be renamed over, so the document is sent
// into it. Opened for writing only at the commit: a FIFO waits for its reader there, and a
// device sees nothing of a run that fails before.
struct Direct {
  descriptor::Descriptor object; // O_PATH
};

// Where the document of a given descriptor or Direct output waits for the commit: a file without
// a name (O_TMPFILE, with O_EXCL so that it can never get one) in $TMPDIR or /tmp, or else
// memory (memfd). Nothing can leave it behind, so no signal needs to be held for it.
struct Spool {
  descriptor::Descriptor file;
  off_t size = 0; // bytes written so far
};

// A new spool; memory where no unnamed file can be made there, whatever the reason (a missing
// directory, a file system without O_TMPFILE, a full one). Throws FileException, with the first
// error where the system has no memfd.
Spool makeSpool(const std::string& name);

// Sends the spool's bytes into `to`, at its own offset, `step` bytes at most per system call. A
// regular file behind a given descriptor takes the document whole or stays as it was: when the
// send fails, or a signal that ends the process comes while it goes on, the file is cut back to
// the size it had and its offset put back; whatever lies past that size is the document's alone.
// Where the file cannot be cut back after all, the failure says how many bytes of the document
// stay in it, and a signal that came is taken off the queue so that this report ends the run.
// Every signal that can be held waits meanwhile and is looked at after each step, so that one
// ends the run within a step. Anything else (pipe, FIFO, socket, terminal, device) cannot take
// back what it got: a failure or signal leaves what was sent, and the status tells that the
// document is not whole. `sent()` is called after each step, before the signals are looked at.
// Throws FileException.
void send(const std::string& name, const Spool& spool, int to, std::size_t step,
          const std::function<void()>& sent);

} // namespace output
