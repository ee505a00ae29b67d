// SPDX-License-Identifier: MIT
// Channel: values in order, a push that waits for room, and the stop and the close that end a
// wait.

#include "pipeline/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pipeline::Channel;

TEST(Channel, ValuesComeOutInOrderAndCloseEndsTheTaking) {
  Channel<int> channel(3);
  const std::stop_source never;
  for (int value : {1, 2, 3})
    EXPECT_TRUE(channel.push(value, never.get_token()));
  channel.close();
  EXPECT_FALSE(channel.push(4, never.get_token()));
  std::vector<int> taken;
  while (const std::optional<int> value = channel.pop(never.get_token()))
    taken.push_back(*value);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

// A full channel holds the pusher until a value is taken; the taker then sees every value.
TEST(Channel, PushWaitsForRoom) {
  Channel<int> channel(1);
  const std::stop_source never;
  std::jthread pusher([&] {
    for (int value = 0; value < 100; ++value)
      ASSERT_TRUE(channel.push(value, never.get_token()));
    channel.close();
  });
  int expected = 0;
  while (const std::optional<int> value = channel.pop(never.get_token()))
    EXPECT_EQ(*value, expected++);
  EXPECT_EQ(expected, 100);
}

// Returns once thread `tid` of this process sleeps, that is, once it waits in the channel:
// nothing else in these threads can put them to sleep.
void awaitSleeping(const std::atomic<pid_t>& tid) {
  while (tid.load() == 0)
    std::this_thread::yield();
  const std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
  for (;;) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold spaces.
    const std::size_t end = line.rfind(')');
    ASSERT_NE(end, std::string::npos) << path;
    if (line.compare(end, 4, ") S ") == 0)
      return;
    std::this_thread::yield();
  }
}

// A stop request ends a wait on a full channel and on an empty one that began before it.
TEST(Channel, StopEndsEveryWait) {
  Channel<int> full(1);
  Channel<int> empty(1);
  std::stop_source stop;
  ASSERT_TRUE(full.push(0, stop.get_token()));
  bool pushed = true;
  std::optional<int> popped = 7;
  std::atomic<pid_t> pusherId = 0;
  std::atomic<pid_t> popperId = 0;
  {
    const std::jthread pusher([&] {
      pusherId = ::gettid();
      pushed = full.push(1, stop.get_token());
    });
    const std::jthread popper([&] {
      popperId = ::gettid();
      popped = empty.pop(stop.get_token());
    });
    awaitSleeping(pusherId);
    awaitSleeping(popperId);
    stop.request_stop();
  }
  EXPECT_FALSE(pushed);
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_FALSE(full.push(2, stop.get_token()));
  EXPECT_EQ(empty.pop(stop.get_token()), std::nullopt);
}

// close() wakes a taker that waits on an empty channel.
TEST(Channel, CloseWakesTheTaker) {
  Channel<int> channel(1);
  const std::stop_source never;
  std::optional<int> popped = 7;
  {
    const std::jthread popper([&] { popped = channel.pop(never.get_token()); });
    channel.close();
  }
  EXPECT_EQ(popped, std::nullopt);
}

} // namespace
