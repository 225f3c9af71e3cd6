// The mesh router on a scripted transport and an injected clock: node selection and the
// resource filter, the per-service breaker, node health, the routing paths with their
// texts, the deadline, when a request may go to another node, workers, forwarded
// registrations from hostile peers and the fast local registration.
#include "core/mesh_routing/mesh_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/echo_test_handler.hpp"
#include "support/manual_io.hpp"
#include "support/mesh_transport_stub.hpp"

namespace kyr::core::mesh_routing {
namespace {

using namespace std::chrono_literals;
using message_bus::BusMessage;
using message_bus::Response;
using mesh::MeshMessage;
using mesh::TransportError;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Draws given by the test, in order; `unit` repeats its last value.
class ScriptedRandom final : public RandomSource {
 public:
  // Must hold at least one value before a draw, because front() on an empty deque is undefined.
  // The fixture's shared `random` is left empty, so a router test that brings in a drawing
  // strategy has to fill it first.
  std::deque<double> units;
  // Scales a draw to an index by cutting off the fraction: with n = 3, a draw of 0.5 gives 1.5 and
  // so 1, and 0.99 gives 2.97 and so 2. A scripted draw has to stay below 1.0, or the result would
  // reach n itself.
  std::uint64_t below(std::uint64_t n) override { return static_cast<std::uint64_t>(unit() * static_cast<double>(n)); }
  double unit() override {
    const double u = units.front();
    // The last value stays in the queue, so a script may be shorter than the number of draws made
    // from it.
    if (units.size() > 1) units.pop_front();
    return u;
  }
};

// What a node does with a request: answer it, fail in the transport, or never answer.
struct NodeScript {
  // An error wins over a reply when both are set. A delay comes before either of them, which lets
  // a test place a failure at an exact instant, such as the deadline itself.
  std::optional<TransportError> error;
  std::optional<MeshMessage> reply;  // none and no error: echo the request's topic
  // Nothing in the script ends this wait. The request finishes through the router's deadline or
  // through cancellation by its caller.
  bool hang = false;
  bool wrong_correlation = false;
  Clock::Duration delay{};  // before the answer
  bool keeps_limit = false;  // times out at the limit the router gave, as the transport does
};

class ScriptedTransport final : public test::MeshTransportStub {
 public:
  explicit ScriptedTransport(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // A node without an entry gets a default script on its first call, and that script echoes. Tests
  // therefore list just the nodes that misbehave.
  std::map<std::string, NodeScript> nodes;
  // Consulted through admits_requests_to alone. A send to a node listed here still runs its script
  // and is recorded in `calls`.
  std::set<std::string> refusing;  // the transport's breaker is open for these
  std::vector<std::string> calls;  // target of each send, in order

  // Target and message are taken by value, so they live in the coroutine frame and outlast the
  // waits below.
  boost::asio::awaitable<Result<MeshMessage>> send_mesh_message(
      std::string target, MeshMessage message, std::optional<std::chrono::milliseconds> limit = std::nullopt) override {
    // Recorded before any wait or failure, so `calls` counts attempts, including those that hang
    // or fail.
    calls.push_back(target);
    // A copy fixes the behaviour at the moment of the call. A test may rewrite the node's script
    // while an earlier request is still suspended without changing that request.
    const auto script = nodes[target];
    // Without a limit this branch is skipped and the rest of the script applies, so a test that
    // relies on it also needs the router to pass one.
    if (script.keeps_limit && limit) {
      co_await clock_->sleep_until(clock_->now() + *limit);
      co_return std::unexpected(TransportError::timeout());
    }
    // The wait is for the clock's last instant, so no ordinary clock step completes it.
    if (script.hang) co_await clock_->sleep_until(Clock::TimePoint::max());
    if (script.delay > Clock::Duration::zero()) co_await clock_->sleep_until(clock_->now() + script.delay);
    if (script.error) co_return std::unexpected(*script.error);
    if (script.reply) co_return *script.reply;
    // Only the echo needs the request's content. std::get throws if the router sent another kind
    // of message, so the echo also pins down that service calls travel as ServiceRequest.
    const auto& request = std::get<mesh::ServiceRequest>(message);
    mesh::ServiceMessage answer{"reply:" + request.message.topic, request.message.payload};
    // A correlation id of "other" differs from the generated "corr-N" ids, which makes a
    // well-formed reply look like the answer to a different request.
    co_return mesh::ServiceResponse{script.wrong_correlation ? "other" : request.correlation_id,
                                    mesh::ServiceResult{mesh::ServiceResult::Reply{answer}}};
  }
  [[nodiscard]] bool admits_requests_to(const std::string& node) const override { return !refusing.contains(node); }

 private:
  std::shared_ptr<Clock> clock_;
};

BusMessage text_message(std::string topic, std::string_view payload = "") {
  BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  return m;
}

// Dereferences the payload without a check, so the message must carry one. text_message attaches a
// vector even for empty text.
std::string payload_text(const BusMessage& m) { return std::string(m.payload->begin(), m.payload->end()); }

// A plain function instead of a capturing lambda coroutine: its parameters are kept in the
// coroutine frame, while a lambda's captures stay in the lambda object and can be gone by the time
// the body resumes.
asio::awaitable<Result<BusMessage>> node_echo(ModuleId module, BusMessage request) {
  co_return test::echo_test_reply(module, test::EchoVariant::Node, request);
}

class RouterTest : public testing::ManualIo {
 public:
  // The work sits in build() because gtest's ASSERT macros return from the enclosing function,
  // which a constructor does not allow. The members below already have their initial values when
  // this body runs.
  RouterTest() { build(); }

  // Gives a fresh transport and router, and with them empty health records, closed breakers and a
  // round robin that starts at the first node. The clock keeps its time, and `submitted`,
  // `members` and `random` keep their contents, so a test that counts submissions in a loop clears
  // `submitted` itself.
  void build(bool worker = false) {
    // Because the provider table is emptied here, provide() has to follow build(), not precede it.
    providers.clear();
    discovery_error.reset();
    submit_error.reset();
    discoveries = 0;
    // Restarting the count makes the first routed request after a build carry "corr-1", the id
    // that the "error result" case of the failure texts writes into its scripted reply.
    correlations = 0;
    transport = std::make_shared<ScriptedTransport>(clock_);
    MeshRouterParts parts;
    parts.node_id = "self";
    parts.is_worker = worker;
    parts.transport = transport;
    parts.clock = clock_;
    parts.random = random;
    // The lambda merely starts the static coroutine and hands over `this` as an argument, so the
    // coroutine does not depend on the lambda object staying alive.
    parts.discover = [this](std::string service) { return discover_here(this, std::move(service)); };
    parts.submit = [this](KyrCommand command) { return submit_here(this, std::move(command)); };
    parts.is_member = [this](const std::string& id) { return members.contains(id); };
    // The order matters: a worker tries cp1 first and turns to cp2 when cp1 cannot be reached.
    parts.control_plane_peers = [] { return std::vector<std::string>{"cp1", "cp2"}; };
    parts.new_correlation_id = [this] { return fmt::format("corr-{}", ++correlations); };
    auto made = MeshRouter::create(std::move(parts), {});
    // A failure here leaves build() but not the calling test, and `router` then still holds its
    // earlier value, which is null on the first build.
    ASSERT_TRUE(made.has_value());
    router = *made;
  }

  static asio::awaitable<ResultOf<std::vector<DiscoveredProvider>, std::string>> discover_here(RouterTest* t,
                                                                                               std::string service) {
    // Counted before the error check, so a failed lookup counts as a discovery too.
    ++t->discoveries;
    if (t->discovery_error) co_return std::unexpected(*t->discovery_error);
    // An unknown service yields an empty list and not an error. The router turns both an empty
    // list and a failed lookup into the same "No route found" text.
    co_return t->providers[service];
  }
  static asio::awaitable<ResultOf<void, std::string>> submit_here(RouterTest* t, KyrCommand command) {
    // Stored before the scripted error is returned, so a command whose submission fails is found
    // in `submitted` as well.
    t->submitted.push_back(std::move(command));
    if (t->submit_error) co_return std::unexpected(*t->submit_error);
    co_return ResultOf<void, std::string>{};
  }

  // Replaces the service's list and leaves the router uninformed; it learns of the change at its
  // next discovery. An empty `nodes` leaves an entry without providers.
  void provide(const std::string& service, std::vector<std::string> nodes) {
    providers[service].clear();
    // The final `true` marks the provider as fit to use. AProviderChangeRebuildsTheRoute passes
    // false for n2 and sees that node left out of the stored route.
    for (auto& n : nodes) providers[service].push_back(DiscoveredProvider{ModuleId{"m", "1.0.0", "i"}, n, true});
  }

  Clock::TimePoint later() const { return clock_->now() + 5s; }

  // For requests that finish without the clock moving. A test in which time has to pass meanwhile
  // spawns the request itself and steps the clock between settle() calls.
  RoutingResult<Response> route(const std::string& service, std::string topic = "ping") {
    return drive(router->route(service, text_message(std::move(topic)), later()));
  }
  // The bus's view: the CoreError text.
  std::string failure_text(const std::string& service) {
    auto r = drive(router->route_message(service, text_message("ping"), later()));
    return r ? std::string("ok") : r.error().to_string();
  }

  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  std::shared_ptr<ScriptedTransport> transport;
  std::shared_ptr<MeshRouter> router;
  std::map<std::string, std::vector<DiscoveredProvider>> providers;
  std::optional<std::string> discovery_error;
  std::optional<std::string> submit_error;
  std::vector<KyrCommand> submitted;
  // The membership that forwarded registrations are checked against. Plain routing in these tests
  // also reaches nodes outside this set, such as n3 and cp1.
  std::set<std::string> members{"n1", "n2"};
  int discoveries = 0;
  int correlations = 0;
};

// --- selection and the resource filter ----------------------------------------------

TEST(NodeSelection, StrategiesPickAsSpecified) {
  const std::vector<std::string> abc{"a", "b", "c"};
  struct Case {
    const char* name;
    RoutingStrategy strategy;
    std::vector<std::string> candidates;
    std::map<std::string, double> weights;
    std::map<std::string, std::uint64_t> loads;
    std::optional<std::string> zone;
    std::map<std::string, std::string> zones;
    std::deque<double> draws;
    // One expected choice per call, made in a row on the same balancer, so a list longer than one
    // also checks how the turn moves on. std::nullopt stands for no choice.
    std::vector<std::optional<std::string>> picks;
  };
  // With weights 3 and 1 the total is 4: a draw of 0.74 lands at 2.96, inside a's share, and 0.76
  // lands at 3.04, in b's. In the load case b and c have no entry and count as zero, below a's 2.
  // The pick stays b the second time because selecting a node does not raise its load. Fallbacks
  // are tried in the order of their own list, which is why {"b", "a"} gives b although a is the
  // first candidate.
  const std::vector<Case> cases = {
      {"round robin turns", RoundRobin{}, abc, {}, {}, {}, {}, {0}, {"a", "b", "c", "a"}},
      {"nothing to choose", LeastLoaded{}, {}, {}, {}, {}, {}, {0}, {std::nullopt}},
      {"random by the draw", Random{}, abc, {}, {}, {}, {}, {0.0, 0.5, 0.99}, {"a", "b", "c"}},
      {"weighted without weights is uniform", WeightedRandom{}, abc, {}, {}, {}, {}, {0.2, 0.5, 0.9}, {"a", "b", "c"}},
      {"weights 3 and 1", WeightedRandom{}, {"a", "b"}, {{"a", 3.0}, {"b", 1.0}}, {}, {}, {}, {0.74, 0.76}, {"a", "b"}},
      {"zero weights turn round robin", WeightedRandom{}, {"a", "b"}, {{"a", 0.0}, {"b", -1.0}}, {}, {}, {}, {0.9},
       {"a", "b"}},
      {"preferred present", PreferredNode{"b", {}}, abc, {}, {}, {}, {}, {0}, {"b"}},
      {"first listed fallback", PreferredNode{"z", {"b", "a"}}, {"a", "b"}, {}, {}, {}, {}, {0}, {"b"}},
      {"no preferred node at all", PreferredNode{"z", {"y"}}, {"a", "b"}, {}, {}, {}, {}, {0}, {std::nullopt}},
      {"least loaded, earliest on a tie", LeastLoaded{}, abc, {}, {{"a", 2}}, {}, {}, {0}, {"b", "b"}},
      {"proximity without a zone", Proximity{}, abc, {}, {}, {}, {}, {0}, {"a", "b"}},
      {"proximity with nobody in the zone", Proximity{}, abc, {}, {}, "eu", {{"a", "us"}}, {0}, {"a", "b"}},
      {"proximity in the zone", Proximity{}, abc, {}, {}, "eu", {{"b", "eu"}, {"c", "eu"}}, {0}, {"b", "c", "b"}},
  };
  for (const auto& c : cases) {
    // A new balancer per case restarts the round robin turn, while keeping it through the picks
    // lets the fourth pick wrap from c back to a.
    LoadBalancer lb;
    for (const auto& [n, w] : c.weights) lb.weights.insert(n, w);
    for (const auto& [n, l] : c.loads) lb.in_flight.insert(n, l);
    for (const auto& [n, z] : c.zones) lb.zones.insert(n, z);
    lb.set_local_zone(c.zone);
    ScriptedRandom random;
    random.units = c.draws;
    for (const auto& expected : c.picks) EXPECT_EQ(select_node(lb, c.strategy, c.candidates, random), expected) << c.name;
  }
}

TEST(NodeSelection, WeightedRandomFollowsTheWeights) {
  LoadBalancer lb;
  lb.weights.insert("a", 3.0);
  lb.weights.insert("b", 1.0);
  int first = 0;
  // Uses the real generator, where the table above scripts its draws. A missing choice compares
  // unequal to "a" and would pull the share down.
  for (int i = 0; i < 4000; ++i) first += select_node(lb, WeightedRandom{}, {"a", "b"}, *thread_random()) == "a";
  // For 4000 draws at 0.75 the standard deviation of the share is about 0.007, so a tolerance of
  // 0.05 is roughly seven deviations wide and a chance failure is very unlikely.
  EXPECT_NEAR(first / 4000.0, 0.75, 0.05);
}

TEST(NodeSelection, ConstraintsNeedAReport) {
  LoadBalancer lb;
  // The second figure is the available memory. These two values sit on either side of the limit of
  // 1000 and show that it is inclusive: 1000 passes and 999 does not.
  lb.resource_reports.insert("big", ResourceReport{0, 1000, 8, 0, {}});
  lb.resource_reports.insert("short", ResourceReport{0, 999, 8, 0, {}});
  const std::vector<std::string> all{"big", "short", "unreported"};
  const PlacementConstraint memory{PlacementConstraint::MinMemory{1000}};
  const PlacementConstraint cpus{PlacementConstraint::MinCPU{9}};
  const PlacementConstraint labels{PlacementConstraint::NodeLabels{{"x"}}};
  // With no constraints the list comes back whole, the unreported node included. Missing data
  // counts against a node once there is something to check.
  EXPECT_EQ(filter_by_constraints(lb, all, {}), all);
  EXPECT_EQ(filter_by_constraints(lb, all, {memory}), std::vector<std::string>{"big"});
  EXPECT_EQ(filter_by_constraints(lb, all, {labels}), (std::vector<std::string>{"big", "short"}));
  // Constraints add up: `big` passes the memory limit but has 8 processors where 9 are asked for,
  // so nothing is left.
  EXPECT_TRUE(filter_by_constraints(lb, all, {memory, cpus}).empty());
}

// --- the per-service breaker ---------------------------------------------------------

TEST(ServiceBreakerTest, OpensWaitsTriesAndCloses) {
  auto clock = std::make_shared<ManualClock>();
  ServiceCircuitBreakers breakers(clock);
  const std::string s = "svc";
  // The default threshold is 50 failures in a row, so this loop stops one short of it.
  for (int i = 0; i < 49; ++i) {
    ASSERT_TRUE(breakers.allow_request(s));
    breakers.record_failure(s);
  }
  EXPECT_EQ(breakers.breaker(s)->state, ServiceBreakerState::Closed);
  ASSERT_TRUE(breakers.allow_request(s));
  breakers.record_failure(s);  // the 50th
  EXPECT_EQ(breakers.breaker(s)->state, ServiceBreakerState::Open);
  EXPECT_FALSE(breakers.allow_request(s));
  // The default open wait is 10 s. One millisecond less is still refused, and the next step lands
  // exactly on the limit, which is enough.
  clock->advance(9999ms);
  EXPECT_FALSE(breakers.allow_request(s));
  clock->advance(1ms);
  EXPECT_TRUE(breakers.allow_request(s));  // the move to HalfOpen is not a trial of the quota
  EXPECT_EQ(breakers.breaker(s)->state, ServiceBreakerState::HalfOpen);
  // The quota of ten comes on top of the request that caused the move, so eleven get through
  // before the refusal that follows.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(breakers.allow_request(s)) << i;
  EXPECT_FALSE(breakers.allow_request(s));
  // Closing takes ten successes, the same number as the quota, so nine leave the state unchanged.
  for (int i = 0; i < 9; ++i) breakers.record_success(s);
  EXPECT_EQ(breakers.breaker(s)->state, ServiceBreakerState::HalfOpen);
  breakers.record_success(s);
  EXPECT_EQ(breakers.breaker(s)->state, ServiceBreakerState::Closed);
  EXPECT_EQ(breakers.breaker(s)->rejected_requests, 3u);
  // Refused requests count in the total: 50 while closed, 2 refused while open, 1 that moved the
  // breaker to HalfOpen, 10 trials and 1 refused beyond the quota make 64. The three refusals are
  // the rejected ones above.
  EXPECT_EQ(breakers.breaker(s)->total_requests, 64u);
}

TEST(ServiceBreakerTest, AFailureWhileHalfOpenRestartsTheWait) {
  auto clock = std::make_shared<ManualClock>();
  // The settings are the open wait, the number of failures that opens the breaker and the
  // half-open quota, in that order. Here a single failure is enough to open it.
  ServiceCircuitBreakers breakers(clock, BreakerSettings{10s, 1, 2});
  // Recording a failure creates the breaker if there is none, so no allow_request is needed first.
  // A success does not, as the end of this test shows.
  breakers.record_failure("s");
  clock->advance(10s);
  ASSERT_TRUE(breakers.allow_request("s"));
  clock->advance(3s);
  // This failure comes at 13 s, and the new wait runs from there to 23 s. The refusal at 22 s
  // tells it apart from a wait still measured from the first opening, which would have ended at 10
  // s.
  breakers.record_failure("s");
  EXPECT_EQ(breakers.breaker("s")->state, ServiceBreakerState::Open);
  clock->advance(9s);
  EXPECT_FALSE(breakers.allow_request("s"));
  clock->advance(1s);
  EXPECT_TRUE(breakers.allow_request("s"));
  breakers.record_success("unknown");  // no breaker, nothing made
  EXPECT_FALSE(breakers.breaker("unknown"));
}

// --- node health ---------------------------------------------------------------------

TEST_F(RouterTest, HealthRecordsFollowWhatRoutingSees) {
  auto& health = router->health_checker();
  drive(health.set_node_status("a", NodeHealthStatus::Healthy));
  auto a = *drive(health.health_of("a"));
  EXPECT_EQ(a.status, NodeHealthStatus::Healthy);
  EXPECT_TRUE(a.last_healthy);
  EXPECT_FALSE(a.last_unhealthy);

  // Two failures are one short of the three in a row that make a node Unhealthy.
  for (int i = 0; i < 2; ++i) drive(health.record_transport_failure("a"));
  EXPECT_EQ(drive(health.health_of("a"))->status, NodeHealthStatus::Healthy);
  drive(health.record_transport_failure("a"));
  EXPECT_EQ(drive(health.health_of("a"))->status, NodeHealthStatus::Unhealthy);
  // Node b has no health record, and a node nobody has reported on counts as usable.
  EXPECT_TRUE(drive(health.usable({"a", "b"})) == std::vector<std::string>{"b"});
  clock_->advance(kUnhealthyRetryAfter);
  EXPECT_TRUE(drive(health.usable({"a"})) == std::vector<std::string>{"a"}) << "offered again after the wait";

  // One reply is enough to make the node Healthy again, whereas it takes three failures to lose
  // that status.
  drive(health.record_reply("a"));
  EXPECT_EQ(drive(health.health_of("a"))->status, NodeHealthStatus::Healthy);
  drive(health.set_node_status("a", NodeHealthStatus::Unknown));
  a = *drive(health.health_of("a"));
  // Both counts are unsigned, so a sum of zero means that each of them was reset.
  EXPECT_EQ(a.consecutive_failures + a.consecutive_successes, 0u);
  EXPECT_TRUE(a.last_healthy && a.last_unhealthy) << "Unknown keeps both instants";
}

// --- routing paths and texts ----------------------------------------------------------

TEST_F(RouterTest, FailureTextsAsTheBusShowsThem) {
  struct Case {
    const char* name;
    std::function<void(RouterTest&)> setup;
    std::string text;
  };
  // The prefix is what the bus puts around a routing error. In the first case "Transport error"
  // then appears twice, once from the router's error and once from the TransportError's own text,
  // while a remote error reply carries it once.
  const std::string prefix = "Runtime error: Remote routing failed: ";
  const std::vector<Case> cases = {
      {"transport error", [](RouterTest& t) { t.transport->nodes["n1"].error = TransportError::network("reset"); },
       prefix + "Transport error: Transport error: Network error: reset"},
      {"error reply", [](RouterTest& t) { t.transport->nodes["n1"].reply = mesh::RemoteError{"boom"}; },
       prefix + "Transport error: Remote node error: boom"},
      {"error result", [](RouterTest& t) {
         t.transport->nodes["n1"].reply = mesh::ServiceResponse{"corr-1", {mesh::ServiceResult::Error{"bad"}}};
       },
       prefix + "Transport error: Remote node error: bad"},
      {"unexpected reply", [](RouterTest& t) { t.transport->nodes["n1"].reply = mesh::EventPublicationAck{}; },
       prefix + "Transport error: Unexpected response type from remote node"},
      {"reply to another request", [](RouterTest& t) { t.transport->nodes["n1"].wrong_correlation = true; },
       prefix + "Transport error: Unexpected response type from remote node"},
      {"no providers", [](RouterTest& t) { t.providers["svc"].clear(); }, prefix + "No route found for service: svc"},
      {"discovery fails", [](RouterTest& t) { t.discovery_error = "down"; }, prefix + "No route found for service: svc"},
      {"every node unhealthy", [](RouterTest& t) {
         t.drive(t.router->health_checker().set_node_status("n1", NodeHealthStatus::Unhealthy));
       },
       prefix + "All nodes unhealthy for service: svc"},
      {"this node without a handler", [](RouterTest& t) { t.provide("svc", {"self"}); },
       prefix + "No route found for service: svc"},
  };
  for (const auto& c : cases) {
    // A new router per case keeps health marks, breaker counts and correlation numbers of one case
    // out of the next. The setup comes last because several cases overwrite the providers given
    // just before it.
    build();
    provide("svc", {"n1"});
    c.setup(*this);
    EXPECT_EQ(failure_text("svc"), c.text) << c.name;
  }
  build();
  drive(router->health_checker().set_node_status("n1", NodeHealthStatus::Unhealthy));
  provide("svc", {"n1"});
  EXPECT_EQ(failure_text("svc"), prefix + "All nodes unhealthy for service: svc");
  // The router's own counters start with the first call to a node. The cluster metrics attached
  // through report_to differ here: they also count a request refused before that.
  EXPECT_EQ(router->metrics().total_requests.load(), 0u) << "failures before a call are not counted";
  // The breaker exists at this point, since the request went through its admission, yet a request
  // that reached no node is not held against the service.
  EXPECT_EQ(router->circuit_breakers().breaker("svc")->consecutive_failures, 0u);
}

TEST_F(RouterTest, ARoutedReplyIsCountedAndDiscoveryIsNotCached) {
  provide("svc", {"n1", "n2"});
  clock_->advance(0s);
  auto first = route("svc", "hello");
  ASSERT_TRUE(first.has_value());
  const auto& reply = std::get<Response::Message>(first->value).message;
  EXPECT_EQ(reply.topic, "reply:hello");
  ASSERT_TRUE(route("svc").has_value());
  // The turn outlives a single request even though the provider list is fetched anew for each one.
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"n1", "n2"})) << "round robin over the providers";
  EXPECT_EQ(discoveries, 2);
  EXPECT_EQ(router->metrics().total_requests.load(), 2u);
  EXPECT_EQ(router->metrics().requests_by_service.get("svc"), 2u);
  // Nobody set this status: n2's successful reply alone created the record as Healthy.
  EXPECT_EQ(drive(router->health_checker().health_of("n2"))->status, NodeHealthStatus::Healthy);
  // The load covers requests in flight, so it is back to zero once the reply has arrived.
  EXPECT_EQ(router->load_balancer().load_of("n1"), 0u);
}

// The cluster's metrics count what the router does: local and remote answers with their
// latency, and as failures error replies, refusals before any node was asked and
// requests their caller stopped waiting for.
TEST_F(RouterTest, EveryRoutedRequestReachesTheClusterMetrics) {
  auto metrics = std::make_shared<MeshMetrics>();
  // Attached before the first request, so that all five requests of this test are counted.
  router->report_to(metrics);
  provide("svc", {"n1"});
  transport->nodes["n1"].delay = 3ms;
  auto slow = asio::co_spawn(io_, router->route("svc", text_message("x"), clock_->now() + 5s), asio::use_future);
  // Lets the request reach the node's delay before the clock moves. Stepping the clock first would
  // start the 3 ms at the later time, and slow.get() would then wait for a result that never
  // comes.
  settle();
  clock_->advance(3ms);
  settle();
  ASSERT_TRUE(slow.get());
  drive(router->register_local_service("here", [](BusMessage m) -> asio::awaitable<Result<BusMessage>> { co_return m; }));
  ASSERT_TRUE(route("here"));
  ASSERT_FALSE(route("nobody.provides"));
  // Assigning a whole script also drops the 3 ms delay set above, so the next request can finish
  // without a clock step.
  transport->nodes["n1"] = NodeScript{.reply = mesh::RemoteError{"busy"}};
  ASSERT_FALSE(route("svc"));
  transport->nodes["n1"] = NodeScript{.hang = true};
  // Router and clock are passed as arguments and not captured, which keeps them in the coroutine
  // frame for the whole wait. The || operator cancels the side that loses, so the sleep ending
  // after 1 s cuts off a request whose own deadline is 10 s away.
  auto abandoned = [](std::shared_ptr<MeshRouter> r, std::shared_ptr<ManualClock> c) -> asio::awaitable<void> {
    (void)co_await (r->route("svc", text_message("x"), c->now() + 10s) || c->sleep_until(c->now() + 1s));
  };
  auto gone = asio::co_spawn(io_, abandoned(router, clock_), asio::use_future);
  settle();
  advance(1s);
  gone.get();

  // The five are one remote answer, one local answer and three failures: no provider, the error
  // reply and the abandoned request. Failures add nothing to the averages, so the remote figure is
  // the single 3 ms request, 3000 µs, and the local one is 0 because the clock stood still.
  EXPECT_EQ(metrics->snapshot().routing, (RoutingMetricsSnapshot{.total_requests = 5,
                                                                  .local_requests = 1,
                                                                  .remote_requests = 1,
                                                                  .failed_requests = 3,
                                                                  .local_avg_latency_us = 0,
                                                                  .remote_avg_latency_us = 3000}));
}

// Error replies: a node that answers stays usable, so every request reaches the breaker
// (transport failures would make the node Unhealthy after three).
TEST_F(RouterTest, FiftyFailuresOpenTheServiceBreaker) {
  provide("svc", {"n1"});
  transport->nodes["n1"].reply = mesh::RemoteError{"busy"};
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(route("svc"));
  const auto calls = transport->calls.size();
  // The 51st request meets the open breaker and gets the breaker's own text in place of "busy".
  EXPECT_EQ(failure_text("svc"), "Runtime error: Remote routing failed: Circuit breaker open for service: svc");
  EXPECT_EQ(transport->calls.size(), calls) << "a refused request never reaches the transport";
  clock_->advance(10s);
  transport->nodes["n1"].reply.reset();
  // Ten successes are enough here because the request that moves the breaker to HalfOpen also
  // reports its success, so it counts towards the ten that close it.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(route("svc")) << i;
  EXPECT_EQ(router->circuit_breakers().breaker("svc")->state, ServiceBreakerState::Closed);
}

TEST_F(RouterTest, TheTransportsOwnBreakerNeverOpensTheServiceBreaker) {
  provide("svc", {"n1"});
  transport->nodes["n1"].error = TransportError::breaker_open("Circuit breaker open for n1: retry in 5ms");
  // Sixty is above both limits, the 50 failures that open a service breaker and the three that
  // make a node Unhealthy. The refusals do show up in the failed requests.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(route("svc"));
  EXPECT_EQ(router->circuit_breakers().breaker("svc")->state, ServiceBreakerState::Closed);
  EXPECT_EQ(router->metrics().failed_requests.load(), 60u);
  EXPECT_NE(drive(router->health_checker().health_of("n1"))->status, NodeHealthStatus::Unhealthy);
}

// Half-open trials that end before any node is asked (no provider listed, every node
// unhealthy, the transport's breaker refusing) leave the trial quota as it was: once the
// providers are back the service answers within the open wait, never refused for good.
TEST_F(RouterTest, TrialsThatReachNoNodeDoNotUseUpTheHalfOpenQuota) {
  const std::vector<std::pair<const char*, std::function<void(RouterTest&)>>> unroutable = {
      {"no providers", [](RouterTest& t) { t.provide("svc", {}); }},
      {"every node unhealthy",
       [](RouterTest& t) { t.drive(t.router->health_checker().set_node_status("n1", NodeHealthStatus::Unhealthy)); }},
      {"the transport's breaker refuses",
       [](RouterTest& t) { t.transport->nodes["n1"].error = TransportError::breaker_open("Circuit breaker open for n1: retry in 5ms"); }},
  };
  for (const auto& [name, make_unroutable] : unroutable) {
    build();
    provide("svc", {"n1"});
    transport->nodes["n1"].reply = mesh::RemoteError{"busy"};
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(route("svc")) << name;
    ASSERT_EQ(router->circuit_breakers().breaker("svc")->state, ServiceBreakerState::Open) << name;
    clock_->advance(10s);
    // Applied after the open wait, so the requests that follow are admitted as half-open trials
    // and then find no node to go to.
    make_unroutable(*this);
    // Thirty is well past the eleven requests a half-open round lets through. If such trials kept
    // their places, the quota would be gone by the end of this loop.
    for (int i = 0; i < 30; ++i) (void)route("svc");
    // The providers come back.
    provide("svc", {"n1"});
    // An empty script clears both the "busy" reply and any breaker error, so n1 echoes again.
    transport->nodes["n1"] = NodeScript{};
    // Undoes the mark from the "every node unhealthy" case, where n1 would otherwise stay out
    // until its retry time.
    drive(router->health_checker().set_node_status("n1", NodeHealthStatus::Healthy));
    bool answered = false;
    // At most 100 steps of 100 ms, which is the 10 s open wait. Recovery may take that long but no
    // longer.
    for (int i = 0; i < 100 && !answered; ++i) {
      answered = route("svc").has_value();
      if (!answered) clock_->advance(100ms);
    }
    EXPECT_TRUE(answered) << name << ": refused past the open wait";
    // The loop above stops at its first answer. These ten supply enough successes to close the
    // breaker whatever the first answer counted for.
    for (int i = 0; i < 10; ++i) (void)route("svc");
    EXPECT_EQ(router->circuit_breakers().breaker("svc")->state, ServiceBreakerState::Closed) << name;
  }
}

// A half-open round whose trials never report (their callers vanished) starts again one
// open wait later, so the breaker always leaves HalfOpen.
TEST(ServiceBreakerTest, AHalfOpenRoundWithoutOutcomesStartsAgain) {
  auto clock = std::make_shared<ManualClock>();
  // Two failures open this breaker and the quota is three, so a round lets four requests through
  // and three successes close it.
  ServiceCircuitBreakers breakers(clock, BreakerSettings{10s, 2, 3});
  for (int i = 0; i < 2; ++i) breakers.record_failure("svc");
  EXPECT_FALSE(breakers.allow_request("svc"));
  clock->advance(10s);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(breakers.allow_request("svc")) << i;  // the first and the quota of 3
  EXPECT_FALSE(breakers.allow_request("svc"));
  clock->advance(9s);
  EXPECT_FALSE(breakers.allow_request("svc"));
  // The round began at 10 s, so the refusal at 19 s is still inside it and the request at 20 s
  // starts a new one.
  clock->advance(1s);
  EXPECT_TRUE(breakers.allow_request("svc"));
  for (int i = 0; i < 3; ++i) breakers.record_success("svc");
  EXPECT_EQ(breakers.breaker("svc")->state, ServiceBreakerState::Closed);
  // A trial given back is admitted again at once.
  for (int i = 0; i < 2; ++i) breakers.record_failure("svc");
  clock->advance(10s);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(breakers.allow_request("svc"));
  EXPECT_FALSE(breakers.allow_request("svc"));
  // Exactly one place comes free, and the next request takes it without any clock step.
  breakers.abandon_trial("svc");
  EXPECT_TRUE(breakers.allow_request("svc"));
}

// A request's deadline is that request's failure: it counts against its service's
// breaker, never against its node, so the node's other services keep being routed.
TEST_F(RouterTest, DeadlinesOfOneServiceLeaveItsNodeUsableForTheOthers) {
  provide("slow", {"n1"});
  provide("fast", {"n1"});
  for (int i = 0; i < 5; ++i) {
    // Both services share n1, so the hang is switched on for the slow request and off again before
    // the fast one is sent.
    transport->nodes["n1"].hang = true;
    auto slow = asio::co_spawn(io_, router->route("slow", text_message("x"), clock_->now() + 1s), asio::use_future);
    settle();
    clock_->advance(1s);
    settle();
    // Checked before get(), which would block the test run for good if the request had not
    // finished.
    ASSERT_EQ(slow.wait_for(0s), std::future_status::ready);
    const auto r = slow.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RoutingError::Kind::Timeout);
    transport->nodes["n1"].hang = false;
    EXPECT_TRUE(route("fast")) << "after " << i + 1 << " time-outs of another service";
  }
  EXPECT_EQ(drive(router->health_checker().health_of("n1"))->status, NodeHealthStatus::Healthy);
  // The successes of "fast" on the same node do not reset this count, because breakers are kept
  // per service.
  EXPECT_EQ(router->circuit_breakers().breaker("slow")->consecutive_failures, 5u);
  // A link failure is the node's.
  transport->nodes["n1"].error = TransportError::network("reset");
  // The replies to "fast" left the node without failures in a row, so these three are the ones
  // that reach the limit.
  for (int i = 0; i < 3; ++i) (void)route("fast");
  EXPECT_EQ(drive(router->health_checker().health_of("n1"))->status, NodeHealthStatus::Unhealthy);
}

// --- the deadline ---------------------------------------------------------------------

TEST_F(RouterTest, ASilentNodeTimesOutAtTheDeadline) {
  provide("svc", {"n1"});
  transport->nodes["n1"].hang = true;
  auto done = asio::co_spawn(io_, router->route_message("svc", text_message("x"), clock_->now() + 2s), asio::use_future);
  settle();
  // The load is raised while the request waits. It has to drop again on the time-out path as well,
  // or a node that fell silent once would look busy for ever to the least-loaded strategy.
  EXPECT_EQ(router->load_balancer().load_of("n1"), 1u);
  clock_->advance(1999ms);
  // One millisecond short of the deadline the request must still be pending, which shows that the
  // 2 s are used in full.
  settle();
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  clock_->advance(1ms);
  settle();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime error: Remote routing failed: Timeout routing to service: svc");
  EXPECT_EQ(router->load_balancer().load_of("n1"), 0u);
  EXPECT_EQ(router->circuit_breakers().breaker("svc")->consecutive_failures, 1u);
  EXPECT_EQ(transport->calls.size(), 1u) << "a request that may have arrived is not sent again";
}

// A connection that breaks at the deadline fails its requests a moment before the
// caller's timer: waiting their turn unsent, or written and cut with the line. Either
// way the request ended at its deadline, and one that may have arrived is not sent again.
TEST_F(RouterTest, AFailureThatComesWithTheDeadlineIsATimeout) {
  for (const auto& error : {TransportError::dropped_unsent("Connection dropped before the request was sent"),
                            TransportError::connection_failed("Connection closed")}) {
    build();
    provide("svc", {"n1", "n2"});
    // The delay equals the request's deadline, so the node's error and the router's own timer fall
    // due at the same clock step.
    transport->nodes["n1"].delay = 2s;
    transport->nodes["n1"].error = error;
    // If the router did move on, the request would hang at n2, and the readiness check below would
    // fail instead of a successful echo hiding the second attempt.
    transport->nodes["n2"].hang = true;
    auto done = asio::co_spawn(io_, router->route_message("svc", text_message("x"), clock_->now() + 2s), asio::use_future);
    settle();
    clock_->advance(2s);
    settle();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << error.to_string();
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Runtime error: Remote routing failed: Timeout routing to service: svc")
        << error.to_string();
    EXPECT_EQ(transport->calls, std::vector<std::string>{"n1"}) << error.to_string();
  }
}

// The transport's own limit is the deadline rounded up to its milliseconds, never down:
// a limit that ran out first would end the request as a transport error.
TEST_F(RouterTest, TheTransportsLimitEndsNoSoonerThanTheDeadline) {
  provide("svc", {"n1"});
  transport->nodes["n1"].keeps_limit = true;
  // The deadline is 1.5 ms and the transport's limit counts whole milliseconds. Rounded up it is 2
  // ms and the router's deadline comes first; rounded down it would be 1 ms, and the request would
  // end at the first clock step below.
  auto done = asio::co_spawn(io_, router->route_message("svc", text_message("x"), clock_->now() + 1500us),
                             asio::use_future);
  settle();
  clock_->advance(1ms);
  settle();
  EXPECT_NE(done.wait_for(0s), std::future_status::ready) << "ended before its deadline";
  clock_->advance(500us);
  settle();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime error: Remote routing failed: Timeout routing to service: svc");
}

TEST_F(RouterTest, ACallerThatStopsWaitingStillCountsTheFailure) {
  provide("svc", {"n1"});
  transport->nodes["n1"].hang = true;
  auto work = [](std::shared_ptr<MeshRouter> r, std::shared_ptr<ManualClock> c) -> asio::awaitable<bool> {
    auto raced = co_await (r->route("svc", text_message("x"), c->now() + 10s) || c->sleep_until(c->now() + 1s));
    // Index 1 is the sleep, so true means that the caller's wait ended first and the routing call
    // was cancelled.
    co_return raced.index() == 1;
  };
  auto done = asio::co_spawn(io_, work(router, clock_), asio::use_future);
  settle();
  advance(1s);
  ASSERT_TRUE(done.get());
  // Cancellation skips the code after the pending await, and still the load is released and the
  // failure recorded once in the metrics and once in the breaker.
  EXPECT_EQ(router->load_balancer().load_of("n1"), 0u);
  EXPECT_EQ(router->metrics().failed_requests.load(), 1u);
  EXPECT_EQ(router->circuit_breakers().breaker("svc")->consecutive_failures, 1u);
}

// --- another node only while the request cannot have left -------------------------------

TEST_F(RouterTest, OnlyFailuresBeforeSendingMoveOn) {
  struct Case {
    const char* name;
    TransportError error;
    std::vector<std::string> calls;
  };
  // The kind of error alone does not decide. connection_failed appears in three cases, and the one
  // with the text "Connection closed" stays on n1, while "TCP connection failed" and "Circuit
  // breaker open" move on. Rewording these texts in the transport can therefore change whether a
  // request is sent a second time.
  const std::vector<Case> cases = {
      {"unknown peer", TransportError::peer_not_found("n1"), {"n1", "n2"}},
      {"no connection", TransportError::connection_failed("TCP connection failed: refused"), {"n1", "n2"}},
      {"handshake", TransportError::tls("TLS handshake failed: x"), {"n1", "n2"}},
      {"node breaker", TransportError::connection_failed("Circuit breaker open for n1: retry"), {"n1", "n2"}},
      {"lost after writing", TransportError::connection_failed("Connection closed"), {"n1"}},
      {"network", TransportError::network("Read error: reset"), {"n1"}},
      {"transport timeout", TransportError::timeout(), {"n1"}},
  };
  for (const auto& c : cases) {
    // The fresh round robin makes n1 the first choice in each case. Without the rebuild the turn
    // could start at n2, and the error set on n1 would not be met.
    build();
    provide("svc", {"n1", "n2"});
    transport->nodes["n1"].error = c.error;
    const auto r = route("svc");
    EXPECT_EQ(transport->calls, c.calls) << c.name;
    // n2 has no script and echoes, so the request succeeds exactly when the router moved on to it.
    EXPECT_EQ(r.has_value(), c.calls.size() == 2) << c.name;
  }
}

TEST_F(RouterTest, AtMostThreeNodesWithinTheDeadline) {
  provide("svc", {"n1", "n2", "n3", "n4"});
  // An unknown peer is a failure before sending, so each node lets the router go on and only its
  // cap on attempts stops it before the fourth.
  for (const auto* n : {"n1", "n2", "n3", "n4"}) transport->nodes[n].error = TransportError::peer_not_found(n);
  const auto text = failure_text("svc");
  ASSERT_EQ(transport->calls.size(), 3u);
  // Three distinct names show that a failed node is not asked again within the same request.
  EXPECT_EQ(std::set<std::string>(transport->calls.begin(), transport->calls.end()).size(), 3u);
  // The caller sees the error of the last node asked, not of the first.
  EXPECT_EQ(text, "Runtime error: Remote routing failed: Transport error: Transport error: Peer not found: " +
                      transport->calls.back());
  // Counted per request, not per attempt: three calls to the transport make one routed request.
  EXPECT_EQ(router->metrics().total_requests.load(), 1u);

  build();
  provide("svc", {"n1", "n2"});
  transport->nodes["n1"].error = TransportError::peer_not_found("n1");
  // The deadline equals the current time, so it has passed already when the first node fails. That
  // one attempt is still made.
  auto r = drive(router->route("svc", text_message("x"), clock_->now()));
  EXPECT_FALSE(r);
  EXPECT_EQ(transport->calls.size(), 1u) << "no second node once the deadline has passed";
}

TEST_F(RouterTest, NodesTheTransportRefusesArePassedOver) {
  provide("svc", {"n1", "n2"});
  transport->refusing.insert("n1");
  ASSERT_TRUE(route("svc"));
  ASSERT_TRUE(route("svc"));
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"n2", "n2"}));
  transport->refusing.insert("n2");
  (void)route("svc");
  EXPECT_EQ(transport->calls.size(), 3u) << "with every node refused one is still asked, for the transport's text";
}

TEST_F(RouterTest, ThreeTransportFailuresMakeANodeUnhealthyAndAReplyHealthy) {
  provide("svc", {"n1", "n2"});
  transport->nodes["n1"].error = TransportError::network("reset");
  // A network error does not move on to the other node, so the turns alternate strictly and n1
  // fails on the first, third and fifth request, exactly three times.
  for (int i = 0; i < 6; ++i) (void)route("svc");  // n1 fails on every other turn
  EXPECT_EQ(drive(router->health_checker().health_of("n1"))->status, NodeHealthStatus::Unhealthy);
  transport->calls.clear();
  // The provider table still lists n1 as fit to use, so it is the router's own health record that
  // keeps it out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(route("svc"));
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"n2", "n2", "n2"}))
      << "discovery does not undo what routing saw";
  transport->nodes["n1"].error.reset();
  clock_->advance(kUnhealthyRetryAfter);
  // Two requests cover both nodes whichever has the next turn, so n1 is asked once and its reply
  // restores it.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(route("svc"));
  EXPECT_EQ(drive(router->health_checker().health_of("n1"))->status, NodeHealthStatus::Healthy);
}

TEST_F(RouterTest, AWorkerAsksTheFirstReachableControlPlanePeer) {
  build(/*worker=*/true);
  transport->nodes["cp1"].error = TransportError::connection_failed("TCP connection failed: refused");
  ASSERT_TRUE(route("anything"));
  ASSERT_TRUE(route("anything"));
  // The second request starts at cp1 again: peers are tried in their listed order without taking
  // turns, and one failed connection is not enough to leave cp1 out.
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"cp1", "cp2", "cp1", "cp2"}));
  EXPECT_EQ(discoveries, 0);
}

// --- construction, local services, registry changes -----------------------------------

TEST_F(RouterTest, ARouterNeedsTheNodesTransport) {
  MeshRouterParts parts;
  parts.node_id = "n9";
  // No transport is set, and creation reports that as an error value instead of returning a router
  // that would fail on its first request.
  auto made = MeshRouter::create(std::move(parts), {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "Invalid routing configuration: Node n9 has no mesh transport");
}

TEST_F(RouterTest, ANodeWithoutRegistryOrTransportGetsNoRouter) {
  mesh::MeshNodeConfig config;
  config.node_id = "n1";
  // The node lacks both a registry and a transport, and the registry is checked first. The worker
  // variant below skips that check and so reaches the one for the transport.
  auto made = drive(create_mesh_router(mesh::MeshNode::create(config, {}), clock_));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(),
            "Invalid routing configuration: Failed to get registry: Configuration error: Registry not initialized for "
            "node n1. Use MeshCluster::create_cluster() to properly initialize the mesh.");
  config.is_worker = true;  // a worker needs no registry, but no router makes a transport of its own
  made = drive(create_mesh_router(mesh::MeshNode::create(config, {}), clock_));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "Invalid routing configuration: Node n1 has no mesh transport");
}

TEST_F(RouterTest, FastLocalRegistrationAnswersHereAndOverTheTransport) {
  const ModuleId module{"billing", "1.2.0", "a"};
  const std::string service = "module:" + module.to_string();
  auto echo = [module](BusMessage request) { return node_echo(module, std::move(request)); };
  // Registered first and then replaced under the same name. If the first handler stayed in place,
  // the route below would fail with "replaced".
  drive(router->register_local_service(service, [](BusMessage) -> asio::awaitable<Result<BusMessage>> {
    co_return fail(CoreError::runtime("replaced"));
  }));
  drive(router->register_local_service(service, echo));

  auto r = route(service, "greet");
  ASSERT_TRUE(r);
  const auto& reply = std::get<Response::Message>(r->value).message;
  EXPECT_EQ(reply.topic, "reply:greet");
  EXPECT_TRUE(payload_text(reply).starts_with("Echo from billing@1.2.0/a"));
  // The router found the local handler and answered without sending anything, although no provider
  // was listed for the service.
  EXPECT_TRUE(transport->calls.empty());
  EXPECT_EQ(router->routes()->at(service).node_ids, std::vector<std::string>{"self"});
  EXPECT_EQ(drive(router->health_checker().health_of("self"))->status, NodeHealthStatus::Healthy);

  // The same registration also installs a handler on the transport, keyed by the service name, so
  // that other nodes can reach the service. The rest of the test calls it the way an incoming
  // request from n1 would.
  auto handler = transport->message_handlers().get(service);
  ASSERT_TRUE(handler);
  mesh::ServiceRequest request{service, "c", mesh::ServiceMessage{"t", {'h', 'i'}}};
  auto served = drive((**handler)(request, "n1"));
  ASSERT_TRUE(served);
  const auto& answer = std::get<mesh::ServiceResult::Reply>(served->value).message;
  EXPECT_EQ(answer.topic, "reply:t");
  EXPECT_EQ(std::string(answer.payload.begin(), answer.payload.end()), "Echo from billing@1.2.0/a: hi");
}

TEST_F(RouterTest, AProviderChangeRebuildsTheRoute) {
  // Set before the router is told, because the rebuild runs discovery and takes the nodes from its
  // result.
  providers["svc"] = {DiscoveredProvider{ModuleId{"m", "1", "i"}, "n1", true},
                      DiscoveredProvider{ModuleId{"m", "1", "j"}, "n2", false}};
  const KyrCommand added{KyrCommand::RegisterServiceProvider{"svc", "n1", "svc-svc", "mesh://n1/svc"}};
  drive(router->on_registry_applied(added));
  EXPECT_EQ(router->routes()->at("svc").node_ids, std::vector<std::string>{"n1"});
  // Discovery's verdict on n2 goes into the health records too, not just into the stored route.
  EXPECT_EQ(drive(router->health_checker().health_of("n2"))->status, NodeHealthStatus::Unhealthy);
  ASSERT_TRUE(route("svc"));
  EXPECT_EQ(discoveries, 1) << "a stored route is used without asking the registry";

  // With no providers left the route is removed, not kept as an empty list, so later requests go
  // back to asking discovery.
  providers["svc"].clear();
  drive(router->on_registry_applied(KyrCommand{KyrCommand::UnregisterServiceProvider{"svc", "n1"}}));
  EXPECT_FALSE(router->routes()->contains("svc"));
}

TEST_F(RouterTest, ResourceReportsStopWithTheRouter) {
  MeshRouterParts parts;
  parts.node_id = "self";
  parts.transport = transport;
  parts.clock = clock_;
  int samples = 0;
  // The callback refers to a local variable, so sampling must have stopped before the test
  // returns. The shutdown below sees to that.
  parts.sample_resources = [&samples] {
    ++samples;
    return ResourceReport{100, 50, 4, 1.5f, {}};
  };
  // A real executor is passed here, unlike in build(), since the repeated sampling runs in the
  // background.
  auto made = MeshRouter::create(std::move(parts), io_.get_executor());
  ASSERT_TRUE(made);
  settle();
  EXPECT_EQ(samples, 1) << "the first sample is taken at once";
  EXPECT_EQ((*made)->load_balancer().resource_reports.get("self")->available_memory, 50u);
  advance(5s);
  EXPECT_EQ(samples, 2);
  drive((*made)->shutdown_router());
  // A second shutdown must be harmless.
  drive((*made)->shutdown_router());
  // Four sampling periods of 5 s, long enough for a loop that was still running to show itself.
  advance(20s);
  EXPECT_EQ(samples, 2);
}

// The host's own figures, read from the kernel: memory, processors and, from the second
// sample on, the share of CPU time busy since the first.
TEST(HostResourcesTest, ASampleReadsMemoryProcessorsAndUsage) {
  // Sets the starting point for the usage figure, which the second sample measures over the time
  // between the two.
  const auto first = sample_host_resources();
  EXPECT_GT(first.total_memory, 0U);
  EXPECT_GT(first.available_memory, 0U);
  EXPECT_LE(first.available_memory, first.total_memory);
  EXPECT_GE(first.cpu_count, 1U);
  // Keeps one thread busy for 100 ms of real time, so that the usage since the first sample has to
  // come out above zero on a machine with many processors too.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // volatile keeps the compiler from dropping the counter's updates.
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const auto second = sample_host_resources();
  EXPECT_GT(second.cpu_usage, 0.0F);
  EXPECT_LE(second.cpu_usage, 100.0F);
}

// --- forwarded registrations ------------------------------------------------------------

TEST_F(RouterTest, ForwardedRegistrationsFromHostilePeersAreRefused) {
  auto handler = transport->forwarded_registration_handler();
  ASSERT_TRUE(handler) << "the router installs its handler on the transport";
  struct Case {
    const char* name;
    std::string service;
    std::string target;
    std::string sender;
    std::optional<std::string> error;
  };
  const std::string refused = "Forwarded registration refused: ";
  // The sender has to be the very node it registers, so n1 cannot register n2 although both are
  // members, and it has to belong to the cluster, which n7 does not. The remaining cases keep n1
  // on both sides, so the service name alone decides them.
  const std::vector<Case> cases = {
      {"accepted", "billing.invoice", "n1", "n1", std::nullopt},
      {"module target", "module:billing@1.2.0/a", "n2", "n2", std::nullopt},
      {"other node's id", "billing", "n2", "n1", refused + "sender n1 is not the provider node"},
      {"non-member", "billing", "n7", "n7", refused + "node n7 is not a cluster member"},
      {"upper case", "Billing", "n1", "n1", refused + "invalid service name"},
      {"empty segment", "billing..x", "n1", "n1", refused + "invalid service name"},
      {"trailing dot", "billing.", "n1", "n1", refused + "invalid service name"},
      {"space", "bill ing", "n1", "n1", refused + "invalid service name"},
      {"empty", "", "n1", "n1", refused + "invalid service name"},
      {"empty module", "module:", "n1", "n1", refused + "invalid service name"},
      {"too long", std::string(257, 'a'), "n1", "n1", refused + "invalid service name"},
  };
  for (const auto& c : cases) {
    submitted.clear();
    auto outcome = drive((*handler)(c.service, c.target, ModuleMetadata{}, c.sender));
    EXPECT_EQ(outcome.success, !c.error) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    // A refused registration must leave nothing behind for the registry, whatever the outcome
    // says.
    EXPECT_EQ(submitted.size(), c.error ? 0u : 1u) << c.name;
  }
  submitted.clear();
  (void)drive((*handler)(std::string(256, 'a'), "n1", ModuleMetadata{}, "n1"));
  ASSERT_EQ(submitted.size(), 1u) << "256 bytes is still a name";
  const auto& command = std::get<KyrCommand::RegisterServiceProvider>(submitted[0].value);
  // The module id and the endpoint are built from the validated name and the provider's node id,
  // not taken from the metadata the peer sent.
  EXPECT_EQ(command.module_id, "svc-" + std::string(256, 'a'));
  EXPECT_EQ(command.endpoint, "mesh://n1/" + std::string(256, 'a'));

  submit_error = "no leader";
  auto failed = drive((*handler)("billing", "n1", ModuleMetadata{}, "n1"));
  EXPECT_EQ(failed.error, "Raft registration failed: no leader");

  MeshRouterParts bare;
  bare.node_id = "self";
  bare.transport = transport;
  // Accepts any node, so the registration passes the membership check and what remains to fail on
  // is the absent submit callback.
  bare.is_member = [](const std::string&) { return true; };
  auto without_registry = MeshRouter::create(std::move(bare), {});
  ASSERT_TRUE(without_registry);
  auto outcome = drive((*without_registry)->handle_forwarded_registration("billing", "n1", "n1"));
  EXPECT_EQ(outcome.error, "Leader has no registry");
}

}  // namespace
}  // namespace kyr::core::mesh_routing
