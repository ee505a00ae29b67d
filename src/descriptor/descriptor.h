// SPDX-License-Identifier: MIT
// File descriptors that close on every path, and calls retried when a signal interrupts them.
// Used by the output module, by the run for its input and the command line for its messages,
// and by the tests and the conversion fuzz target.

#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace descriptor {

// Calls `call` again for as long as a signal handler interrupts it (EINTR). Never for close(),
// whose descriptor is gone whatever it says.
template <class Call> auto retryOnSignal(const Call& call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR)
      return result;
  }
}

// Closes on every path; `release` hands the descriptor over for a checked close.
class Descriptor {
public:
  Descriptor() noexcept = default;

  explicit Descriptor(int fd) noexcept : fd_(fd) {}

  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}

  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }

  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  ~Descriptor() { reset(); }

  int get() const noexcept { return fd_; }

  bool valid() const noexcept { return fd_ >= 0; }

  int release() noexcept { return std::exchange(fd_, -1); }

private:
  void reset() noexcept {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

} // namespace descriptor
