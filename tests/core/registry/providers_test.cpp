// Target resolution: round robin with the health filter, broadcast, module, reply,
// dynamic endpoints and sticky sessions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "core/log/log_capture.hpp"
#include "registry_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {


class FakeEndpoints final : public endpoints::EndpointRegistry {
 public:
  std::map<std::string, endpoints::EndpointRecord> records;
  boost::asio::awaitable<std::optional<endpoints::EndpointRecord>> get(std::string id) override {
    auto it = records.find(id);
    if (it == records.end()) co_return std::nullopt;
    co_return it->second;
  }
};

class ProvidersTest : public RegistryFixture {
 protected:
  // Registers a, b, c (in that order of names) as providers of svc.
  std::vector<ModuleId> three_providers() {
    for (const char* n : {"a", "b", "c"}) add(mid(n), provides({"svc"}));
    return *run(registry_->find_providers("svc"));
  }
  // Takes the three roads to one instance in turn (the list, the single pick, and the
  // pick without waiting that the bus tries first, awaiting select_one where it cannot
  // answer), which share one counter: every sequence below holds for each.
  ModuleId pick(const std::string& service) {
    const auto road = picks_++ % 3;
    if (road == 2) {
      if (auto now = registry_->select_one_now(MessageTarget::service(service))) {
        EXPECT_TRUE(now->has_value() && (*now)->has_value());
        return *now && **now ? ***now : ModuleId{};
      }
    }
    if (road != 0) {
      auto one = run(registry_->select_one(MessageTarget::service(service)));
      EXPECT_TRUE(one.has_value() && one->has_value());
      return one && *one ? **one : ModuleId{};
    }
    auto r = run(registry_->select_instance(MessageTarget::service(service)));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 1U);
    return r->empty() ? ModuleId{} : r->front();
  }
  std::size_t picks_ = 0;
  void set_health(const ModuleId& id, HealthStatus s) {
    ASSERT_TRUE(run(registry_->update_health(id, std::move(s))).has_value());
  }
};

TEST_F(ProvidersTest, RoundRobinFollowsLookupOrderAndWraps) {
  const auto order = three_providers();
  ASSERT_EQ(order.size(), 3U);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pick("svc"), order[i % 3]) << i;
  EXPECT_EQ(registry_->selection_counter(), 4U);
}

// Health of each of the three providers in lookup order, and the selection sequence
// expected for six calls, as indices into that order.
struct HealthCase {
  const char* name;
  std::vector<std::optional<HealthStatus>> health;  // nullopt: leave as registered
  std::vector<std::size_t> picks;
};

TEST_F(ProvidersTest, HealthFilterTable) {
  const HealthCase cases[] = {
      {"unhealthy one is skipped", {HealthStatus::unhealthy("x"), HealthStatus::healthy(), HealthStatus::healthy()},
       {1, 2, 1, 2, 1, 2}},
      {"degraded and unknown stay candidates",
       {HealthStatus::degraded("slow"), std::nullopt, HealthStatus::healthy()},
       {0, 1, 2, 0, 1, 2}},
      {"only one healthy", {HealthStatus::unhealthy("x"), HealthStatus::unhealthy("y"), HealthStatus::healthy()},
       {2, 2, 2, 2, 2, 2}},
      {"all unhealthy falls back to all",
       {HealthStatus::unhealthy("x"), HealthStatus::unhealthy("y"), HealthStatus::unhealthy("z")},
       {0, 1, 2, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_ = InMemoryRegistry::create();
    const auto order = three_providers();
    for (std::size_t i = 0; i < 3; ++i) {
      if (c.health[i]) set_health(order[i], *c.health[i]);
    }
    for (std::size_t k = 0; k < c.picks.size(); ++k) EXPECT_EQ(pick("svc"), order[c.picks[k]]) << "call " << k;
  }
}

// Long lists, and a lone provider, which is chosen even when unhealthy: the healthy ones
// in lookup order, round.
TEST_F(ProvidersTest, LongListsAndALoneProviderPickAsShortOnesDo) {
  for (const std::size_t size : {1U, 64U, 65U}) {
    SCOPED_TRACE(size);
    registry_ = InMemoryRegistry::create();
    picks_ = 0;
    for (std::size_t i = 0; i < size; ++i) add(mid(fmt::format("p{:03}", i)), provides({"svc"}));
    const auto order = *run(registry_->find_providers("svc"));
    ASSERT_EQ(order.size(), size);
    std::vector<ModuleId> healthy;
    for (std::size_t i = 0; i < size; ++i) {
      if (i % 3 == 0) {
        set_health(order[i], HealthStatus::unhealthy("x"));
      } else {
        healthy.push_back(order[i]);
      }
    }
    const auto& expected = healthy.empty() ? order : healthy;
    for (std::size_t k = 0; k < 2 * expected.size() + 1; ++k) {
      EXPECT_EQ(pick("svc"), expected[k % expected.size()]) << "call " << k;
    }
  }
}

TEST_F(ProvidersTest, CounterIsSharedAcrossServices) {
  add(mid("a"), provides({"one"}));
  add(mid("b"), provides({"two"}));
  add(mid("c"), provides({"two"}));
  const auto two = *run(registry_->find_providers("two"));
  EXPECT_EQ(pick("two"), two[0]);  // counter 0
  EXPECT_EQ(pick("one"), mid("a"));  // counter 1
  EXPECT_EQ(pick("two"), two[0]);  // counter 2: every second step of the shared count
}

// Selection remembers a service's providers; every registration and unregistration
// must be seen by the very next pick.
TEST_F(ProvidersTest, PicksFollowRegistrationsAndUnregistrations) {
  add(mid("a"), provides({"svc"}));
  EXPECT_EQ(pick("svc"), mid("a"));
  EXPECT_EQ(pick("svc"), mid("a"));
  add(mid("b"), provides({"svc"}));
  const auto both = *run(registry_->find_providers("svc"));
  ASSERT_EQ(both.size(), 2U);
  const auto n = registry_->selection_counter();
  EXPECT_EQ(pick("svc"), both[n % 2]);
  EXPECT_EQ(pick("svc"), both[(n + 1) % 2]);
  ASSERT_TRUE(run(registry_->unregister_module(mid("a"))).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pick("svc"), mid("b")) << i;
  ASSERT_TRUE(run(registry_->unregister_module(mid("b"))).has_value());
  EXPECT_TRUE(run(registry_->select_instance(MessageTarget::service("svc")))->empty());
}

TEST_F(ProvidersTest, NoProviderIsAnEmptyAnswerAndDoesNotCount) {
  add(mid("a"), provides({"svc"}));
  EXPECT_TRUE(run(registry_->select_instance(MessageTarget::service("none")))->empty());
  EXPECT_TRUE(run(registry_->select_instance(MessageTarget::broadcast("none")))->empty());
  EXPECT_TRUE(run(registry_->select_instance(MessageTarget::reply()))->empty());
  EXPECT_FALSE(run(registry_->select_one(MessageTarget::service("none")))->has_value());
  EXPECT_FALSE(run(registry_->select_one(MessageTarget::reply()))->has_value());
  // Answered at once from the remembered (empty) list; other targets are not.
  auto now = registry_->select_one_now(MessageTarget::service("none"));
  ASSERT_TRUE(now.has_value());
  EXPECT_FALSE(now->value().has_value());
  EXPECT_FALSE(registry_->select_one_now(MessageTarget::reply()).has_value());
  EXPECT_FALSE(registry_->select_one_now(MessageTarget::module(mid("a"))).has_value());
  EXPECT_EQ(registry_->selection_counter(), 0U);
  // Other targets answer as the list's first.
  EXPECT_EQ(run(registry_->select_one(MessageTarget::module(mid("a"))))->value(), mid("a"));
  EXPECT_FALSE(run(registry_->select_one(MessageTarget::module(mid("b")))).has_value());
}

TEST_F(ProvidersTest, BroadcastReturnsEveryProviderWithoutHealthFilterOrCounter) {
  const auto order = three_providers();
  set_health(order[0], HealthStatus::unhealthy("x"));
  EXPECT_EQ(*run(registry_->select_instance(MessageTarget::broadcast("*"))), order);
  EXPECT_EQ(registry_->selection_counter(), 0U);
}

TEST_F(ProvidersTest, ModuleTargetMustMatchAllThreeParts) {
  add(mid("a", "1.0.0", "x"), provides({"svc"}));
  EXPECT_EQ(*run(registry_->select_instance(MessageTarget::module(mid("a", "1.0.0", "x")))),
            std::vector<ModuleId>{mid("a", "1.0.0", "x")});
  EXPECT_FALSE(run(registry_->select_instance(MessageTarget::module(mid("a", "1.0.0", "y")))).has_value());
}

TEST_F(ProvidersTest, DynamicEndpointTable) {
  const auto target = MessageTarget::dynamic_endpoint("e1");
  auto unset = run(registry_->select_instance(target));
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().kind(), CoreError::Kind::EndpointNotFound);
  EXPECT_EQ(unset.error().to_string(), "Dynamic endpoint not found: e1");

  auto endpoints = std::make_shared<FakeEndpoints>();
  registry_->set_endpoint_registry(endpoints);
  EXPECT_EQ(run(registry_->select_instance(target)).error().kind(), CoreError::Kind::EndpointNotFound);

  endpoints::EndpointRecord live;
  live.endpoint_id = "e1";
  live.owner = mid("owner", "2.0.0", "z");  // need not be registered
  live.registered_at = std::chrono::steady_clock::now();
  endpoints->records["e1"] = live;
  EXPECT_EQ(*run(registry_->select_instance(target)), std::vector<ModuleId>{live.owner});

  endpoints::EndpointRecord expired = live;
  expired.registered_at = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  expired.ttl = std::chrono::seconds(5);
  endpoints->records["e1"] = expired;
  EXPECT_EQ(run(registry_->select_instance(target)).error().to_string(), "Dynamic endpoint not found: e1");
}

TEST_F(ProvidersTest, SessionsPinRegisteredInstancesAndFallBackOtherwise) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  const auto order = three_providers();
  const auto target = MessageTarget::service("svc");

  // A valid session names the instance in full.
  RoutingSession pinned{order[2].to_string(), std::nullopt};
  EXPECT_EQ(*run(registry_->select_instance_for_session(target, pinned)), std::vector<ModuleId>{order[2]});
  EXPECT_EQ(registry_->selection_counter(), 0U);
  auto routed = capture.sink().find("Session-aware routing to specific instance");
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->field("target")->text(), "Service(\"svc\")");

  // Expired one second ago: falls back and counts.
  RoutingSession expired{order[2].to_string(), std::chrono::system_clock::now() - std::chrono::seconds(1)};
  EXPECT_EQ(run(registry_->select_instance_for_session(target, expired))->size(), 1U);
  EXPECT_EQ(capture.sink().count("Session expired, falling back to load balancing"), 1U);
  EXPECT_EQ(registry_->selection_counter(), 1U);

  // Name and version only: the instance drawn at random never matches.
  RoutingSession partial{order[2].name + "@" + order[2].version, std::nullopt};
  EXPECT_EQ(run(registry_->select_instance_for_session(target, partial))->size(), 1U);
  auto warned = capture.sink().find("Session target instance not found, falling back to load balancing");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->field("instance_id")->text(), partial.target_instance);
  EXPECT_EQ(registry_->selection_counter(), 2U);

  // No session at all.
  EXPECT_EQ(run(registry_->select_instance_for_session(target, std::nullopt))->size(), 1U);
  EXPECT_EQ(registry_->selection_counter(), 3U);
}

}  // namespace
}  // namespace kyr::core::registry::testing
