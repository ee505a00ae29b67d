// SPDX-License-Identifier: MIT
// The replaced global operator new and delete of failing_allocations.h. Memory comes from
// malloc and goes back to free in every form, so that a sanitizer's own operator delete never
// meets memory that its operator new did not give.
#include "common/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_support {

namespace {

// The plan and its results are shared by all threads, hence atomics; gArmed is the switch that
// planned looks at first.
std::atomic<bool> gArmed{false};
std::atomic<bool> gFailed{false};
std::atomic<std::uint64_t> gCount{0};
std::atomic<std::uint64_t> gNth{0};
std::atomic<bool> gPersistent{false};
std::atomic<std::size_t> gAtLeast{0};

// Whether this allocation of `bytes` is to fail. Relaxed: the arming happens before the threads
// of a run are started, and the disarming after they are joined.
bool planned(std::size_t bytes) noexcept {
  // Allocations below the size limit are not numbered either, so nth counts only those of at least
  // gAtLeast bytes.
  if (!gArmed.load(std::memory_order_relaxed) || bytes < gAtLeast.load(std::memory_order_relaxed))
    return false;
  // fetch_add gives the count before the addition, so numbers start at 1, and two threads
  // allocating at once still get different ones.
  const std::uint64_t number = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t nth = gNth.load(std::memory_order_relaxed);
  // With nth 3, the third counted allocation fails, and if the plan is persistent the fourth and
  // later ones too. With nth 0 none fails and the run is only counted.
  const bool fails =
      nth != 0 && (number == nth || (number > nth && gPersistent.load(std::memory_order_relaxed)));
  if (fails)
    gFailed.store(true, std::memory_order_relaxed);
  return fails;
}

void* allocate(std::size_t bytes) noexcept {
  if (planned(bytes))
    return nullptr;
  // malloc(0) may return null, which orThrow would take for a failure.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* allocateAligned(std::size_t bytes, std::align_val_t alignment) noexcept {
  if (planned(bytes))
    return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t rounded = (bytes + align - 1) / align * align;
  // 20 bytes at alignment 16 round up to 32. Zero bytes round to 0 and take one whole alignment
  // instead, so that null still means failure.
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

void* orThrow(void* memory) {
  if (memory == nullptr)
    throw std::bad_alloc();
  return memory;
}

} // namespace

// Asking counts as an allocation: while armed, a call with enough bytes takes the next number,
// just as operator new does.
bool allocationPlannedToFail(std::size_t bytes) noexcept {
  return planned(bytes);
}

void armAllocations(const AllocationPlan& plan) {
  // The count and the failure flag start afresh for each plan, and gArmed is set last, once the
  // other values are in place.
  gCount.store(0);
  gFailed.store(false);
  gNth.store(plan.nth);
  gPersistent.store(plan.persistent);
  gAtLeast.store(plan.atLeast);
  gArmed.store(true);
}

std::uint64_t disarmAllocations() {
  // Only the switch is cleared: gFailed and the count keep their values until the next arming, so
  // allocationFailed can still be asked afterwards.
  gArmed.store(false);
  return gCount.load();
}

bool allocationFailed() {
  return gFailed.load();
}

} // namespace testing_support

using testing_support::allocate;
using testing_support::allocateAligned;
using testing_support::orThrow;

// The throwing forms pass through orThrow, so a planned failure and a real lack of memory both
// reach the caller as std::bad_alloc.
void* operator new(std::size_t bytes) {
  return orThrow(allocate(bytes));
}

void* operator new[](std::size_t bytes) {
  return orThrow(allocate(bytes));
}

void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return orThrow(allocateAligned(bytes, alignment));
}

void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return orThrow(allocateAligned(bytes, alignment));
}

// The nothrow forms hand the null itself to the caller, and they draw on the same count as the
// throwing ones.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate(bytes);
}

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate(bytes);
}

void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(bytes, alignment);
}

void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocateAligned(bytes, alignment);
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete[](void* memory) noexcept {
  std::free(memory);
}

// The size is not needed, since free finds the block by its address alone.
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

// Memory from aligned_alloc is released by free as well, so the aligned forms need no separate
// path.
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}

// The nothrow forms of delete are called when a constructor throws inside a nothrow new
// expression.
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
