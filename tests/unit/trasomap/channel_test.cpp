#include "trasomap/channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using trasomap::Channel;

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

// A stop request ends a wait on a full channel and on an empty one, also one begun before it.
TEST(Channel, StopEndsEveryWait) {
  Channel<int> full(1);
  Channel<int> empty(1);
  std::stop_source stop;
  ASSERT_TRUE(full.push(0, stop.get_token()));
  bool pushed = true;
  std::optional<int> popped = 7;
  {
    const std::jthread pusher([&] { pushed = full.push(1, stop.get_token()); });
    const std::jthread popper([&] { popped = empty.pop(stop.get_token()); });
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
