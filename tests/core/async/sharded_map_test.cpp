#include "core/async/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <stdexcept>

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

// Text keys hashed as StringKeyHash does, counting each hash taken.
struct CountingHash {
  using is_transparent = void;
  static inline std::atomic<int> calls{0};
  std::size_t operator()(std::string_view key) const {
    ++calls;
    return std::hash<std::string_view>{}(key);
  }
};

// One hash per lookup picks the shard and finds the entry in it; every entry is found by
// each road (the map's own calls, a view of the key, the shard's table through `visit`),
// however far the shards' tables grew after the entries went in.
TEST(ShardedMapTest, ALookupHashesItsKeyOnceAndFindsEveryEntry) {
  ShardedMap<std::string, int, CountingHash> map;
  constexpr int kEntries = 3000;
  for (int i = 0; i < kEntries; ++i) map.insert("key-" + std::to_string(i), i);
  for (int i = 0; i < kEntries; ++i) {
    const std::string key = "key-" + std::to_string(i);
    CountingHash::calls = 0;
    EXPECT_EQ(map.get(key), i);
    EXPECT_TRUE(map.contains(key));
    {
      auto found = map.find(std::string_view(key));
      ASSERT_TRUE(found) << key;
      EXPECT_EQ(*found, i);
    }
    ASSERT_EQ(CountingHash::calls.load(), 3) << key;
    EXPECT_TRUE(map.visit(key, [&](const auto& shard) { return shard.contains(key); })) << key;
  }
  EXPECT_FALSE(map.get("key-" + std::to_string(kEntries)));
  for (int i = 0; i < kEntries; i += 2) EXPECT_EQ(map.remove("key-" + std::to_string(i)), i);
  for (int i = 0; i < kEntries; ++i) {
    EXPECT_EQ(map.contains("key-" + std::to_string(i)), i % 2 == 1) << i;
  }
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kEntries / 2));
}

// Lookups skip a shard left empty without locking it: every road that adds or takes
// entries, a throwing one too, must leave the lookups seeing what the map holds.
TEST(ShardedMapTest, LookupsSeeEveryChangeOfAShardOnceEmpty) {
  Map map;
  const auto holds = [&](const std::string& key) {
    const bool found = static_cast<bool>(map.find(std::string_view(key)));
    EXPECT_EQ(map.contains(key), found) << key;
    EXPECT_EQ(map.get(key).has_value(), found) << key;
    return found;
  };
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::vector<std::pair<std::string, bool>> expect;
  };
  const std::vector<Step> steps{
      {"nothing yet", [] {}, {{"a", false}}},
      {"insert", [&] { map.insert("a", 1); }, {{"a", true}}},
      {"remove", [&] { map.remove("a"); }, {{"a", false}}},
      {"modify inserting", [&] { map.modify(std::string("b"), [](auto& m) { m.emplace("b", 2); }); }, {{"b", true}}},
      {"modify erasing", [&] { map.modify(std::string("b"), [](auto& m) { m.erase("b"); }); }, {{"b", false}}},
      {"modify inserting, then throwing",
       [&] {
         EXPECT_THROW(map.modify(std::string("c"),
                                 [](auto& m) {
                                   m.emplace("c", 3);
                                   throw std::runtime_error("late");
                                 }),
                      std::runtime_error);
       },
       {{"c", true}}},
      {"remove_if", [&] { map.remove_if([](const std::string& k, int) { return k == "c"; }); }, {{"c", false}}},
      {"several, then drain",
       [&] {
         for (int i = 0; i < 40; ++i) map.insert("d" + std::to_string(i), i);
         EXPECT_EQ(map.drain().size(), 40u);
       },
       {{"d0", false}, {"d39", false}}},
      {"again after the drain", [&] { map.insert("d7", 7); }, {{"d7", true}, {"d8", false}}},
  };
  for (const auto& step : steps) {
    step.apply();
    for (const auto& [key, present] : step.expect) EXPECT_EQ(holds(key), present) << step.change << ": " << key;
  }
}

} // namespace
} // namespace kyr::core
