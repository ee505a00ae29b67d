// SPDX-License-Identifier: MIT
// Channel, the bounded queue between the pipeline's threads. Used by pool.h and its own test.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace pipeline {

// A bounded queue between threads, the one way the run's threads meet: values come out in the
// order they went in; push() waits while `capacity` values are queued, pop() while none is.
// Every wait also ends on a stop request, so a thread never waits for one that has failed,
// and close() tells the takers that nothing more comes.
template <class T> class Channel {
public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` once there is room; false (the value dropped) when the channel is closed
  // or `stop` is requested first. Throws std::bad_alloc when the queue cannot grow: the value
  // is dropped then too, and the channel is as it was.
  bool push(T value, const std::stop_token& stop) {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [this] { return closed_ || queue_.size() < capacity_; }) ||
          closed_)
        return false;
      queue_.push_back(std::move(value));
    }
    changed_.notify_all();
    return true;
  }

  // The next value once there is one; none when the channel is closed and empty, or `stop`
  // is requested first.
  std::optional<T> pop(const std::stop_token& stop) {
    std::optional<T> value;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [this] { return closed_ || !queue_.empty(); }) ||
          queue_.empty())
        return value;
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    changed_.notify_all();
    return value;
  }

  // Nothing more will be pushed; the values queued can still be taken.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

} // namespace pipeline
