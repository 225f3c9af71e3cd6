#include "core/message_bus/async_message_bus.hpp"

#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "core/registry/in_memory_registry.hpp"

namespace kyr::core::message_bus {
namespace {

namespace asio = boost::asio;

class AsyncMessageBusTest : public testing::RuntimeFixture {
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
  void SetUp() override {
    RuntimeFixture::SetUp();
    bus_ = run(AsyncMessageBus::create(std::make_shared<registry::InMemoryRegistry>()));
  }
  std::shared_ptr<AsyncMessageBus> bus_;
};

TEST_F(AsyncMessageBusTest, DefaultConfigurationAndZeroStats) {
  EXPECT_EQ(bus_->config().total_queue_capacity, 150000U);
  EXPECT_EQ(bus_->config().max_message_size, 1048576U);
  EXPECT_EQ(bus_->config().provider_cache_ttl_ms, 100U);
  EXPECT_EQ(bus_->stats(), MessageBusStats{});
  EXPECT_EQ(run(bus_->get_stats()), MessageBusStats{});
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

  auto current = bus_->handler(id);
  ASSERT_TRUE(current.has_value());
  auto [reply_tx, reply_rx] = bounded_channel<Response>(1);
  BusMessage message;
  message.topic = "t";
  ASSERT_TRUE(current->try_send(HandlerEnvelope{message, id, reply_tx}).has_value());
  auto delivered = receive(second_rx);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->message.topic, "t");
  EXPECT_EQ(delivered->message.flag, 2);
  EXPECT_FALSE(bus_->handler(ModuleId{"other", "1.0.0", "a"}).has_value());
}

TEST_F(AsyncMessageBusTest, ShutdownTwiceSucceeds) {
  EXPECT_TRUE(run(bus_->shutdown()));
  EXPECT_TRUE(run(bus_->shutdown()));
  EXPECT_TRUE(bus_->is_shut_down());
}

}  // namespace
}  // namespace kyr::core::message_bus
