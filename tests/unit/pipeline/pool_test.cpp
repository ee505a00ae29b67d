// SPDX-License-Identifier: MIT
// OrderedPool: jobs taken in order on every thread budget, the lowest failure reported, the
// maker's failure first, and a taker's failure that stops every thread.

#include "pipeline/pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using pipeline::OrderedPool;

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

struct Budget {
  const char* title;
  std::size_t workers;
  std::size_t threads;
};

// Every way the threads can come: none asked for, none allowed, only the maker's, fewer
// workers than asked, all of them.
constexpr Budget kBudgets[] = {
    {"no workers asked for", 0, kNoLimit}, {"no thread allowed", 3, 0},
    {"only the maker's thread", 3, 1},     {"one worker of three", 3, 2},
    {"every thread", 3, kNoLimit},
};

struct Job {
  int number = -1;
  int square = -1;
};

// What a run of `jobs` jobs gives: the numbers taken in order, or the failure thrown.
struct Outcome {
  std::vector<int> taken;
  std::string failure;
};

// Jobs 0 .. jobs-1; the work throws for the numbers in `failing`, the maker after `madeUntil`
// jobs, the taker at `takerFails`.
Outcome process(const Budget& budget, int jobs, std::vector<int> failing = {}, int madeUntil = -1,
                int takerFails = -1) {
  std::size_t threads = budget.threads;
  OrderedPool<Job> pool(budget.workers, budget.workers + 2, threads);
  Outcome outcome;
  int made = 0;
  try {
    pool.process(
        [&](Job& job) {
          if (made == madeUntil)
            throw std::runtime_error("made " + std::to_string(made));
          if (made == jobs)
            return false;
          job.number = made++;
          return true;
        },
        [&] {
          return [&](Job& job) {
            for (const int number : failing)
              if (job.number == number)
                throw std::runtime_error("job " + std::to_string(number));
            job.square = job.number * job.number;
          };
        },
        [&](Job& job) {
          if (job.number == takerFails)
            throw std::runtime_error("taken " + std::to_string(job.number));
          EXPECT_EQ(job.square, job.number * job.number);
          outcome.taken.push_back(job.number);
        });
  } catch (const std::runtime_error& e) {
    outcome.failure = e.what();
  }
  return outcome;
}

std::vector<int> upTo(int end) {
  std::vector<int> numbers;
  for (int n = 0; n < end; ++n)
    numbers.push_back(n);
  return numbers;
}

TEST(OrderedPool, JobsAreTakenInOrderOnEveryBudget) {
  for (const Budget& budget : kBudgets) {
    SCOPED_TRACE(budget.title);
    for (const int jobs : {0, 1, 200}) {
      const Outcome outcome = process(budget, jobs);
      EXPECT_EQ(outcome.failure, "");
      EXPECT_EQ(outcome.taken, upTo(jobs));
    }
  }
}

// The jobs before the lowest failure are all taken, none after it, and the lowest is thrown
// whichever worker met which first; the maker's failure beats them all.
TEST(OrderedPool, LowestFailureWinsAndTheMakersBeatsIt) {
  for (const Budget& budget : kBudgets) {
    SCOPED_TRACE(budget.title);
    Outcome outcome = process(budget, 200, {150, 37, 38});
    EXPECT_EQ(outcome.failure, "job 37");
    EXPECT_EQ(outcome.taken, upTo(37));

    outcome = process(budget, 200, {}, 120);
    EXPECT_EQ(outcome.failure, "made 120");
    EXPECT_EQ(outcome.taken.size() <= 120, true);

    outcome = process(budget, 200, {3}, 120);
    EXPECT_EQ(outcome.failure, "made 120");
    EXPECT_EQ(outcome.taken.size() <= 3, true);
  }
}

// The taker's failure ends everything at once: nothing is taken after it, no thread is left
// waiting for a slot that will never be freed, and it is thrown as it is.
TEST(OrderedPool, TakersFailureStopsEveryThread) {
  for (const Budget& budget : kBudgets) {
    SCOPED_TRACE(budget.title);
    const Outcome outcome = process(budget, 200, {150}, -1, 5);
    EXPECT_EQ(outcome.failure, "taken 5");
    EXPECT_EQ(outcome.taken, upTo(5));
  }
}

} // namespace
