// SPDX-License-Identifier: MIT
// The memory of the run's threads: whether the address space has room for them, and the one
// arena they share. Used by run.cpp.

#pragma once

#include <cstddef>

namespace trasomap {

// Whether the address space has room for a run on `threads` threads more than the calling one,
// with `slots` pieces of `piece` bytes in flight: the threads' stacks, and the pieces' buffers
// and documents. Where it is limited (ulimit -v), a run whose threads started and then found no
// room would fail where a run on this thread alone works; so the room is tried first, by a
// mapping that only reserves it (no memory behind it) and is given back at once. Without it the
// run goes on on this thread alone, as where a thread cannot be created.
bool roomForThreads(std::size_t threads, std::size_t slots, std::size_t piece) noexcept;

// The threads share the process's one arena of memory: the C library would give each thread an
// arena of its own, which reserves 64 MB of address space at once and keeps it. Under a limit on
// the address space that reservation made runs fail (OutOfMemoryError) at limits between those
// at which they worked; the threads reuse their pieces' buffers, so they seldom allocate, and
// one arena costs them no measurable time. Called before the first thread is made.
void oneArena() noexcept;

} // namespace trasomap
