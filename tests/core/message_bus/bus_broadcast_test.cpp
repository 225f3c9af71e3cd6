// Broadcast to every provider of a pattern, through the provider cache.
#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"

namespace kyr::core::message_bus {
namespace {

using testing::BusFixture;
using testing::text_message;

class BusBroadcastTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    sender_ = add_module("sender", {}, {"news", "news.*"});
  }
  Result<std::size_t> broadcast(std::string pattern, BusMessage m = text_message("news")) {
    return run(bus_->send_broadcast(sender_, std::move(pattern), std::move(m)));
  }
  ModuleId sender_;
};

TEST_F(BusBroadcastTest, EveryProviderGetsTheSameBuffer) {
  std::vector<std::shared_ptr<testing::TestHandler>> handlers;
  for (const auto* name : {"p1", "p2", "p3"}) handlers.push_back(serve(add_module(name, {"news"}, {})));
  add_module("other", {"weather"}, {});
  auto message = text_message("news", "extra");
  const auto* bytes = message.payload.get();
  auto reached = broadcast("news", std::move(message));
  ASSERT_TRUE(reached) << reached.error().to_string();
  EXPECT_EQ(*reached, 3U);
  for (const auto& h : handlers) {
    ASSERT_TRUE(h->wait_for(1));
    EXPECT_EQ(h->seen()[0].payload.get(), bytes);
    EXPECT_EQ(h->seen()[0].sender, sender_);
  }
  auto stats = bus_->stats();
  EXPECT_EQ(stats.messages_sent, 3U);
  EXPECT_EQ(stats.capability_checks, 3U);
}

TEST_F(BusBroadcastTest, RefusedAndDisconnectedTargetsCountAsFailedOnly) {
  // A module target is checked as its first provided service.
  add_module("p1", {"other.thing", "news.a"}, {});
  const auto gone = add_module("p2", {"news.b"}, {});
  auto handler = serve(add_module("p3", {"news.c"}, {}));
  bus_->queue().disconnected_handlers()->insert(gone, true);

  log::ScopedLogCapture capture;
  auto reached = broadcast("news.*");
  ASSERT_TRUE(reached) << reached.error().to_string();
  EXPECT_EQ(*reached, 1U);
  EXPECT_EQ(capture.sink().count("Broadcast to p1@1.0.0/i1 blocked by capability: Capability violation in "
                                 "sender@1.0.0/i1: requested 'other.thing', declared [\"news\", \"news.*\"]"),
            1U);
  EXPECT_EQ(capture.sink().count("Failed to queue broadcast to p2@1.0.0/i1: Runtime error: Backpressure: handler "
                                 "p2@1.0.0/i1 disconnected"),
            1U);
  EXPECT_EQ(capture.sink().count("Broadcast 'news.*': 1/3 targets queued successfully (parallel)"), 1U);
  ASSERT_TRUE(handler->wait_for(1));
  auto stats = bus_->stats();
  EXPECT_EQ(stats.capability_checks, 3U);
  EXPECT_EQ(stats.capability_denials, 1U);
  EXPECT_EQ(stats.messages_sent, 1U);
}

TEST_F(BusBroadcastTest, NoTargetReachedIsAnError) {
  for (const auto* name : {"p1", "p2", "p3"}) add_module(name, {"work"}, {});
  log::ScopedLogCapture capture;
  auto reached = broadcast("work");
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().to_string(), "Runtime error: Broadcast to 'work' failed: 0/3 targets received message");
  EXPECT_EQ(capture.sink().count("Broadcasting to 'work': 3 targets found"), 1U);
  EXPECT_EQ(capture.sink().count("Broadcast 'work': 0/3 targets queued successfully (parallel)"), 1U);
  EXPECT_EQ(bus_->stats().capability_denials, 3U);
}

TEST_F(BusBroadcastTest, SizeAndProviderFailuresComeBeforeAnyDelivery) {
  auto too_big = broadcast("news", text_message("news", std::string(1048577, 'x')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "Runtime error: Message size 1048577 exceeds maximum 1048576");
  EXPECT_EQ(registry_->find_providers_calls.load(), 0);

  log::ScopedLogCapture capture(log::Filter(log::LevelFilter::Info));
  auto nobody = broadcast("news");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().to_string(), "Registry error: No provider found for broadcast pattern: news");
  EXPECT_TRUE(capture.sink().events().empty());

  registry_->fail_lookups_with(CoreError::registry("down"));
  auto down = broadcast("other");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().to_string(), "Registry error: down");

  serve(add_module("p1", {"news"}, {}));
  registry_->fail_lookups_with(std::nullopt);
  auto exact = broadcast("news.exact", text_message("news", std::string(1048576, 'x')));
  EXPECT_FALSE(exact);  // nobody provides news.exact, but the size passed
  EXPECT_EQ(exact.error().to_string(), "Registry error: No provider found for broadcast pattern: news.exact");
}

// A lifetime long enough that two broadcasts in a row fall inside it on a crowded machine.
class LongCacheBroadcastTest : public BusBroadcastTest {
 protected:
  void SetUp() override {
    config_.provider_cache_ttl_ms = 1000;
    BusBroadcastTest::SetUp();
  }
};

TEST_F(LongCacheBroadcastTest, TheProviderCacheSparesTheRegistryWithinItsLifetime) {
  serve(add_module("p1", {"news"}, {}));
  ASSERT_TRUE(broadcast("news"));
  ASSERT_TRUE(broadcast("news"));
  EXPECT_EQ(registry_->find_providers_calls.load(), 1);
  auto stats = bus_->stats();
  EXPECT_EQ(stats.provider_cache_misses, 1U);
  EXPECT_EQ(stats.provider_cache_hits, 1U);

  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  ASSERT_TRUE(broadcast("news"));
  EXPECT_EQ(registry_->find_providers_calls.load(), 2);
  EXPECT_EQ(bus_->stats().provider_cache_misses, 2U);
}

// Patterns come from modules, so stale entries must not pile up without bound.
TEST_F(BusBroadcastTest, StaleProviderEntriesAreSweptOnceTheCacheIsLarge) {
  for (std::size_t i = 0; i < kProviderCacheSweepFloor; ++i) (void)broadcast(fmt::format("nobody.{}", i));
  EXPECT_EQ(bus_->provider_cache_size(), kProviderCacheSweepFloor);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  (void)broadcast("nobody.last");
  EXPECT_EQ(bus_->provider_cache_size(), 1U);
}

class UncachedBroadcastTest : public BusBroadcastTest {
 protected:
  void SetUp() override {
    config_.provider_cache_ttl_ms = 0;
    BusBroadcastTest::SetUp();
  }
};

TEST_F(UncachedBroadcastTest, EveryBroadcastAsksTheRegistryAndNoCacheCounterMoves) {
  serve(add_module("p1", {"news"}, {}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(broadcast("news"));
  EXPECT_EQ(registry_->find_providers_calls.load(), 3);
  EXPECT_EQ(bus_->stats().provider_cache_hits, 0U);
  EXPECT_EQ(bus_->stats().provider_cache_misses, 0U);
}

TEST_F(BusBroadcastTest, AThousandTwoHundredProvidersAreAllAttempted) {
  for (int i = 0; i < 1200; ++i) add_module(fmt::format("m{}", i), {"bulk"}, {});
  auto wide = add_module("wide", {}, {"*"});
  log::ScopedLogCapture capture(log::Filter(log::LevelFilter::Info));
  auto reached = run(bus_->send_broadcast(wide, "bulk", text_message("bulk")));
  ASSERT_TRUE(reached) << reached.error().to_string();
  EXPECT_EQ(*reached, 1200U);
  EXPECT_EQ(bus_->stats().capability_checks, 1200U);
}

TEST_F(BusBroadcastTest, ASlowTargetIsAbandonedAfterItsTimeLimit) {
  auto target = add_module("p1", {"news"}, {});
  serve(target);
  registry_->delay_lookups_by(std::chrono::milliseconds(300));  // the validator's lookup of p1
  log::ScopedLogCapture capture;
  auto reached = broadcast("news");
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().to_string(), "Runtime error: Broadcast to 'news' failed: 0/1 targets received message");
  EXPECT_EQ(capture.sink().count("Broadcast to target timed out after 100ms"), 1U);
}

}  // namespace
}  // namespace kyr::core::message_bus
