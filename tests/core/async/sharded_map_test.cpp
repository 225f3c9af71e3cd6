#include "core/async/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace kyr::core {
namespace {

using Map = ShardedMap<std::string, int, StringKeyHash>;

// A found value stays put and unchanged while it is held: a writer of its shard
// waits until it is let go. A miss holds no lock at all.
TEST(ShardedMapTest, AFoundValueHoldsItsShardUntilLetGo) {
  Map map;
  map.insert("k", 1);
  std::atomic<bool> written{false};
  std::thread writer;
  {
    auto found = map.find(std::string_view("k"));
    ASSERT_TRUE(found);
    writer = std::thread([&] {
      map.insert("k", 2);
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written);
    EXPECT_EQ(*found, 1);
  }
  writer.join();
  EXPECT_EQ(map.get("k"), 2);

  {
    auto missing = map.find(std::string_view("absent"));
    EXPECT_FALSE(missing);
    // Would deadlock if the miss had kept a shard locked.
    for (int i = 0; i < 64; ++i)
      map.insert("absent" + std::to_string(i), i);
  }
  EXPECT_EQ(map.size(), 65u);
}

} // namespace
} // namespace kyr::core
