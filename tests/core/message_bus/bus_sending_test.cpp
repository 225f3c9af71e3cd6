// Messages, requests and admin requests: size, capability, resolution, the reply wait and
// the remote step.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"

namespace kyr::core::message_bus {
namespace {

using testing::BusFixture;
using testing::echo;
using testing::endpoint_record;
using testing::FakeMeshRouter;
using testing::millis;
using testing::text_message;

// Runs a real AsyncMessageBus against a registry double and checks what a caller gets back, what
// the handler receives and which counters move. Before each test, a sender with three declared
// capabilities and a provider of "calc" are registered. A test then decides whether the provider
// also gets a handler through serve(), and whether a mesh router is installed; those two choices
// largely determine if a call is answered locally, remotely or not at all. Error texts are
// compared in full, so rewording one in the bus means changing it here too. Counters belong to the
// fixture's bus, which is built anew for each test, so absolute values can be compared.
class BusSendingTest : public BusFixture {
 protected:
  // The base SetUp has to come first: it starts the runtime that run() needs and builds bus_ over
  // registry_, and add_module() goes through run().
  void SetUp() override {
    BusFixture::SetUp();
    // The order and spelling of these three entries appear word for word in the expected
    // capability errors below. "events.*" is a pattern, so it also covers a name such as
    // "events.conv".
    client_ = add_module("client", {}, {"calc", "events.*", "ep.cap"});
    calc_ = add_module("calc", {"calc"}, {});
  }
  ModuleId client_;
  // Known to the registry from the start but without a handler until a test calls serve(calc_).
  // Several tests depend on that gap between being a provider and being reachable on this bus.
  ModuleId calc_;
};

TEST_F(BusSendingTest, ARequestToAServiceReachesItsProviderAndComesBack) {
  auto handler = serve(calc_);
  auto answer = request(client_, MessageTarget::service("calc"), text_message("calc", "1+1"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  // get_if yields null when the response holds another alternative, so the assertion below must
  // stand before the dereference.
  const auto* message = std::get_if<Response::Message>(&answer->value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(testing::body_of(message->message), "echo:1+1");
  // No wait is needed here: the handler records an envelope before it answers, so an answer in
  // hand means the entry exists.
  auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].sender, client_);
  auto stats = bus_->stats();
  // One request moves each of these counters by exactly one, on a bus that has carried nothing
  // else.
  EXPECT_EQ(stats.target_resolutions, 1U);
  EXPECT_EQ(stats.messages_sent, 1U);
  EXPECT_EQ(stats.capability_checks, 1U);
}

TEST_F(BusSendingTest, ThePayloadIsHandedOverWithoutACopy) {
  auto handler = serve(calc_);
  auto message = text_message("calc", std::string(4096, 'x'));
  // The address is taken before the message is moved away. The handler's record shares ownership
  // of the payload, so finding the same address there shows that the byte vector itself travelled.
  const auto* bytes = message.payload.get();
  ASSERT_TRUE(send(client_, MessageTarget::service("calc"), std::move(message)));
  // A plain send returns without a reply to synchronise on, so the envelope may still be on its
  // way; reading seen()[0] without this wait could index an empty vector.
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->seen()[0].payload.get(), bytes);
}

// The counter columns pin the order of the checks. An oversized message is refused before any
// capability check (0 checks), a sender without the right is refused before a provider is looked
// up ('kv' has none), and a broadcast target is refused only after its check has passed (1 check,
// 0 denials).
TEST_F(BusSendingTest, FailuresBeforeQueuingHaveExactTextsAndCounters) {
  log::ScopedLogCapture capture;
  struct Case {
    std::string name;
    ModuleId sender;
    MessageTarget target;
    std::size_t payload;
    std::string error;
    std::uint64_t checks;  // capability_checks afterwards, counted from 0 per case
    std::uint64_t denials;
  };
  // Never added to the registry, so its rights cannot be looked up; that counts as a check and as
  // a denial.
  const ModuleId stranger{"stranger", "1.0.0", "i1"};
  const Case cases[] = {
      {"one byte over the limit", client_, MessageTarget::service("calc"), 1048577,
       "Runtime error: Message size 1048577 exceeds maximum 1048576", 0, 0},
      {"sender may not reach the target", client_, MessageTarget::service("kv"), 0,
       "Capability violation in client@1.0.0/i1: requested 'kv', declared [\"calc\", \"events.*\", \"ep.cap\"]", 1,
       1},
      {"unregistered sender", stranger, MessageTarget::service("calc"), 0,
       "Registry error: Sender module stranger@1.0.0/i1 not registered", 1, 1},
      {"broadcast target", client_, MessageTarget::broadcast("events.*"), 0,
       "Invalid message target: send_message() does not support Broadcast targets. Use send_broadcast() for pattern "
       "'events.*' instead.",
       1, 0},
      {"unknown endpoint", client_, MessageTarget::dynamic_endpoint("ep-1"), 0, "Dynamic endpoint not found: ep-1", 1,
       1},
  };
  for (const auto& c : cases) {
    auto before = bus_->stats();
    auto message = text_message("calc", std::string(c.payload, 'x'));
    // The message is passed as a copy, which shares the payload, so the same message can be used
    // again for the request below.
    auto sent = send(c.sender, c.target, message);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().to_string(), c.error) << c.name;
    auto asked = request(c.sender, c.target, message);
    ASSERT_FALSE(asked) << c.name;
    EXPECT_EQ(asked.error().to_string(), c.error) << c.name;
    auto after = bus_->stats();
    // Each row goes through the bus twice, once as a message and once as a request, hence the
    // factor of two: the 'kv' row adds 2 checks and 2 denials.
    EXPECT_EQ(after.capability_checks - before.capability_checks, 2 * c.checks) << c.name;
    EXPECT_EQ(after.capability_denials - before.capability_denials, 2 * c.denials) << c.name;
    // Compared with zero rather than with `before`, because no row may get as far as being queued
    // or tried remotely.
    EXPECT_EQ(after.messages_sent, 0U) << c.name;
    EXPECT_EQ(after.remote_fallbacks, 0U) << c.name;
  }
  // The two entries come from the broadcast row, one from send() and one from request(); the text
  // names send_message() in both cases.
  EXPECT_EQ(capture.sink().count("send_message() called with Broadcast target 'events.*' - this is not supported! "
                                 "Use send_broadcast() for delivery to ALL subscribers."),
            2U);
}

TEST_F(BusSendingTest, APayloadOfExactlyTheLimitPasses) {
  auto handler = serve(calc_);
  // 1048576 is 1024 * 1024. The limit is inclusive: this size passes, and 1048577 is the first one
  // refused.
  ASSERT_TRUE(send(client_, MessageTarget::service("calc"), text_message("calc", std::string(1048576, 'x'))));
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->seen()[0].payload->size(), 1048576U);
}

TEST_F(BusSendingTest, NoLocalProviderFailsAMessageButSendsARequestToTheMesh) {
  // A separate sender is needed because client_ does not declare "nowhere" and would be stopped by
  // the capability check before provider lookup is reached.
  add_module("client2", {}, {"nowhere"});
  // Equal to the id add_module() builds from its defaults, version "1.0.0" and instance "i1".
  const ModuleId sender{"client2", "1.0.0", "i1"};
  auto sent = send(sender, MessageTarget::service("nowhere"), text_message("nowhere"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "Registry error: No provider found for target: Service(\"nowhere\")");
  EXPECT_EQ(bus_->stats().remote_fallbacks, 0U);

  log::ScopedLogCapture capture;
  auto asked = request(sender, MessageTarget::service("nowhere"), text_message("nowhere"));
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().to_string(), "Runtime error: Mesh router not configured");
  EXPECT_EQ(capture.sink().count("Local routing failed, attempting remote routing via mesh: Registry(\"No provider "
                                 "found for target: Service(\\\"nowhere\\\")\")"),
            1U);
  // The fallback counter records the attempt and the route counter a remote answer, so without a
  // router the first rises and the second stays at 0.
  EXPECT_EQ(bus_->stats().remote_fallbacks, 1U);
  EXPECT_EQ(bus_->stats().remote_routes, 0U);

  // With a router installed the request is answered remotely; the router gets the name.
  auto router = std::make_shared<FakeMeshRouter>();
  bus_->set_mesh_router(router);
  auto remote = request(sender, MessageTarget::service("nowhere"), text_message("nowhere"));
  ASSERT_TRUE(remote) << remote.error().to_string();
  EXPECT_EQ(testing::body_of(std::get<Response::Message>(remote->value).message), "remote:nowhere");
  // The router receives the bare service name, not the Service("nowhere") form used in the error
  // texts.
  EXPECT_EQ(router->keys(), std::vector<std::string>{"nowhere"});
  EXPECT_EQ(bus_->stats().remote_routes, 1U);
  EXPECT_EQ(bus_->stats().remote_fallbacks, 2U);

  // The router is handed the request's own deadline, to bound its transport call with.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(request(sender, MessageTarget::service("nowhere"), text_message("nowhere"), millis(3000)));
  const auto after = std::chrono::steady_clock::now();
  // The last entry belongs to the 3000 ms request; the one before it came from the earlier call
  // with the default 2000 ms. The bus reads the clock somewhere between `before` and `after`, so
  // the deadline is checked against a range instead of one value.
  const auto deadline = router->deadlines().back();
  EXPECT_GE(deadline, before + std::chrono::milliseconds(3000));
  EXPECT_LE(deadline, after + std::chrono::milliseconds(3000));

  // The router's own Timeout at the deadline is the answer, even when its bookkeeping
  // makes it a little late; only a router that never ends its call is abandoned.
  bus_->set_mesh_router(FakeMeshRouter::timing_out(std::chrono::milliseconds(30)));
  auto expired = request(sender, MessageTarget::service("nowhere"), text_message("nowhere"), millis(50));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), "Runtime error: Remote routing failed: Timeout routing to service: nowhere");
  // An answer due after 5000 ms is far beyond any such allowance for a 50 ms request, so here the
  // bus gives up itself, and "(remote)" in the text tells this wait from the local one.
  bus_->set_mesh_router(std::make_shared<FakeMeshRouter>(std::chrono::milliseconds(5000)));
  auto slow = request(sender, MessageTarget::service("nowhere"), text_message("nowhere"), millis(50));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "Timeout after 50ms during send_request (remote): Waiting for remote response");

  // Installing null takes the router away again and brings back the error seen before one was set.
  bus_->set_mesh_router(nullptr);
  auto removed = request(sender, MessageTarget::service("nowhere"), text_message("nowhere"));
  EXPECT_EQ(removed.error().to_string(), "Runtime error: Mesh router not configured");
}

// A Response::Error or Response::Deferred from the handler is still a successful result, since the
// bus passes on whatever was answered. The wait itself fails in two ways: the reply sender is
// destroyed unanswered, which is noticed well before the timeout, or the time runs out. A null
// `answer` makes the handler keep the reply sender, so the channel stays open and only the timeout
// can end the wait.
TEST_F(BusSendingTest, TheReplyWaitEndsInTheHandlersAnswerAClosedChannelOrTheTimeout) {
  struct Case {
    std::string name;
    testing::TestHandler::Answer answer;
    Duration timeout;
    std::string error;  // empty: Ok
  };
  const Case cases[] = {
      {"handler error is a success", [](const HandlerEnvelope&) -> std::optional<Response> {
         return Response{Response::Error{"boom"}};
       },
       millis(2000), ""},
      {"deferred is passed on", [](const HandlerEnvelope&) -> std::optional<Response> {
         return Response{Response::Deferred{}};
       },
       millis(2000), ""},
      {"handler drops its reply sender", [](const HandlerEnvelope&) -> std::optional<Response> { return std::nullopt; },
       millis(2000), "Runtime error: Response channel closed"},
      {"handler never answers", nullptr, millis(100),
       "Timeout after 100ms during send_request: Waiting for response"},
      {"zero timeout", nullptr, Duration{0, 0}, "Timeout after 0ns during send_request: Waiting for response"},
      // A deadline past what the clock can hold must not wrap round to one already gone.
      {"the longest timeout is answered", [](const HandlerEnvelope&) -> std::optional<Response> {
         return Response{Response::Empty{}};
       },
       Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, ""},
  };
  for (const auto& c : cases) {
    // Each round registers a new handler under the same id, and the request has to reach the
    // newest one; an earlier stalling handler would make the next row time out.
    serve(calc_, c.answer);
    auto answer = request(client_, MessageTarget::module(calc_), text_message("calc"), c.timeout);
    // An empty `error` marks the rows that must succeed. The content of the response is not
    // compared, just that one came back.
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().to_string();
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().to_string(), c.error) << c.name;
    }
  }
}

// A request may be handed to its handler by the requester itself when the shard is idle,
// and otherwise goes through the queue: whichever road each takes, one sender's messages
// and requests reach the module in the order they were sent, while other senders crowd
// the same shard.
TEST_F(BusSendingTest, EachSendersMessagesArriveInSendingOrderWhicheverRoadTheyTake) {
  constexpr int kSenders = 4;
  constexpr int kEach = 150;
  auto handler = serve(calc_);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([this, s] {
      for (int i = 0; i < kEach; ++i) {
        // The topic carries thread and sequence number: "2:17" is the eighteenth item of thread 2.
        // All threads send as client_, so the topic is what tells them apart.
        auto m = text_message(fmt::format("{}:{}", s, i));
        // Even numbers go out as messages and odd ones as requests, so each thread keeps switching
        // between the two kinds. A request that overtook the message sent just before it would
        // show up as a swapped pair.
        if (i % 2 == 0) {
          EXPECT_TRUE(send(client_, MessageTarget::module(calc_), std::move(m)));
        } else {
          EXPECT_TRUE(request(client_, MessageTarget::module(calc_), std::move(m)));
        }
      }
    });
  }
  // `handler` and `this` are used by the threads, and an unjoined std::thread ends the process
  // when destroyed, so the join comes before any assertion that can leave the test.
  for (auto& t : senders) t.join();
  ASSERT_TRUE(handler->wait_for(kSenders * kEach));
  // next[s] is the number expected next from thread s. Only the order within one thread is
  // checked; how the four interleave is left open.
  std::vector<int> next(kSenders, 0);
  for (const auto& seen : handler->seen()) {
    const auto colon = seen.topic.find(':');
    const int s = std::stoi(seen.topic.substr(0, colon));
    const int i = std::stoi(seen.topic.substr(colon + 1));
    EXPECT_EQ(i, next[s]) << "sender " << s;
    // Continues from what actually arrived, so one gap is reported once: after 0, 1, 3 the next
    // expected number is 4, not 2.
    next[s] = i + 1;
  }
  // Polled rather than read once, because the handler having recorded all 600 envelopes does not
  // mean the bus has already counted them.
  EXPECT_TRUE(wait_stats([](const MessageBusStats& st) { return st.messages_delivered == kSenders * kEach; }));
}

TEST_F(BusSendingTest, DynamicEndpointsResolveToTheirOwner) {
  auto handler = serve(calc_);
  // This is the registry the bus itself resolves against, so records inserted here take effect for
  // the next call.
  auto& endpoints = *bus_->endpoint_registry();
  endpoints.insert(endpoint_record("ep-1", calc_, "ep.cap"));
  auto far = endpoint_record("ep-far", calc_, "ep.cap");
  far.node_id = "node-b";
  far.node_unreachable = true;
  endpoints.insert(far);
  auto old = endpoint_record("ep-old", calc_, "ep.cap");
  // Backdating replaces a real wait: registered 10 s ago with a lifetime of 5 s, the record has
  // been expired for 5 s when it is inserted.
  old.registered_at -= std::chrono::seconds(10);
  old.ttl = std::chrono::seconds(5);
  endpoints.insert(old);
  endpoints.insert(endpoint_record("ep-secret", calc_, "secret"));

  log::ScopedLogCapture capture;
  // The topic "t" is not among the client's capabilities, yet the request passes: for an endpoint
  // target the right that counts is the one its record requires, here "ep.cap".
  auto answer = request(client_, MessageTarget::dynamic_endpoint("ep-1"), text_message("t", "hi"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(endpoints.resolutions(), 1U);
  EXPECT_EQ(bus_->stats().target_resolutions, 1U);
  EXPECT_EQ(capture.sink().count("Resolved dynamic endpoint 'ep-1' to module 'calc@1.0.0/i1'"), 1U);

  // An expired endpoint is reported just like an unknown one, whereas an unreachable node gets its
  // own text naming the node. "ep-secret" is alive and fails solely because the client does not
  // declare "secret".
  const std::pair<const char*, const char*> failures[] = {
      {"ep-far", "Node hosting endpoint is unreachable: node-b"},
      {"ep-old", "Dynamic endpoint not found: ep-old"},
      {"ep-secret", "Capability violation in client@1.0.0/i1: requested 'secret', declared [\"calc\", \"events.*\", "
                    "\"ep.cap\"]"},
  };
  for (auto [id, text] : failures) {
    auto failed = send(client_, MessageTarget::dynamic_endpoint(id), text_message("t"));
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().to_string(), text);
  }
  // Still 1 from the successful request: the three failed lookups do not count as resolutions.
  EXPECT_EQ(endpoints.resolutions(), 1U);
}

TEST_F(BusSendingTest, AdminRequestsTravelUnderTheAdminIdentityWithoutACapabilityCheck) {
  auto handler = serve(calc_);
  auto answer = run(bus_->send_admin_request(text_message("calc", "2*2"), MessageTarget::service("calc"),
                                             millis(2000)));
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 1U);
  // The caller passes no sender; the bus fills in this fixed identity, which is in no registry
  // here. Handlers see it in place of a module id.
  EXPECT_EQ(seen[0].sender, (ModuleId{"kyr.admin", "0.0.0", "airlock"}));
  auto stats = bus_->stats();
  // An admin request counts as an admin request and also as a sent message.
  EXPECT_EQ(stats.admin_requests, 1U);
  EXPECT_EQ(stats.capability_checks, 0U);
  EXPECT_EQ(stats.messages_sent, 1U);
}

// The size check comes before the counter, so the oversized row leaves admin_requests unchanged,
// while the other rows are counted although they fail. Only a missing provider leads to the remote
// step; a broadcast target is refused outright even though "calc" has a provider.
TEST_F(BusSendingTest, AdminRequestFailuresHaveTheirOwnTexts) {
  serve(calc_, nullptr);  // never answers
  log::ScopedLogCapture capture;
  struct Case {
    std::string name;
    MessageTarget target;
    std::size_t payload;
    Duration timeout;
    std::string error;
    std::uint64_t admin_requests;  // counted by this case
    std::uint64_t fallbacks;
  };
  const Case cases[] = {
      {"one byte over", MessageTarget::service("calc"), 1048577, millis(100),
       "Runtime error: Message size 1048577 exceeds maximum 1048576", 0, 0},
      {"no provider anywhere", MessageTarget::service("nowhere"), 0, millis(100),
       "Runtime error: Mesh router not configured", 1, 1},
      {"broadcast", MessageTarget::broadcast("calc"), 0, millis(100),
       "Invalid message target: send_message() does not support Broadcast targets. Use send_broadcast() for pattern "
       "'calc' instead.",
       1, 0},
      {"never answered", MessageTarget::service("calc"), 0, millis(50),
       "Timeout after 50ms during send_admin_request: Waiting for admin response", 1, 0},
  };
  for (const auto& c : cases) {
    auto before = bus_->stats();
    auto answer = run(bus_->send_admin_request(text_message("t", std::string(c.payload, 'x')), c.target, c.timeout));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().to_string(), c.error) << c.name;
    auto after = bus_->stats();
    EXPECT_EQ(after.admin_requests - before.admin_requests, c.admin_requests) << c.name;
    EXPECT_EQ(after.remote_fallbacks - before.remote_fallbacks, c.fallbacks) << c.name;
  }
  EXPECT_EQ(capture.sink().count("Admin request: local routing failed, attempting remote: Registry(\"No provider "
                                 "found for target: Service(\\\"nowhere\\\")\")"),
            1U);

  // Installed only after the table, because the "no provider anywhere" row expects the error for a
  // missing router.
  bus_->set_mesh_router(std::make_shared<FakeMeshRouter>(std::chrono::milliseconds(5000)));
  auto slow = run(bus_->send_admin_request(text_message("t"), MessageTarget::service("nowhere"), millis(50)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(),
            "Timeout after 50ms during send_admin_request (remote): Waiting for remote admin response");
}

}  // namespace
}  // namespace kyr::core::message_bus

namespace kyr::core::message_bus {
namespace {

// The bus listens to the registry: a module it drops loses its cached rights at once, and
// one registered again is checked against its new declaration.
TEST_F(BusSendingTest, RegistryChangesReachTheCapabilityCache) {
  serve(calc_);
  // Puts the client's rights to use before they change, so an entry cached by this call would have
  // to be dropped for the next two sends to fail.
  ASSERT_TRUE(send(client_, MessageTarget::service("calc"), text_message("calc")));
  ASSERT_TRUE(run(registry_->unregister_module(client_)));
  auto dropped = send(client_, MessageTarget::service("calc"), text_message("calc"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().to_string(), "Registry error: Sender module client@1.0.0/i1 not registered");

  // Name, version and instance match the module just removed, so client_ is a valid sender again.
  // Its former rights included "calc"; if they survived, the send below would succeed.
  add_module("client", {}, {"other"});
  auto narrowed = send(client_, MessageTarget::service("calc"), text_message("calc"));
  ASSERT_FALSE(narrowed);
  EXPECT_EQ(narrowed.error().to_string(),
            "Capability violation in client@1.0.0/i1: requested 'calc', declared [\"other\"]");
}

// A provider registered elsewhere has no handler here: queuing its request here would
// drop it, so it takes the remote leg; a provider with a handler here always wins.
TEST_F(BusSendingTest, ARequestGoesToALocalHandlerFirstAndOtherwiseToTheMesh) {
  auto router = std::make_shared<FakeMeshRouter>();
  bus_->set_mesh_router(router);
  // calc is in the registry (another node placed it) but has no handler on this bus.
  auto remote = request(client_, MessageTarget::service("calc"), text_message("calc", "1+1"));
  ASSERT_TRUE(remote) << remote.error().to_string();
  EXPECT_EQ(testing::body_of(std::get<Response::Message>(remote->value).message), "remote:calc");
  EXPECT_EQ(router->keys(), std::vector<std::string>{"calc"});
  auto admin = run(bus_->send_admin_request(text_message("calc"), MessageTarget::service("calc"), millis(2000)));
  ASSERT_TRUE(admin) << admin.error().to_string();
  EXPECT_EQ(testing::body_of(std::get<Response::Message>(admin->value).message), "remote:calc");

  // A second provider with a handler here is chosen over the first one listed.
  const auto local = add_module("calc", {"calc"}, {}, "2.0.0", "i2");
  auto handler = serve(local);
  auto answer = request(client_, MessageTarget::service("calc"), text_message("calc", "2+2"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(testing::body_of(std::get<Response::Message>(answer->value).message), "echo:2+2");
  EXPECT_EQ(handler->count(), 1U);
  // The two keys are from the request and the admin request above; the locally answered one added
  // none.
  EXPECT_EQ(router->keys().size(), 2U);

  // A module that stopped answering here (its inbox gone) counts as absent: the request
  // takes the remote leg instead of failing on the closed channel.
  const auto stopped = add_module("conv", {"events.conv"}, {});
  {
    // `rx` is destroyed at the closing brace while the bus keeps `tx`, which leaves a registered
    // handler whose channel is closed.
    auto [tx, rx] = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
    ASSERT_TRUE(run(bus_->register_handler(stopped, std::move(tx))));
  }
  // The client may ask for "events.conv" because its declared "events.*" matches it.
  auto moved = request(client_, MessageTarget::service("events.conv"), text_message("events.conv"));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(testing::body_of(std::get<Response::Message>(moved->value).message), "remote:events.conv");
}

// What another node sent is delivered here or refused, never handed to the router, so a
// request cannot bounce between nodes; no capability is checked for the peer's sender.
TEST_F(BusSendingTest, APeersRequestIsDeliveredLocallyOnly) {
  // Installed so that a request wrongly passed on would be answered and leave a key behind,
  // instead of failing for lack of a router.
  auto router = std::make_shared<FakeMeshRouter>();
  bus_->set_mesh_router(router);
  // Not registered anywhere. Through send() such a sender would be refused as unregistered.
  const ModuleId peer{"mesh-node", "0.0.0", "node-b"};
  struct Case {
    std::string name;
    MessageTarget target;
    std::string error;
  };
  const Case cases[] = {
      {"provider only elsewhere", MessageTarget::service("calc"),
       "Registry error: No provider with a handler on this node for target: Service(\"calc\")"},
      {"no provider at all", MessageTarget::service("nowhere"),
       "Registry error: No provider found for target: Service(\"nowhere\")"},
      {"module without a handler here", MessageTarget::module(calc_),
       "Registry error: No handler on this node for module calc@1.0.0/i1"},
  };
  // Has to run before serve(calc_) below: the first and third rows rely on calc_ being registered
  // without a handler.
  for (const auto& c : cases) {
    auto refused = run(bus_->deliver_local_request(peer, c.target, text_message("calc"), millis(2000)));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().to_string(), c.error) << c.name;
  }
  EXPECT_TRUE(router->keys().empty());
  EXPECT_EQ(bus_->stats().remote_fallbacks, 0U);

  auto handler = serve(calc_);
  for (const auto& target : {MessageTarget::service("calc"), MessageTarget::module(calc_)}) {
    auto answer = run(bus_->deliver_local_request(peer, target, text_message("calc", "3"), millis(2000)));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(testing::body_of(std::get<Response::Message>(answer->value).message), "echo:3");
  }
  // The handler sees the peer's own id, not one substituted by this node.
  EXPECT_EQ(handler->seen().at(0).sender, peer);
  EXPECT_EQ(bus_->stats().capability_checks, 0U);
  auto too_big = run(bus_->deliver_local_request(peer, MessageTarget::service("calc"),
                                                 text_message("calc", std::string(1048577, 'x')), millis(2000)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "Runtime error: Message size 1048577 exceeds maximum 1048576");
  // Two deliveries, one by service and one by module id. The oversized request was refused before
  // it reached the handler, so peers are held to the same size limit as local senders.
  EXPECT_EQ(handler->count(), 2U);
}

}  // namespace
}  // namespace kyr::core::message_bus
