// SPDX-License-Identifier: MIT
// OrderedPool, the run's one way of using threads: numbered jobs made on one thread, done by
// workers, handed back in job order. Used by the driver's run and its own test.

#pragma once

#include "failure/failure.h"
#include "pipeline/channel.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pipeline {

// Jobs of type Job go round a fixed set of slots: a maker fills the next free one (on a thread
// of its own), a worker does it, and the calling thread takes it in job order and frees the
// slot for the maker. So no more than `slots` jobs ever exist, and their buffers are reused.
//
// A failure travels one way: a job's failure is kept with its number, the jobs after the lowest
// one that failed are no longer done or taken, and once everything has stopped that lowest
// failure is thrown. A failure of the maker ends the making and beats every job's (the jobs
// come from what it makes: one that could not be made whole may hide a later failure). What
// the taker throws stops every thread and is thrown as it is.
//
// Threads come from a budget that the caller holds; where one cannot be created (no budget
// left, the system's EAGAIN, memory) the pool goes on with those it has, down to the calling
// thread alone, which is no failure. Every wait ends on the pool's stop, so no thread waits
// for one that has failed.
template <class Job> class OrderedPool {
public:
  // Up to `workers` workers and a maker thread, taken from `budget`; no threads at all when
  // `workers` is 0. `slots` jobs at most in flight (at least 1; with workers, at least two
  // more than them keeps them busy while one job waits to be taken).
  OrderedPool(std::size_t workers, std::size_t slots, std::size_t& budget)
      : workers_(workers), slots_(slots == 0 ? 1 : slots), budget_(budget) {}

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Does every job. `make(Job&)` fills a job (its buffers those of an earlier job) and returns
  // false once there are no more; `newWorker()` gives what does jobs on one thread, a callable
  // `work(Job&)` (each worker has its own, so it may hold state); `take(Job&)` gets each job
  // that was done, in job order, on this thread.
  template <class Make, class NewWorker, class Take>
  void process(Make&& make, NewWorker&& newWorker, Take&& take) {
    if (workers_ == 0 || !onThreads(make, newWorker, take))
      here(make, newWorker, take);
    if (madeFailed_)
      std::rethrow_exception(madeFailed_);
    if (failed_)
      std::rethrow_exception(failed_);
  }

private:
  struct Slot {
    std::size_t number = 0;
    Job job{};
    std::exception_ptr failed;
    // Not done: a job before it failed.
    bool skipped = false;
  };

  // Every signal blocked in this thread while it lives. A thread created meanwhile keeps that
  // mask, so the process's signals all go to the calling thread: the output holds SIGINT,
  // SIGTERM and SIGHUP back there at times and looks for them with sigpending(), which sees
  // only the process's and its own thread's signals.
  class SignalsBlocked {
  public:
    SignalsBlocked() noexcept {
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }

    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  private:
    sigset_t saved_;
  };

  // The pool's threads. Leaving the scope (what the taker threw among others) requests the
  // stop and joins them: every wait of theirs ends on it.
  class Threads {
  public:
    Threads(OrderedPool& pool, std::size_t most) : pool_(pool), most_(most) {}

    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    ~Threads() { join(); }

    // Runs `body(stop)` on a new thread; false when none could be created.
    template <class Body> bool start(Body body) {
      if (pool_.budget_ == 0 || threads_.size() == most_)
        return false;
      try {
        if (threads_.capacity() == threads_.size())
          threads_.reserve(most_);
        const SignalsBlocked blocked;
        threads_.emplace_back([this, body = std::move(body), stop = stop_.get_token()] {
          try {
            body(stop);
          } catch (...) {
            // What a body does not keep with a job (memory running out in a channel, say)
            // stops everything and is thrown once all have stopped.
            pool_.escaped(std::current_exception());
            stop_.request_stop();
          }
        });
      } catch (const std::system_error&) {
        return false;
      } catch (const std::bad_alloc&) {
        return false;
      }
      --pool_.budget_;
      return true;
    }

    std::stop_token token() const noexcept { return stop_.get_token(); }

    void join() noexcept {
      stop_.request_stop();
      threads_.clear();
    }

  private:
    OrderedPool& pool_;
    std::size_t most_;
    std::stop_source stop_;
    std::vector<std::jthread> threads_;
  };

  // Keeps the first failure that no job holds.
  void escaped(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    if (!escaped_)
      escaped_ = std::move(failure);
  }

  // Whether job `number` is still worth doing: no job before it has failed.
  bool wanted(std::size_t number) const noexcept { return number <= firstFailed_.load(); }

  // The lowest job that failed, for the workers to skip the jobs after it.
  void lower(std::size_t number) noexcept {
    std::size_t seen = firstFailed_.load();
    while (number < seen && !firstFailed_.compare_exchange_weak(seen, number)) {
    }
  }

  // Does `slot`'s job unless a job before it failed; its failure is kept with it.
  template <class Work> void work(Work& worker, Slot& slot) {
    slot.failed = nullptr;
    slot.skipped = !wanted(slot.number);
    if (slot.skipped)
      return;
    try {
      worker(slot.job);
    } catch (...) {
      slot.failed = std::current_exception();
      lower(slot.number);
    }
  }

  // The next job in order, on the calling thread: taken, or its failure kept, or passed over
  // once an earlier one failed or was not done.
  template <class Take> void settle(Take& take, Slot& slot) {
    if (ended_)
      return;
    if (slot.failed)
      failed_ = slot.failed;
    if (slot.failed || slot.skipped) {
      ended_ = true;
      return;
    }
    take(slot.job);
  }

  // Makes the job of `slot` as number `number`; false at the end or on the maker's failure.
  template <class Make> bool made(Make& make, Slot& slot, std::size_t number) {
    slot.number = number;
    try {
      return make(slot.job);
    } catch (...) {
      madeFailed_ = std::current_exception();
      // Nothing after it is worth doing.
      lower(0);
      return false;
    }
  }

  // Everything on the calling thread, job by job; jobs are still made after a failure, as a
  // failure of the maker beats it.
  template <class Make, class NewWorker, class Take>
  void here(Make& make, NewWorker& newWorker, Take& take) {
    auto worker = newWorker();
    Slot slot;
    for (std::size_t number = 0; made(make, slot, number); ++number) {
      work(worker, slot);
      settle(take, slot);
    }
  }

  // The channels that the slots go round: free ones to the maker, made jobs to the workers
  // (or to the calling thread when it has none), done jobs to the calling thread.
  struct Lanes {
    explicit Lanes(std::size_t slots) : free(slots), todo(slots), done(slots) {}

    Channel<Slot> free;
    Channel<Slot> todo;
    Channel<Slot> done;
    // Workers started and not yet gone: the last to go closes `done`.
    std::atomic<std::size_t> running = 0;
  };

  // The maker on a thread of its own and the jobs done by workers, or by the calling thread
  // when none can be created; false when not even the maker's thread can be, before any job is
  // made.
  template <class Make, class NewWorker, class Take>
  bool onThreads(Make& make, NewWorker& newWorker, Take& take) {
    // Declared before the threads, so that the threads are joined before the lanes go.
    Lanes lanes(slots_);
    Threads threads(*this, workers_ + 1);
    for (std::size_t i = 0; i < slots_; ++i)
      lanes.free.push(Slot(), threads.token());
    if (!threads.start([&](const std::stop_token& stop) { makeAll(lanes, make, stop); }))
      return false;
    const bool workers = startWorkers(threads, lanes, newWorker);
    const std::stop_token stop = threads.token();
    const std::size_t taken =
        workers ? takeDone(lanes, take, stop) : doAndTake(lanes, newWorker, take, stop);
    threads.join();
    if (escaped_)
      std::rethrow_exception(escaped_);
    if (taken != made_)
      throw failure::AssertError("jobs made and never taken", failure::kSource);
    return true;
  }

  // The maker's thread: fills free slots until there are no more jobs, then closes `todo`.
  template <class Make> void makeAll(Lanes& lanes, Make& make, const std::stop_token& stop) {
    for (std::optional<Slot> slot = lanes.free.pop(stop); slot; slot = lanes.free.pop(stop)) {
      if (!made(make, *slot, made_) || !lanes.todo.push(std::move(*slot), stop))
        break;
      ++made_;
    }
    lanes.todo.close();
  }

  // Starts up to `workers_` workers; whether any started.
  template <class NewWorker>
  bool startWorkers(Threads& threads, Lanes& lanes, NewWorker& newWorker) {
    std::size_t workers = 0;
    for (; workers < workers_; ++workers) {
      ++lanes.running;
      if (!threads.start([&](const std::stop_token& stop) { workAll(lanes, newWorker, stop); })) {
        if (--lanes.running == 0)
          lanes.done.close();
        break;
      }
    }
    return workers != 0;
  }

  // A worker's thread: does the jobs that come until they end or the stop.
  template <class NewWorker>
  void workAll(Lanes& lanes, NewWorker& newWorker, const std::stop_token& stop) {
    // The last worker to leave, however it leaves, tells the calling thread that no more jobs
    // come back.
    struct Leaving {
      std::atomic<std::size_t>& running;
      Channel<Slot>& done;

      ~Leaving() {
        if (--running == 0)
          done.close();
      }
    } leaving{lanes.running, lanes.done};

    auto worker = newWorker();
    for (std::optional<Slot> slot = lanes.todo.pop(stop); slot; slot = lanes.todo.pop(stop)) {
      work(worker, *slot);
      if (!lanes.done.push(std::move(*slot), stop))
        break;
    }
  }

  // With no worker, on the calling thread: the jobs come in order, each is done and taken
  // here. The number of jobs taken.
  template <class NewWorker, class Take>
  std::size_t doAndTake(Lanes& lanes, NewWorker& newWorker, Take& take,
                        const std::stop_token& stop) {
    std::size_t next = 0;
    auto worker = newWorker();
    for (std::optional<Slot> slot = lanes.todo.pop(stop); slot; slot = lanes.todo.pop(stop)) {
      work(worker, *slot);
      settle(take, *slot);
      lanes.free.push(std::move(*slot), stop);
      ++next;
    }
    return next;
  }

  // The jobs the workers did, taken in job order on the calling thread. The number of jobs
  // taken.
  template <class Take>
  std::size_t takeDone(Lanes& lanes, Take& take, const std::stop_token& stop) {
    // Job n waits at n % slots: the jobs in flight are never more than the slots, and all
    // come after the next one due, which holds its slot until it is taken.
    std::size_t next = 0;
    std::vector<std::optional<Slot>> waiting(slots_);
    for (std::optional<Slot> slot = lanes.done.pop(stop); slot; slot = lanes.done.pop(stop)) {
      const std::size_t place = slot->number % slots_;
      waiting[place].emplace(std::move(*slot));
      for (std::optional<Slot>* due = &waiting[next % slots_];
           due->has_value() && (*due)->number == next; due = &waiting[next % slots_]) {
        settle(take, **due);
        lanes.free.push(std::move(**due), stop);
        due->reset();
        ++next;
      }
    }
    return next;
  }

  const std::size_t workers_;
  const std::size_t slots_;
  std::size_t& budget_;
  std::atomic<std::size_t> firstFailed_ = std::numeric_limits<std::size_t>::max();
  // On the calling thread (or, for madeFailed_, the maker's, seen once it is joined).
  std::exception_ptr madeFailed_;
  std::exception_ptr failed_;
  bool ended_ = false;
  // Jobs the maker's thread made, read once it is joined.
  std::size_t made_ = 0;
  std::mutex mutex_;
  std::exception_ptr escaped_;
};

} // namespace pipeline
