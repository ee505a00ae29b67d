// SPDX-License-Identifier: MIT
// The descriptor owner, which closes on every path but a release, and the retry of a call that
// a signal interrupted, which must make the call again for EINTR alone.

#include "descriptor/descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

using descriptor::Descriptor;
using descriptor::retryOnSignal;

// A pipe whose read end does not wait: what a read says tells whether the write end is still
// open somewhere (EAGAIN) or closed everywhere (0, the end of the stream).
struct Pipe {
  Pipe() {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0)
      ADD_FAILURE() << "pipe2: errno " << errno;
    readEnd = Descriptor(ends[0]);
    writeEnd = ends[1];
  }

  bool writeEndClosed() const {
    char byte = 0;
    return ::read(readEnd.get(), &byte, 1) == 0;
  }

  Descriptor readEnd;
  int writeEnd = -1;
};

TEST(Descriptor, ClosesWhenItGoes) {
  const Pipe pipe;
  {
    const Descriptor owner(pipe.writeEnd);
    EXPECT_TRUE(owner.valid());
    EXPECT_FALSE(pipe.writeEndClosed());
  }
  EXPECT_TRUE(pipe.writeEndClosed());
}

TEST(Descriptor, AssignmentClosesTheDescriptorItHeldAndTakesTheOther) {
  const Pipe first;
  const Pipe second;
  Descriptor owner(first.writeEnd);
  Descriptor other(second.writeEnd);
  owner = std::move(other);
  EXPECT_TRUE(first.writeEndClosed());
  EXPECT_FALSE(second.writeEndClosed());
  EXPECT_FALSE(other.valid());
  EXPECT_EQ(owner.get(), second.writeEnd);
  owner = Descriptor();
  EXPECT_TRUE(second.writeEndClosed());
}

TEST(Descriptor, ReleaseHandsTheDescriptorOverOpen) {
  const Pipe pipe;
  int released = -1;
  {
    Descriptor owner(pipe.writeEnd);
    released = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(released, pipe.writeEnd);
  EXPECT_FALSE(pipe.writeEndClosed());
  EXPECT_EQ(::close(released), 0);
  EXPECT_TRUE(pipe.writeEndClosed());
}

TEST(RetryOnSignal, CallsAgainOnlyAfterAnInterruption) {
  // What each call of a system call returns, as a result or an errno (-errno); the last one
  // ends the retries.
  struct Case {
    const char* what;
    std::array<int, 3> outcomes;
    std::size_t calls;
    long result;
    int error; // errno after a failure
  };

  constexpr std::array kCases{
      Case{"success at once", {7, 0, 0}, 1, 7, 0},
      Case{"zero at once", {0, 0, 0}, 1, 0, 0},
      Case{"success after interruptions", {-EINTR, -EINTR, 5}, 3, 5, 0},
      Case{"another failure after an interruption", {-EINTR, -EIO, 0}, 2, -1, EIO},
      Case{"a full pipe is no interruption", {-EAGAIN, 1, 0}, 1, -1, EAGAIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::size_t calls = 0;
    const long result = retryOnSignal([&]() -> long {
      const int outcome = c.outcomes.at(calls++);
      if (outcome >= 0)
        return outcome;
      errno = -outcome;
      return -1;
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result, c.result);
    if (result < 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

} // namespace
