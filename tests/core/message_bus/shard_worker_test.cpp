// Delivery by the shard workers: handlers, forwards, disconnected handlers and full shards.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "core/async/deadline_wheel.hpp"
#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"
#include "support/eventually.hpp"

namespace kyr::core::message_bus {
namespace {

using testing::BusFixture;
using testing::forward_to;
using testing::millis;
using testing::TestHandler;
using testing::text_message;
namespace asio = boost::asio;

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

// A request is handed over when it is sent, and its awaitable only waits for the answer.
// One dropped unawaited leaves that wait to its module's shard: the module's Forward still
// goes on.
TEST_F(ShardWorkerTest, ARequestDroppedUnawaitedStillHasItsForwardCarriedOn) {
  auto first = serve(a_, forwarding_to(MessageTarget::service("b")));
  auto second = serve(b_);
  // The first request fills the capability cache, so the next is handed over before
  // anything waits.
  ASSERT_TRUE(request(client_, MessageTarget::module(a_), text_message("r", "warm")));
  {
    auto dropped = bus_->send_request(client_, MessageTarget::module(a_), text_message("r", "dropped"), millis(2000));
  }
  ASSERT_TRUE(second->wait_for(2));
  const auto& payload = *second->seen()[1].payload;
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "dropped");
  ASSERT_TRUE(wait_stats([](const MessageBusStats& s) { return s.messages_delivered == 4; }));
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
  EXPECT_EQ(answer.error().to_string(), "Timeout after 5s during handle_message: Waiting for b@1.0.0/i1 to answer");
  auto stats = bus_->stats();
  EXPECT_EQ(stats.delivery_failures, 1U);
  EXPECT_EQ(stats.messages_delivered, 0U);
}

// A forward runs in the task that awaited the answer, never in the shard's worker, so
// the worker drains its queue meanwhile and a full shard is rare; these tests drive one
// worker over queues of their own that stay full.
class FullShardForwardTest : public ShardWorkerTest {
 protected:
  void SetUp() override {
    ShardWorkerTest::SetUp();
    x_ = add_module("x", {"x"}, {"x", "y"});  // shard 2
    y_ = add_module("y", {"y"}, {"x", "y"});  // shard 5
    std::vector<ShardSender> senders;
    for (std::size_t shard = 0; shard < kShardCount; ++shard) {
      auto [tx, rx] = bounded_channel<QueuedMessage>(1);
      EXPECT_TRUE(tx.try_send(QueuedMessage{std::nullopt, client_, text_message("fill"), MessageTarget::module(b_),
                                            std::nullopt}));
      senders.push_back(std::move(tx));
      receivers_.push_back(std::move(rx));
    }
    auto [tx, rx] = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
    auto handlers = std::make_shared<HandlerTable>();
    handlers->insert(x_, HandlerEntry{std::move(tx), 1});
    x_handler_ = std::make_shared<TestHandler>(nullptr, std::chrono::milliseconds(0));
    asio::co_spawn(runtime_.executor(), TestHandler::serve(std::move(rx), x_handler_), asio::detached);
    handlers_.push_back(x_handler_);
    auto context = std::make_shared<WorkerContext>(WorkerContext{
        .shard_senders = std::move(senders),
        .capability_validator = bus_->capability_validator(),
        .registry = bus_->registry(),
        .disconnected_handlers = std::make_shared<DisconnectedHandlers>(),
        .endpoint_registry = bus_->endpoint_registry(),
    });
    worker_ = std::make_shared<const ShardWorkerState>(ShardWorkerState{
        .shard = 2,
        .shutdown_token = CancellationToken{},
        .handlers = std::move(handlers),
        .stats = std::make_shared<ShardStats>(),
        .context = std::move(context),
        .lanes = std::make_shared<ModuleLanes>(),
    });
  }

  void TearDown() override {
    // The worker's handler table holds x's channel open.
    worker_.reset();
    receivers_.clear();
    ShardWorkerTest::TearDown();
  }

  // Hands a request for x (giving up after `timeout`) to the worker of shard 2; x then
  // answers with a forward to `to`. Returns the requester's end.
  ReplyReceiver forward_from_x(MessageTarget to, std::chrono::milliseconds timeout) {
    auto [reply_tx, reply_rx] = bounded_channel<Result<Response>>(1);
    QueuedMessage item{std::move(reply_tx), client_, text_message("r"), MessageTarget::module(x_),
                       std::chrono::steady_clock::now() + timeout};
    shard_worker(worker_, asio::make_strand(runtime_.executor()), std::move(item));
    // The handler records the envelope before it holds the reply sender.
    EXPECT_TRUE(kyr::test::eventually(
        [&] { return x_handler_->answer_held(forward_to(text_message("again"), to)); }, std::chrono::seconds(10)));
    return std::move(reply_rx);
  }

  // Within three seconds: well before the five a forward may wait at most.
  bool wait_failed() {
    return kyr::test::eventually([this] { return worker_->stats->failed.load() == 1; }, std::chrono::seconds(3));
  }

  ModuleId x_;
  ModuleId y_;
  std::vector<ShardReceiver> receivers_;
  std::shared_ptr<TestHandler> x_handler_;
  std::shared_ptr<const ShardWorkerState> worker_;
};

TEST_F(FullShardForwardTest, ForwardingIntoTheWorkersOwnFullShardFailsAtOnce) {
  log::ScopedLogCapture capture;
  auto reply = forward_from_x(MessageTarget::module(x_), std::chrono::milliseconds(20000));
  ASSERT_TRUE(wait_failed());
  EXPECT_EQ(capture.sink().count("Failed to queue forwarded message: Backpressure: shard 2 queue full"), 1U);
  // The requester's channel is closed without an answer.
  EXPECT_EQ(reply.try_recv().error().kind, RecvError::Kind::Closed);
}

TEST_F(FullShardForwardTest, AForwardIntoAnotherFullShardGivesUpAtTheRequestsDeadline) {
  log::ScopedLogCapture capture;
  auto reply = forward_from_x(MessageTarget::module(y_), std::chrono::milliseconds(300));
  ASSERT_TRUE(wait_failed());
  EXPECT_EQ(capture.sink().count("Failed to queue forwarded message: Backpressure: shard 5 queue full"), 1U);
  EXPECT_EQ(reply.try_recv().error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(receivers_[5].size(), 1U);
}

TEST(ModuleLanesTest, AnAnswerWaitIsEndedByStopOnlyWhileItsTicketHoldsItsSlot) {
  ModuleLanes lanes;
  auto [tx1, rx1] = bounded_channel<Response>(1);
  auto [tx2, rx2] = bounded_channel<Response>(1);
  const auto first = lanes.track(rx1);
  lanes.forget(first);
  // Takes the slot the first wait left.
  const auto second = lanes.track(rx2);
  ASSERT_NE(second, first);
  lanes.forget(first);  // stale: the second wait stays tracked
  lanes.stop();
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx1.is_closed());
  lanes.forget(second);
  // Once stopped, a wait is ended at once and tracked under no ticket.
  auto [tx3, rx3] = bounded_channel<Response>(1);
  EXPECT_EQ(lanes.track(rx3), 0U);
  EXPECT_TRUE(tx3.is_closed());
}


// An answer wait, with the wheel's deadline or with a timer of its own: the answer sent in
// time, nothing once the limit passed (the channel then refuses a late answer), Closed
// when every sender went without answering.
TEST_F(ShardWorkerTest, AnAnswerWaitEndsTheSameWithOrWithoutTheWheel) {
  enum class Then { Answer, Nothing, DropSender };
  const struct {
    const char* name;
    Then then;
  } cases[] = {{"answered", Then::Answer}, {"silent", Then::Nothing}, {"sender dropped", Then::DropSender}};
  for (const bool wheel_given : {false, true}) {
    auto wheel = wheel_given ? DeadlineWheel::start(runtime_.executor()) : nullptr;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (wheel_given ? ", wheel" : ", timer"));
      auto [tx, rx] = bounded_channel<Response>(1);
      Response slot;
      auto waited =
          spawn_future(runtime_.executor(), receive_by(rx, std::chrono::steady_clock::now() + std::chrono::milliseconds(200),
                                                       wheel.get(), slot));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (c.then == Then::Answer) {
        EXPECT_TRUE(tx.try_send(Response{Response::Message{text_message("a")}}));
      }
      if (c.then == Then::DropSender) tx = bounded_channel<Response>(1).first;
      const auto got = waited.get();
      switch (c.then) {
        case Then::Answer:
          ASSERT_EQ(got, Receipt::Answered);
          EXPECT_EQ(std::get<Response::Message>(slot.value).message.topic, "a");
          break;
        case Then::Nothing:
          EXPECT_EQ(got, Receipt::Expired);
          EXPECT_FALSE(tx.try_send(Response{})) << "a late answer is refused";
          break;
        case Then::DropSender:
          EXPECT_EQ(got, Receipt::Closed);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace kyr::core::message_bus
