// SPDX-License-Identifier: MIT
// The memory of the run's threads of threads.h: the room tried by a reserving mapping, the arena
// set by mallopt.

#include "driver/threads.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

namespace trasomap {

// About the most that a piece in flight takes per byte of it: its rows' buffers (about 3.4 times
// its size), its records and its placemarks' chunks; about 20 for a piece of typical rows, as
// measured, and at most 38 bytes of document per byte of table (a placemark of the widest numbers
// against the shortest row that converts).
static constexpr std::size_t kPieceFootprint = 48;

bool roomForThreads(std::size_t threads, std::size_t slots, std::size_t piece) noexcept {
  std::size_t stack = std::size_t{8} << 20;
  pthread_attr_t defaults;
  if (::pthread_getattr_default_np(&defaults) == 0) {
    ::pthread_attr_getstacksize(&defaults, &stack);
    ::pthread_attr_destroy(&defaults);
  }
  // A stack has a guard page below it. A sum that does not fit finds no room.
  const std::size_t page = 4096;
  std::size_t stacks = 0;
  std::size_t pieces = 0;
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(threads, stack + page, &stacks) ||
      __builtin_mul_overflow(slots * kPieceFootprint, piece, &pieces) ||
      __builtin_add_overflow(stacks, pieces, &bytes))
    return false;
  void* const room =
      ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED)
    return false;
  ::munmap(room, bytes);
  return true;
}

void oneArena() noexcept {
  ::mallopt(M_ARENA_MAX, 1);
}

} // namespace trasomap
