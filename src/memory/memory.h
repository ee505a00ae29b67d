#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace memory {

// Asks the kernel to back the 2 MiB pages inside [data, data + bytes) with huge pages when they
// are first touched. Fresh memory costs one page fault per 4 KiB page otherwise, and on virtual
// machines a fault costs microseconds: for the buffers of a large table this is a good part of
// the run. Call it before the buffer is written. Only advice: where the kernel declines, nothing
// changes but the speed.
inline void adviseHugePages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  // Smaller buffers fault little, and a huge page there may hold mostly unused memory.
  if (bytes < 8 * kHugePage)
    return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace memory
