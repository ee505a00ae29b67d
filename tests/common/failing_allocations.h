// SPDX-License-Identifier: MIT
// Allocations that fail on purpose, for the tests of what a run does when memory runs out. A
// test binary that links the object library `failing_allocations` gets global operator new and
// delete (every form) that count the allocations of all threads while armed and throw
// std::bad_alloc (or return null, for the nothrow forms) where the armed plan says.

#pragma once

#include <cstddef>
#include <cstdint>

namespace testing_support {

// Which allocations fail while armed, counted from the arming on, over all threads.
struct AllocationPlan {
  // The first allocation to fail, 1 for the very next one; 0 for none.
  std::uint64_t nth = 0;
  // Every allocation after the nth fails too, as when memory is gone for good.
  bool persistent = false;
  // Only allocations of at least this many bytes count and fail.
  std::size_t atLeast = 0;
};

// Counts an allocation of `bytes` that a library makes with its own allocator (ICU's, say)
// as one of the program's; true when it is to fail.
bool allocationPlannedToFail(std::size_t bytes) noexcept;

// Arms `plan` and counts from zero.
void armAllocations(const AllocationPlan& plan);

// Disarms; returns the allocations counted since the arming.
std::uint64_t disarmAllocations();

// Whether an allocation failed on purpose since the arming.
bool allocationFailed();

// Armed for its lifetime; the count is kept for count() after it ends.
class ArmedAllocations {
public:
  explicit ArmedAllocations(const AllocationPlan& plan) { armAllocations(plan); }

  ArmedAllocations(const ArmedAllocations&) = delete;
  ArmedAllocations& operator=(const ArmedAllocations&) = delete;

  ~ArmedAllocations() { disarm(); }

  // Disarms now; returns the count.
  std::uint64_t disarm() {
    if (armed_)
      count_ = disarmAllocations();
    armed_ = false;
    return count_;
  }

private:
  bool armed_ = true;
  std::uint64_t count_ = 0;
};

} // namespace testing_support
