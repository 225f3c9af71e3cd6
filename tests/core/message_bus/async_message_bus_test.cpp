#include "core/message_bus/async_message_bus.hpp"

#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/system_event_text.hpp"

namespace kyr::core::message_bus {
namespace {

namespace asio = boost::asio;
using testing::BusFixture;
using testing::endpoint_record;
using testing::text_message;

class AsyncMessageBusTest : public BusFixture {
 protected:
  // The next envelope, or nothing once the channel is closed and drained.
  std::optional<HandlerEnvelope> receive(const HandlerReceiver& rx) {
    auto next = [](HandlerReceiver r) -> asio::awaitable<std::optional<HandlerEnvelope>> {
      auto got = co_await r.recv();
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    };
    return run(next(rx));
  }
};

TEST_F(AsyncMessageBusTest, DefaultConfigurationAndZeroStats) {
  EXPECT_EQ(bus_->config().total_queue_capacity, 150000U);
  EXPECT_EQ(bus_->config().max_message_size, 1048576U);
  EXPECT_EQ(bus_->config().provider_cache_ttl_ms, 100U);
  EXPECT_EQ(bus_->stats(), MessageBusStats{});
  EXPECT_EQ(run(bus_->get_stats()), MessageBusStats{});
}

TEST_F(AsyncMessageBusTest, ConstructionSizesTheShardsAndSaysSo) {
  struct Case {
    std::uint64_t total;
    std::uint64_t per_shard;
    std::string line;
  };
  const Case cases[] = {
      {150000, 18750, "AsyncMessageBus initialized with 8 shards, 18750 depth/shard"},
      {800, 100, "AsyncMessageBus initialized with 8 shards, 100 depth/shard"},
      {808, 101, "AsyncMessageBus initialized with 8 shards, 101 depth/shard"},
      {0, 100, "AsyncMessageBus initialized with 8 shards, 0 depth/shard"},
  };
  for (const auto& c : cases) {
    log::ScopedLogCapture capture;
    MessageBusConfig config;
    config.total_queue_capacity = c.total;
    auto bus = run(AsyncMessageBus::with_config(std::make_shared<registry::InMemoryRegistry>(), config));
    EXPECT_EQ(bus->queue().shard_capacity(), c.per_shard);
    EXPECT_EQ(capture.sink().count(c.line), 1U) << c.total;
    EXPECT_EQ(capture.sink().count("Spawned 8 shard worker tasks"), 1U);
    EXPECT_EQ(capture.sink().count("Initializing CapabilityValidator with registry and capability cache"), 1U);
    run(bus->join_workers(std::chrono::seconds(1)));
  }
}

TEST_F(AsyncMessageBusTest, LaterRegistrationReplacesAndClosesTheOlderChannel) {
  const ModuleId id{"echo", "1.0.0", "a"};
  log::ScopedLogCapture capture;
  auto [first_tx, first_rx] = bounded_channel<HandlerEnvelope>(4);
  auto [second_tx, second_rx] = bounded_channel<HandlerEnvelope>(4);
  ASSERT_TRUE(run(bus_->register_handler(id, std::move(first_tx))));
  ASSERT_TRUE(run(bus_->register_handler(id, std::move(second_tx))));
  EXPECT_EQ(capture.sink().count("Registering handler for module echo@1.0.0/a"), 2U);

  // The bus held the only sender of the first channel: its receiver now sees it closed.
  EXPECT_FALSE(receive(first_rx).has_value());

  // What is sent afterwards reaches the second channel.
  const auto sender = add_module("client", {}, {"echo"});
  add_module("echo", {"echo"}, {}, "1.0.0", "a");
  ASSERT_TRUE(send(sender, MessageTarget::module(id), text_message("t", "x")));
  auto delivered = receive(second_rx);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->message.topic, "t");
  EXPECT_EQ(delivered->message.flag, 2);
  EXPECT_EQ(delivered->sender, sender);
  EXPECT_FALSE(bus_->handler(ModuleId{"other", "1.0.0", "a"}).has_value());
}

TEST_F(AsyncMessageBusTest, OneModuleSendCountsQueuedAndCheckedButNoResolution) {
  const auto sender = add_module("client", {}, {"echo"});
  const auto target = add_module("echo", {"echo"}, {});
  auto handler = serve(target);
  ASSERT_TRUE(send(sender, MessageTarget::module(target), text_message("t")));
  ASSERT_TRUE(handler->wait_for(1));
  ASSERT_TRUE(wait_stats([](const MessageBusStats& s) { return s.messages_delivered == 1; }));
  MessageBusStats expected;
  expected.messages_sent = 1;
  expected.messages_routed_local = 1;
  expected.capability_checks = 1;
  expected.messages_delivered = 1;
  EXPECT_EQ(bus_->stats(), expected);
  EXPECT_EQ(run(bus_->get_stats()), expected);
}

TEST_F(AsyncMessageBusTest, ShutdownStopsTheWorkersButNotTheSending) {
  log::ScopedLogCapture capture;
  EXPECT_TRUE(run(bus_->shutdown()));
  EXPECT_TRUE(run(bus_->shutdown()));
  EXPECT_TRUE(bus_->is_shut_down());
  EXPECT_EQ(capture.sink().count("Shutting down AsyncMessageBus"), 2U);

  // Once every worker has let go of its queue, enqueueing reports the shard disconnected.
  const auto sender = add_module("client", {}, {"echo"});
  const auto target = add_module("echo", {"echo"}, {});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Result<void> sent;
  while ((sent = send(sender, MessageTarget::module(target), text_message("t"))) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "Runtime error: Shard 3 queue disconnected");
  EXPECT_EQ(capture.sink().count("Shard 3 processor stopped"), 1U);
}

TEST_F(AsyncMessageBusTest, CleanupRemovesOnlyTheModulesEndpointsAndPublishesEach) {
  const ModuleId owner{"owner", "1.0.0", "a"};
  const ModuleId other{"other", "1.0.0", "a"};
  std::mutex mutex;
  std::vector<std::string> published;
  bus_->endpoint_registry()->set_event_hook(
      [&](std::string_view topic, std::vector<std::uint8_t> payload) {
        std::lock_guard lock(mutex);
        published.push_back(kyr::test::endpoint_event_text(topic, payload));
      });
  for (const auto* id : {"e1", "e2", "e3"}) {
    bus_->endpoint_registry()->insert(endpoint_record(id, owner));
  }
  bus_->endpoint_registry()->insert(endpoint_record("kept", other));

  log::ScopedLogCapture capture;
  auto none = run(bus_->cleanup_module_endpoints(ModuleId{"nobody", "1.0.0", "a"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0U);
  EXPECT_EQ(capture.sink().count("Cleaned up dynamic endpoints for unloaded module"), 0U);

  auto removed = run(bus_->cleanup_module_endpoints(owner));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3U);
  auto line = capture.sink().find("Cleaned up dynamic endpoints for unloaded module");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(capture.sink().count("Cleaned up dynamic endpoints for unloaded module"), 1U);
  EXPECT_EQ(line->field("module_id")->text(), "owner@1.0.0/a");
  EXPECT_EQ(line->field("endpoints_removed")->as_uint(), 3U);
  EXPECT_EQ(published, (std::vector<std::string>{"sys.endpoints.removed|e1|owner_unloaded",
                                                 "sys.endpoints.removed|e2|owner_unloaded",
                                                 "sys.endpoints.removed|e3|owner_unloaded"}));
  EXPECT_TRUE(bus_->endpoint_registry()->find("kept").has_value());
  EXPECT_FALSE(bus_->endpoint_registry()->find("e1").has_value());
  EXPECT_EQ(*run(bus_->cleanup_module_endpoints(owner)), 0U);
}

}  // namespace
}  // namespace kyr::core::message_bus
