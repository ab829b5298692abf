// The channel's bound on the bytes in flight, with real threads on both ends.

#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <thread>

#include "child_support.hpp"

namespace fanrun::test {
namespace {

constexpr std::size_t bound = 100;
constexpr int values = 200;
constexpr std::size_t each = 30;

TEST(ChannelBound, SendersWaitForRoomAndWakeAReceiverThatWaitsForAnotherKey) {
  std::size_t most = within(30, [] {
    auto [sender, receiver] = Channel<int>::make(bound);
    // Key 7 is never the one the receiver waits for: only a full channel may wake it, or it
    // and the sender would wait for each other for ever.
    std::thread sending([s = std::move(sender)] {
      for (int i = 0; i < values; ++i) s.send(i, each, 7);
    });
    std::deque<int> batch;
    std::size_t most_in_flight = 0;
    int next = 0;
    while (receiver.receive_batch(batch, 0)) {
      // Everything taken before was released: what comes now is all that was in flight.
      most_in_flight = std::max(most_in_flight, batch.size() * each);
      for (int value : batch) EXPECT_EQ(value, next++);
      receiver.release(batch.size() * each);
      batch.clear();
    }
    sending.join();
    EXPECT_EQ(next, values);
    return most_in_flight;
  });
  EXPECT_LE(most, bound);
}

TEST(ChannelBound, AValueLargerThanTheBoundGoesAloneOnceNothingIsInFlight) {
  within(30, [] {
    auto [sender, receiver] = Channel<int>::make(10);
    EXPECT_TRUE(sender.send(1, 50, 0));
    std::thread sending([&, s = sender] { EXPECT_TRUE(s.send(2, 1, 0)); });
    std::deque<int> batch;
    EXPECT_TRUE(receiver.receive_batch(batch, 0));
    // The second value waits for the first one's room.
    EXPECT_EQ(batch, std::deque<int>{1});
    batch.clear();
    receiver.release(50);
    EXPECT_TRUE(receiver.receive_batch(batch, 0));
    EXPECT_EQ(batch, std::deque<int>{2});
    sending.join();
    return 0;
  });
}

TEST(ChannelBound, AReceiverThatGoesReleasesAWaitingSender) {
  bool sent = within(30, [] {
    auto [sender, receiver] = Channel<int>::make(10);
    EXPECT_TRUE(sender.send(1, 10, 0));
    bool second = true;
    // The channel is full and nobody releases: the send waits until the receiver is gone.
    std::thread sending([&, s = std::move(sender)] { second = s.send(2, 10, 0); });
    { auto gone = std::move(receiver); }
    sending.join();
    return second;
  });
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace fanrun::test
