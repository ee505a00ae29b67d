// SPDX-License-Identifier: MIT
// The stop signals around the output's work: held back by a thread for a few calls, and taken
// over so that they remove a named temporary file before they end the process. Used by the
// files of src/output alone.

#pragma once

#include <array>
#include <csignal>
#include <string>
#include <sys/stat.h>

namespace output {

// The signals that end a run from outside; held back while a temporary file has a name.
inline constexpr std::array kStopSignals{SIGINT, SIGTERM, SIGHUP};

// Blocks the stop signals from hold() on, and gives back the mask it found. The mask is this
// thread's, the one that commits: the run's other threads block every signal all along.
class HeldSignals {
public:
  HeldSignals() = default;

  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  ~HeldSignals() { release(); }

  void hold();

  // Every signal that can be held, for the few calls in which the document or the old file
  // stands at a temporary name: only SIGKILL (and SIGSTOP) still reach the process there.
  void holdAll();

  // A held stop signal that the process had neither blocked nor ignored before; a held one
  // that is ignored is taken off the queue.
  int pending() const;

  // A held signal that ends the process once it is released: one that the process had not
  // blocked before and does not ignore, and that has a handler or would end the process by its
  // default action (not SIGCHLD, SIGCONT, SIGURG, SIGWINCH, nor the signals that stop it).
  int ending() const;

  // Restores the mask: a pending signal is delivered now.
  void release();

private:
  sigset_t before_{};
  bool held_ = false;
};

// While a named temporary file exists, SIGINT, SIGTERM and SIGHUP remove it and then end the
// process by their default action, at whatever point of the run they come (a wait for the
// input among them). Only a signal whose action is the default is taken over: an ignored one
// stays ignored, and a handler of the embedding program's own is left to it.
class StopHandlers {
public:
  StopHandlers() = default;
  StopHandlers(const StopHandlers&) = delete;
  StopHandlers& operator=(const StopHandlers&) = delete;

  ~StopHandlers();

  void install();

private:
  std::array<struct sigaction, kStopSignals.size()> before_{};
  std::array<bool, kStopSignals.size()> installed_{};
};

// A named temporary file that the stop handlers remove: what a handler needs of it, which may
// only make system calls.
struct RemovalSlot;

// Registers the name `base` in `directory` of the file `object` for removal by a stop signal;
// nullptr where no slot is free or the name does not fit one.
RemovalSlot* armRemoval(int directory, const std::string& base, const struct stat& object);

// Takes a name off the registry; a handler that runs after this leaves it.
void disarmRemoval(RemovalSlot& slot);

} // namespace output
