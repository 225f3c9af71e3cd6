// Blocks of recycled objects: reused on the thread that freed them, and freed (not kept
// or freed twice) when threads end, whichever thread took them.
#include "core/async/recycling_allocator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/async/bounded_channel.hpp"

namespace kyr::core {
namespace {

struct Payload {
  explicit Payload(int v) : value(v) {}
  int value;
  char filler[200]{};
};

std::shared_ptr<Payload> make_payload(int v) {
  return std::allocate_shared<Payload>(RecyclingAllocator<Payload>(), v);
}

TEST(RecyclingAllocatorTest, AFreedBlockIsTheNextOneTakenOnItsThread) {
  auto first = make_payload(1);
  const void* address = first.get();
  first.reset();
  auto second = make_payload(2);
  EXPECT_EQ(second.get(), address);
  EXPECT_EQ(second->value, 2);
}

TEST(RecyclingAllocatorTest, BlocksCrossingThreadsAreFreedWhenTheThreadsEnd) {
  // Taken on one thread, freed on another, more than a thread keeps: the sanitizer's leak
  // check at exit and its double-free check see any block kept or freed twice.
  std::vector<std::shared_ptr<Payload>> made;
  std::thread maker([&] {
    for (int i = 0; i < 100; ++i) made.push_back(make_payload(i));
  });
  maker.join();
  std::thread dropper([&] {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(made[static_cast<std::size_t>(i)]->value, i);
    made.clear();
    auto again = make_payload(7);  // from this thread's own blocks now
    EXPECT_EQ(again->value, 7);
  });
  dropper.join();
}

TEST(RecyclingAllocatorTest, ABlockFreedAfterItsThreadsBlocksAreGoneIsFreedAtOnce) {
  std::thread worker([] {
    // Made before the thread's blocks exist, so destroyed after them at thread exit.
    thread_local std::shared_ptr<Payload> late;
    static_cast<void>(late);
    late = make_payload(3);
  });
  worker.join();
}

TEST(RecyclingAllocatorTest, ChannelsMadeOneAfterAnotherStartEmptyAndOpen) {
  // A recycled channel state must be a fresh channel: nothing of the last one's values,
  // ends or closing.
  for (int round = 0; round < 3; ++round) {
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_FALSE(tx.is_closed());
    EXPECT_EQ(tx.size(), 0U);
    EXPECT_FALSE(rx.try_recv().has_value());
    ASSERT_TRUE(tx.try_send(round).has_value());
    ASSERT_TRUE(tx.try_send(round + 10).has_value());
    EXPECT_FALSE(tx.try_send(99).has_value());
    tx.close();
  }
}

}  // namespace
}  // namespace kyr::core
