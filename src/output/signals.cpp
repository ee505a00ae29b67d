// SPDX-License-Identifier: MIT
// The held signals and the stop handlers of signals.h, and the registry of named temporary files
// that the handlers remove.

#include "output/signals.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace output {

// What a handler needs stands here, published by `armed` once written.
struct RemovalSlot {
  std::atomic<bool> taken = false;
  std::atomic<bool> armed = false;
  int directory = -1;
  std::array<char, 64> name{};
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

// A run has one output; the tests may hold a few at once.
std::array<RemovalSlot, 8> removals;

extern "C" void removeTemporariesThenEnd(int signal) {
  for (RemovalSlot& slot : removals) {
    if (!slot.armed.load(std::memory_order_acquire))
      continue;

    struct stat entry {};

    // Removed only while the name still leads to the document: another process's file stays.
    if (::fstatat(slot.directory, slot.name.data(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        entry.st_dev == slot.device && entry.st_ino == slot.inode)
      ::unlinkat(slot.directory, slot.name.data(), 0);
  }
  // SA_RESETHAND put the default action back, and SA_NODEFER lets the signal through at once.
  ::raise(signal);
}

// Signals whose default action leaves the process running.
bool endsNothing(int signal) {
  constexpr std::array kHarmless{SIGCHLD, SIGCONT, SIGURG,  SIGWINCH,
                                 SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};
  return std::find(kHarmless.begin(), kHarmless.end(), signal) != kHarmless.end();
}

} // namespace

void HeldSignals::hold() {
  if (held_)
    return;
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals)
    sigaddset(&set, signal);
  held_ = ::pthread_sigmask(SIG_BLOCK, &set, &before_) == 0;
}

void HeldSignals::holdAll() {
  hold();
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

int HeldSignals::pending() const {
  sigset_t pending;
  if (!held_ || ::sigpending(&pending) != 0)
    return 0;
  for (const int signal : kStopSignals) {
    if (sigismember(&pending, signal) != 1 || sigismember(&before_, signal) == 1)
      continue;

    struct sigaction action {};

    ::sigaction(signal, nullptr, &action);
    if (action.sa_handler != SIG_IGN)
      return signal;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    const timespec now{};
    ::sigtimedwait(&one, nullptr, &now);
  }
  return 0;
}

int HeldSignals::ending() const {
  sigset_t pending;
  if (!held_ || ::sigpending(&pending) != 0)
    return 0;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&pending, signal) != 1 || sigismember(&before_, signal) == 1)
      continue;

    struct sigaction action {};

    if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
      continue;
    if (action.sa_handler != SIG_DFL || !endsNothing(signal))
      return signal;
  }
  return 0;
}

void HeldSignals::release() {
  if (std::exchange(held_, false))
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

StopHandlers::~StopHandlers() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (installed_[i])
      ::sigaction(kStopSignals[i], &before_[i], nullptr);
  }
}

void StopHandlers::install() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (installed_[i] || ::sigaction(kStopSignals[i], nullptr, &before_[i]) != 0 ||
        (before_[i].sa_flags & SA_SIGINFO) != 0 || before_[i].sa_handler != SIG_DFL)
      continue;

    struct sigaction action {};

    action.sa_handler = removeTemporariesThenEnd;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    // One removal at a time: the other stop signals wait for the first one's.
    sigemptyset(&action.sa_mask);
    for (const int other : kStopSignals)
      sigaddset(&action.sa_mask, other);
    installed_[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
}

RemovalSlot* armRemoval(int directory, const std::string& base, const struct stat& object) {
  for (RemovalSlot& candidate : removals) {
    if (base.size() >= candidate.name.size() || candidate.taken.exchange(true))
      continue;
    candidate.directory = directory;
    std::copy(base.begin(), base.end(), candidate.name.begin());
    candidate.name[base.size()] = '\0';
    candidate.device = object.st_dev;
    candidate.inode = object.st_ino;
    candidate.armed.store(true, std::memory_order_release);
    return &candidate;
  }
  return nullptr;
}

void disarmRemoval(RemovalSlot& slot) {
  slot.armed.store(false, std::memory_order_release);
  slot.taken.store(false, std::memory_order_release);
}

} // namespace output
