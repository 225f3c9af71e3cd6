// A module that stops reading its handler channel, or never answers, harms only its own
// senders: a healthy module on the same shard keeps being served, the stuck module's
// senders get an error within their own timeout, and shutdown ends what waits on it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <string>

#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"
#include "support/eventually.hpp"

namespace kyr::core::message_bus {
namespace {

using testing::BusFixture;
using testing::millis;
using testing::TestHandler;
using testing::text_message;

std::uint64_t shard_of(const ModuleId& id) { return shard_index(MessageTarget::module(id), kShardCount); }

// A module name whose id at version 1.0.0 falls on the shard of `neighbour`.
std::string name_on_shard_of(const ModuleId& neighbour) {
  for (int i = 0;; ++i) {
    auto name = "healthy" + std::to_string(i);
    if (shard_of(ModuleId{name, "1.0.0", "i1"}) == shard_of(neighbour)) return name;
  }
}

// A request whose requester waits long; the bus's shutdown ends it.
boost::asio::awaitable<void> unanswered_request(std::shared_ptr<AsyncMessageBus> bus, ModuleId from, ModuleId to) {
  (void)co_await bus->send_request(from, MessageTarget::module(to), text_message("held"), millis(20000));
}

class ModuleIsolationTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    stuck_ = add_module("stuck", {"stuck"}, {});
    const auto healthy_name = name_on_shard_of(stuck_);
    healthy_ = add_module(healthy_name, {healthy_name}, {});
    client_ = add_module("client", {}, {"stuck", healthy_name});
    ASSERT_EQ(shard_of(stuck_), shard_of(healthy_));
    full_text_ = fmt::format("Backpressure: shard {} queue full", shard_of(stuck_));
  }

  void TearDown() override {
    BusFixture::TearDown();
    unread_.reset();
  }

  // Registers a handler channel of one envelope for the stuck module that nobody reads.
  void stop_reading() {
    auto [tx, rx] = bounded_channel<HandlerEnvelope>(1);
    ASSERT_TRUE(run(bus_->register_handler(stuck_, std::move(tx))));
    unread_.emplace(std::move(rx));
  }

  // The healthy neighbour answers while the stuck one holds its shard's attention.
  void expect_healthy_served() {
    auto answer = request(client_, MessageTarget::module(healthy_), text_message("r", "ping"), millis(2000));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(testing::body_of(std::get<Response::Message>(answer->value).message), "echo:ping");
  }

  // Past its bound the stuck module's next request fails at once (a timeout would show
  // the bus's Timeout error instead), and the neighbour is still served.
  void expect_refused_at_once() {
    auto refused = request(client_, MessageTarget::module(stuck_), text_message("r"), millis(20000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Runtime error: " + full_text_);
    expect_healthy_served();
  }

  // A failure the stuck module's requester may see at its own timeout: the bus's timeout,
  // or the delivery given up at the same instant.
  void expect_stuck_failure(const Result<Response>& answer) {
    ASSERT_FALSE(answer);
    if (answer.error().kind() == CoreError::Kind::Timeout) return;
    EXPECT_EQ(answer.error().to_string(), "Runtime error: " + full_text_);
  }

  ModuleId stuck_;
  ModuleId healthy_;
  ModuleId client_;
  std::string full_text_;
  std::optional<HandlerReceiver> unread_;
};

TEST_F(ModuleIsolationTest, AModuleThatStopsReadingDelaysNoNeighbour) {
  log::ScopedLogCapture capture;
  stop_reading();
  serve(healthy_);
  ASSERT_TRUE(send(client_, MessageTarget::module(stuck_), text_message("fills the channel")));
  expect_stuck_failure(request(client_, MessageTarget::module(stuck_), text_message("r"), millis(200)));
  expect_healthy_served();
  // The delivery gives up at the request's own deadline, not after 5 s.
  const auto line = fmt::format("Failed to send to handler stuck@1.0.0/i1: {}", full_text_);
  ASSERT_TRUE(kyr::test::eventually([&] { return capture.sink().count(line) == 1; }, std::chrono::seconds(3)));
  expect_healthy_served();
}

TEST_F(ModuleIsolationTest, AModuleThatStopsReadingIsRefusedPastItsBound) {
  stop_reading();
  serve(healthy_);
  ASSERT_TRUE(send(client_, MessageTarget::module(stuck_), text_message("fills the channel")));
  for (std::size_t i = 0; i < kModuleInFlight; ++i) {
    ASSERT_TRUE(send(client_, MessageTarget::module(stuck_), text_message("waits for room")));
  }
  expect_refused_at_once();
}

TEST_F(ModuleIsolationTest, AModuleThatNeverAnswersIsRefusedPastItsBound) {
  auto held = serve(stuck_, nullptr);
  serve(healthy_);
  // Each request holds its slot while its requester waits for the answer.
  for (std::size_t i = 0; i < kModuleInFlight; ++i) {
    boost::asio::co_spawn(runtime_.executor(), unanswered_request(bus_, client_, stuck_), boost::asio::detached);
  }
  ASSERT_TRUE(held->wait_for(kModuleInFlight));
  expect_refused_at_once();
}

TEST_F(ModuleIsolationTest, AModuleThatNeverAnswersDelaysNoNeighbour) {
  auto held = serve(stuck_, nullptr);
  serve(healthy_);
  expect_stuck_failure(request(client_, MessageTarget::module(stuck_), text_message("r"), millis(100)));
  ASSERT_TRUE(held->wait_for(1));
  expect_healthy_served();
}

TEST_F(ModuleIsolationTest, ARequesterWaitingPastTheReplyWaitSeesTheTimeout) {
  auto held = serve(stuck_, nullptr);
  auto answer = request(client_, MessageTarget::module(stuck_), text_message("r"), millis(20000));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "Timeout after 5s during handle_message: Waiting for stuck@1.0.0/i1 to answer");
}

TEST_F(ModuleIsolationTest, MessagesHeldBackReachTheModuleInQueueOrder) {
  auto [tx, rx] = bounded_channel<HandlerEnvelope>(1);
  ASSERT_TRUE(run(bus_->register_handler(stuck_, std::move(tx))));
  serve(healthy_);
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(send(client_, MessageTarget::module(stuck_), text_message(std::to_string(i))));
    if (i == kMessages / 2) expect_healthy_served();
  }
  auto reader = std::make_shared<TestHandler>(testing::echo(), std::chrono::milliseconds(0));
  boost::asio::co_spawn(runtime_.executor(), TestHandler::serve(std::move(rx), reader), boost::asio::detached);
  handlers_.push_back(reader);
  ASSERT_TRUE(reader->wait_for(kMessages));
  const auto seen = reader->seen();
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].topic, std::to_string(i));
}

TEST_F(ModuleIsolationTest, ShutdownEndsADeliveryWaitingForRoom) {
  log::ScopedLogCapture capture;
  stop_reading();
  ASSERT_TRUE(send(client_, MessageTarget::module(stuck_), text_message("fills the channel")));
  ASSERT_TRUE(send(client_, MessageTarget::module(stuck_), text_message("waits for room")));
  // Served after the held message on the same shard: the worker has taken that one.
  serve(healthy_);
  expect_healthy_served();
  ASSERT_TRUE(run(bus_->shutdown()));
  const auto stopped = fmt::format("Shard {} processor stopped", shard_of(stuck_));
  ASSERT_TRUE(kyr::test::eventually([&] { return capture.sink().count(stopped) == 1; }, std::chrono::seconds(3)));
  // The held message is dropped, not delivered.
  EXPECT_EQ(bus_->stats().delivery_failures, 1U);
  EXPECT_EQ(bus_->stats().messages_delivered, 2U);
}

}  // namespace
}  // namespace kyr::core::message_bus
