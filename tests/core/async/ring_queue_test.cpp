// The queue behind channels and lanes: order across wrap-around and growth, room given
// back after a fill, and every value destroyed exactly once.
#include "core/async/ring_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kyr::core {
namespace {

// Counts live values, so a value lost or destroyed twice shows.
struct Tracked {
  explicit Tracked(int v, int* live) : value(std::make_unique<int>(v)), live(live) { ++*live; }
  Tracked(Tracked&& o) noexcept : value(std::move(o.value)), live(o.live) { ++*live; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*live; }
  std::unique_ptr<int> value;
  int* live;
};

TEST(RingQueue, KeepsOrderThroughWrapAroundGrowthAndShrink) {
  int live = 0;
  {
    RingQueue<Tracked> q;
    int next_in = 0;
    int next_out = 0;
    // Rounds of (push n, pop m) that wrap the ring, grow it past 64 and drain it.
    const std::vector<std::pair<int, int>> rounds = {{1, 1}, {1, 0}, {5, 3}, {9, 9}, {100, 60}, {3, 46}, {200, 200}, {2, 1}};
    for (const auto& [push, pop] : rounds) {
      for (int i = 0; i < push; ++i) q.push_back(Tracked(next_in++, &live));
      for (int i = 0; i < pop; ++i) {
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(*q.front().value, next_out++);
        q.pop_front();
      }
      EXPECT_EQ(q.size(), static_cast<std::size_t>(next_in - next_out));
      EXPECT_EQ(live, next_in - next_out);
    }
    // One value is left; the queue's destructor takes it.
  }
  EXPECT_EQ(live, 0);
}

// A queue that every burst fills keeps its room across drains instead of allocating it
// again, but a drained queue holds no more than a bounded amount: large room goes back at
// once, and room a quieter queue no longer needs goes back after a while.
TEST(RingQueue, KeepsRoomWhileBusyWithinABound) {
  const auto burst = [](auto& q, int n) {
    for (int i = 0; i < n; ++i) q.push_back({});
    while (!q.empty()) q.pop_front();
  };
  RingQueue<int> small;
  burst(small, 200);
  EXPECT_EQ(small.capacity(), 256u);
  for (int round = 0; round < 100; ++round) burst(small, 150);  // busy: never regrows
  EXPECT_EQ(small.capacity(), 256u);
  for (int round = 0; round < 63; ++round) burst(small, 2);  // quiet for a while
  EXPECT_EQ(small.capacity(), 256u);
  burst(small, 2);  // quiet for long enough: given back
  EXPECT_EQ(small.capacity(), 1u);

  // 256 KiB of room is past what a drained queue may keep (64 KiB).
  RingQueue<std::array<char, 1024>> large;
  burst(large, 200);
  EXPECT_EQ(large.capacity(), 1u);
  // Up to 64 slots stay, whatever their size.
  burst(large, 50);
  EXPECT_EQ(large.capacity(), 64u);
}

TEST(RingQueue, TakeAllMovesEveryValueOutInOrder) {
  RingQueue<std::string> q;
  EXPECT_TRUE(q.take_all().empty());
  for (int i = 0; i < 12; ++i) q.push_back(std::to_string(i));
  q.pop_front();
  const auto all = q.take_all();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front(), "1");
  EXPECT_EQ(all.back(), "11");
  EXPECT_TRUE(q.empty());
  q.push_back("again");
  EXPECT_EQ(q.front(), "again");
}

}  // namespace
}  // namespace kyr::core
