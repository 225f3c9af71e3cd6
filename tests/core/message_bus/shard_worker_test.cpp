// Delivery by the shard workers: handlers, forwards, disconnected handlers and full shards.
#include <gtest/gtest.h>

#include <future>

#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"

namespace kyr::core::message_bus {
namespace {

using testing::BusFixture;
using testing::forward_to;
using testing::millis;
using testing::TestHandler;
using testing::text_message;

TestHandler::Answer forwarding_to(MessageTarget target) {
  return [target](const HandlerEnvelope& e) -> std::optional<Response> { return forward_to(e.message, target); };
}

class ShardWorkerTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    client_ = add_module("client", {}, {"a", "b", "x", "y", "m"});
    a_ = add_module("a", {"a"}, {"b", "work", "nothing"});
    b_ = add_module("b", {"b"}, {});
  }

  std::future<Result<Response>> request_later(MessageTarget to, Duration timeout) {
    return spawn_future(runtime_.executor(), bus_->send_request(client_, std::move(to), text_message("r"), timeout));
  }

  ModuleId client_;
  ModuleId a_;
  ModuleId b_;
};

TEST_F(ShardWorkerTest, AForwardedRequestIsAnsweredByTheFinalHandler) {
  auto first = serve(a_, forwarding_to(MessageTarget::service("b")));
  auto second = serve(b_);
  auto answer = request(client_, MessageTarget::service("a"), text_message("r", "ping"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(testing::body_of(std::get<Response::Message>(answer->value).message), "echo:ping");
  ASSERT_EQ(first->count(), 1U);
  auto seen = second->seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].sender, a_);  // the forwarding module sends the forward
  ASSERT_TRUE(wait_stats([](const MessageBusStats& s) { return s.messages_delivered == 2; }));
  EXPECT_EQ(bus_->stats().delivery_failures, 0U);
}

TEST_F(ShardWorkerTest, AOneWayMessageIsNeverForwarded) {
  auto first = serve(a_, forwarding_to(MessageTarget::service("b")));
  auto second = serve(b_);
  ASSERT_TRUE(send(client_, MessageTarget::module(a_), text_message("one-way")));
  ASSERT_TRUE(first->wait_for(1));
  ASSERT_TRUE(send(client_, MessageTarget::module(b_), text_message("marker")));
  ASSERT_TRUE(second->wait_for(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto seen = second->seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].topic, "marker");
}

TEST_F(ShardWorkerTest, AForwardToABroadcastReachesOnlyTheFirstProvider) {
  std::vector<std::shared_ptr<TestHandler>> workers;
  for (const auto* name : {"w1", "w2", "w3"}) workers.push_back(serve(add_module(name, {"work"}, {})));
  serve(a_, forwarding_to(MessageTarget::broadcast("work")));
  auto providers = run(registry_->find_providers("work"));
  ASSERT_TRUE(providers && providers->size() == 3U);

  auto answer = request(client_, MessageTarget::module(a_), text_message("r"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  std::size_t reached = 0;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const ModuleId id{std::string("w") + std::to_string(i + 1), "1.0.0", "i1"};
    const auto count = workers[i]->count();
    reached += count;
    EXPECT_EQ(count, id == providers->front() ? 1U : 0U) << id.to_string();
  }
  EXPECT_EQ(reached, 1U);
}

TEST_F(ShardWorkerTest, ForwardFailuresAreLoggedCountedAndCloseTheRequestersChannel) {
  struct Case {
    std::string name;
    MessageTarget target;
    std::string line;
  };
  const Case cases[] = {
      {"reply target", MessageTarget::reply(), "Reply target in shard queue - this is a bug"},
      {"capability", MessageTarget::service("secret"),
       "Forward capability violation: a@1.0.0/i1 cannot forward to Service(\"secret\"): Capability violation in "
       "a@1.0.0/i1: requested 'secret', declared [\"b\", \"work\", \"nothing\"]"},
      {"no provider", MessageTarget::service("nothing"),
       "Failed to resolve forward target Service(\"nothing\"): Registry error: No provider found for target: "
       "Service(\"nothing\")"},
      {"no broadcast provider", MessageTarget::broadcast("nothing"),
       "Failed to resolve forward target Broadcast(\"nothing\"): Registry error: No provider for broadcast: nothing"},
      {"unknown endpoint", MessageTarget::dynamic_endpoint("gone"),
       "Forward capability violation: a@1.0.0/i1 cannot forward to DynamicEndpoint { endpoint_id: \"gone\" }: "
       "Dynamic endpoint not found: gone"},
  };
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  for (const auto& c : cases) {
    log::ScopedLogCapture capture;
    serve(a_, forwarding_to(c.target));
    auto answer = request(client_, MessageTarget::module(a_), text_message("r"));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().to_string(), "Runtime error: Response channel closed") << c.name;
    ++delivered;
    ++failed;
    ASSERT_TRUE(wait_stats([&](const MessageBusStats& s) {
      return s.messages_delivered == delivered && s.delivery_failures == failed;
    })) << c.name;
    EXPECT_EQ(capture.sink().count(c.line), 1U) << c.name;
  }
}

TEST_F(ShardWorkerTest, AModuleWithoutAHandlerLosesItsMessages) {
  log::ScopedLogCapture capture;
  auto answer = request(client_, MessageTarget::module(b_), text_message("r"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Runtime error: Response channel closed");
  EXPECT_EQ(capture.sink().count("No handler registered for module b@1.0.0/i1"), 1U);
  EXPECT_EQ(bus_->stats().delivery_failures, 1U);
}

// A reloaded module registers a new channel under the same id; it must be reachable
// again although its old channel was found closed.
TEST_F(ShardWorkerTest, AModuleThatRegistersAgainAfterItsChannelClosedIsReachable) {
  log::ScopedLogCapture capture;
  {
    auto [tx, rx] = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
    ASSERT_TRUE(run(bus_->register_handler(b_, std::move(tx))));
  }  // the module's end goes: its channel is closed
  ASSERT_TRUE(send(client_, MessageTarget::module(b_), text_message("lost")));
  ASSERT_TRUE(wait_stats([](const MessageBusStats& s) { return s.delivery_failures == 1; }));
  EXPECT_EQ(capture.sink().count("Failed to send to handler b@1.0.0/i1: sending on a closed channel"), 1U);
  auto refused = send(client_, MessageTarget::module(b_), text_message("refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Runtime error: Backpressure: handler b@1.0.0/i1 disconnected");

  auto handler = serve(b_);
  ASSERT_TRUE(send(client_, MessageTarget::module(b_), text_message("delivered")));
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->seen()[0].topic, "delivered");
}

TEST_F(ShardWorkerTest, AnAnswerLaterThanFiveSecondsIsDropped) {
  serve(b_, testing::echo(), std::chrono::milliseconds(5500));
  auto answer = request(client_, MessageTarget::module(b_), text_message("r"), millis(20000));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Runtime error: Response channel closed");
  auto stats = bus_->stats();
  EXPECT_EQ(stats.delivery_failures, 1U);
  EXPECT_EQ(stats.messages_delivered, 0U);
}

class FullShardForwardTest : public ShardWorkerTest {
 protected:
  void SetUp() override {
    config_.total_queue_capacity = 0;  // 100 per shard
    ShardWorkerTest::SetUp();
    x_ = add_module("x", {"x"}, {"x", "y"});  // shard 2
    y_ = add_module("y", {"y"}, {"x", "y"});  // shard 5
  }
  // Fills the shard of `target` while its worker is busy.
  void fill(const ModuleId& target) {
    for (std::uint64_t i = 0; i < bus_->queue().shard_capacity(); ++i) {
      ASSERT_TRUE(send(client_, MessageTarget::module(target), text_message("fill")));
    }
    auto refused = send(client_, MessageTarget::module(target), text_message("fill"));
    ASSERT_FALSE(refused);
  }
  ModuleId x_;
  ModuleId y_;
};

TEST_F(FullShardForwardTest, ForwardingIntoTheWorkersOwnFullShardFailsAtOnce) {
  auto x = serve(x_, nullptr);
  log::ScopedLogCapture capture;
  auto pending = request_later(MessageTarget::module(x_), millis(20000));
  ASSERT_TRUE(x->wait_for(1));
  fill(x_);
  ASSERT_TRUE(x->answer_held(forward_to(text_message("again"), MessageTarget::module(x_))));
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Runtime error: Response channel closed");
  ASSERT_TRUE(wait_stats([](const MessageBusStats& s) { return s.delivery_failures == 1; }));
  EXPECT_EQ(capture.sink().count("Failed to queue forwarded message: Backpressure: shard 2 queue full"), 1U);
}

TEST_F(FullShardForwardTest, TwoWorkersForwardingIntoEachOthersFullShardsBothGiveUp) {
  auto x = serve(x_, nullptr);
  auto y = serve(y_, nullptr);
  log::ScopedLogCapture capture;
  auto to_x = request_later(MessageTarget::module(x_), millis(20000));
  auto to_y = request_later(MessageTarget::module(y_), millis(20000));
  ASSERT_TRUE(x->wait_for(1));
  ASSERT_TRUE(y->wait_for(1));
  fill(x_);
  fill(y_);
  ASSERT_TRUE(x->answer_held(forward_to(text_message("to y"), MessageTarget::module(y_))));
  ASSERT_TRUE(y->answer_held(forward_to(text_message("to x"), MessageTarget::module(x_))));

  for (auto* pending : {&to_x, &to_y}) {
    auto answer = pending->get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "Runtime error: Response channel closed");
  }
  // At least one worker gives up after its bounded wait. Once it has, it drains its own
  // shard, so the other's pending forward may then go through instead of timing out.
  ASSERT_TRUE(wait_stats([](const MessageBusStats& s) { return s.delivery_failures >= 1; }));
  const auto into_y = capture.sink().count("Failed to queue forwarded message: Backpressure: shard 5 queue full");
  const auto into_x = capture.sink().count("Failed to queue forwarded message: Backpressure: shard 2 queue full");
  EXPECT_GE(into_x + into_y, 1U);
  EXPECT_LE(into_x, 1U);
  EXPECT_LE(into_y, 1U);
  // Both workers go on with their queues afterwards.
  ASSERT_TRUE(x->wait_for(1 + 100));
  ASSERT_TRUE(y->wait_for(1 + 100));
}

}  // namespace
}  // namespace kyr::core::message_bus
