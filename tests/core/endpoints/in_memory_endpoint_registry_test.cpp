#include "core/endpoints/in_memory_endpoint_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "support/runtime_fixture.hpp"
#include "support/system_event_text.hpp"

namespace kyr::core::endpoints {
namespace {

using kyr::test::endpoint_event_text;

EndpointRecord record(std::string id, ModuleId owner) {
  EndpointRecord r;
  r.endpoint_id = std::move(id);
  r.owner = std::move(owner);
  r.registered_at = std::chrono::steady_clock::now();
  return r;
}

TEST(InMemoryEndpointRegistryTest, ExpiredEndpointsReadAsAbsent) {
  InMemoryEndpointRegistry registry;
  const ModuleId owner{"o", "1", "a"};
  registry.insert(record("live", owner));
  auto old = record("old", owner);
  old.registered_at -= std::chrono::seconds(5);
  old.ttl = std::chrono::seconds(5);
  registry.insert(old);
  auto future = record("future", owner);
  future.registered_at += std::chrono::hours(1);  // a clock reading before it counts as no time elapsed
  future.ttl = std::chrono::seconds(1);
  registry.insert(future);

  EXPECT_TRUE(registry.find("live").has_value());
  EXPECT_FALSE(registry.find("old").has_value());
  EXPECT_TRUE(registry.find("future").has_value());
  EXPECT_FALSE(registry.find("never").has_value());
  EXPECT_EQ(registry.endpoint_count(), 3U);
}

TEST(InMemoryEndpointRegistryTest, RemovalByOwnerTakesOnlyItsOwnAndPublishesEach) {
  InMemoryEndpointRegistry registry;
  const ModuleId owner{"o", "1", "a"};
  const ModuleId other{"o", "1", "b"};
  std::vector<std::string> published;
  registry.set_event_hook([&](std::string_view topic, std::vector<std::uint8_t> payload) {
    published.push_back(endpoint_event_text(topic, payload));
  });
  registry.insert(record("e1", owner));
  registry.insert(record("e2", owner));
  registry.insert(record("e3", other));
  // The same id registered again by another owner belongs to that owner only.
  registry.insert(record("e2", other));

  EXPECT_EQ(registry.remove_owner_endpoints(owner), std::vector<std::string>{"e1"});
  EXPECT_EQ(published, std::vector<std::string>{"sys.endpoints.removed|e1|owner_unloaded"});
  EXPECT_TRUE(registry.find("e2").has_value());
  EXPECT_EQ(registry.endpoint_count(), 2U);
  EXPECT_TRUE(registry.remove_owner_endpoints(owner).empty());
  EXPECT_EQ(registry.remove_owner_endpoints(other), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_EQ(registry.endpoint_count(), 0U);

  registry.set_event_hook({});
  registry.insert(record("e4", owner));
  EXPECT_EQ(registry.remove_owner_endpoints(owner).size(), 1U);
  EXPECT_EQ(published.size(), 3U);
}

}  // namespace
}  // namespace kyr::core::endpoints

namespace kyr::core::endpoints {
namespace {

using namespace std::chrono_literals;

// A registry on a hand-moved clock that ticks 1 µs per reading, so that no two readings
// are equal, as on a real clock.
class EndpointRegistrationTest : public kyr::core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    registry = InMemoryEndpointRegistry::create([this] { return clock += 1us; });
    registry->set_event_hook([this](std::string_view topic, std::vector<std::uint8_t> payload) {
      std::lock_guard lock(mutex);
      published.push_back(endpoint_event_text(topic, payload));
    });
  }

  static ProvidesLookup providing(std::vector<std::string> provides) {
    return [provides](ModuleId) -> boost::asio::awaitable<std::vector<std::string>> { co_return provides; };
  }

  Result<EndpointInfo> add(const ModuleId& owner, std::string capability = "cap.x",
                           std::optional<std::uint64_t> ttl = std::nullopt,
                           std::vector<std::string> provides = {"*"}) {
    EndpointRegistration registration{owner, "orders.*", std::move(capability), "desc", ttl, "node-1"};
    return run(registry->register_endpoint(std::move(registration), providing(std::move(provides))));
  }

  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::shared_ptr<InMemoryEndpointRegistry> registry;
  std::mutex mutex;
  std::vector<std::string> published;
  const ModuleId owner{"orders", "1.0.0", "a"};
};

TEST_F(EndpointRegistrationTest, RegisteringBuildsTheRecordAndPublishesIt) {
  auto first = add(owner, "cap.x", 60);
  auto second = add(owner);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->expires_in_secs, 59U);  // the time left, truncated
  EXPECT_FALSE(second->expires_in_secs.has_value());
  EXPECT_EQ(first->owner, "orders@1.0.0/a");
  EXPECT_EQ(first->node_id, "node-1");
  EXPECT_EQ(first->topic_pattern, "orders.*");
  EXPECT_EQ(first->description, "desc");
  EXPECT_NE(first->endpoint_id, second->endpoint_id);
  for (const auto& id : {first->endpoint_id, second->endpoint_id}) {
    ASSERT_TRUE(id.starts_with("orders.endpoints.")) << id;
    const auto tail = id.substr(std::string("orders.endpoints.").size());
    EXPECT_EQ(tail.size(), 32U);
    EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  auto stored = registry->find(first->endpoint_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->owner, owner);
  EXPECT_EQ(stored->ttl, 60s);
  EXPECT_EQ(published, (std::vector<std::string>{
                           "sys.endpoints.registered|" + first->endpoint_id + "|orders@1.0.0/a|cap.x",
                           "sys.endpoints.registered|" + second->endpoint_id + "|orders@1.0.0/a|cap.x"}));
}

TEST_F(EndpointRegistrationTest, TheOwnersProvidesListMustCoverTheCapability) {
  struct Case {
    std::vector<std::string> provides;
    std::string capability;
    bool allowed;
  };
  const Case cases[] = {
      {{"storage.*"}, "storage.persistent", true},
      {{"storage"}, "storage.persistent", false},
      {{"*"}, "anything.at.all", true},
      {{"a", "storage.persistent"}, "storage.persistent", true},
      {{}, "storage.persistent", false},  // no declaration, or the lookup failed
      {{"storage.persistent.*"}, "storage.persistent", false},
  };
  for (const auto& c : cases) {
    auto got = add(owner, c.capability, std::nullopt, c.provides);
    EXPECT_EQ(got.has_value(), c.allowed) << c.capability << " with " << fmt::format("{}", fmt::join(c.provides, ","));
    if (!got) {
      EXPECT_EQ(got.error().kind(), CoreError::Kind::CapabilityDenied);
      EXPECT_EQ(got.error().text(), "Module orders@1.0.0/a does not provide capability 'storage.persistent'. "
                                    "Cannot register endpoint requiring it.");
    }
  }
  // A refusal for the capability takes no slot of the rate window.
  for (int i = 0; i < 97; ++i) ASSERT_TRUE(add(owner)) << i;
  EXPECT_FALSE(add(owner));
}

TEST_F(EndpointRegistrationTest, OneHundredRegistrationsPerSecondAndAThousandEndpointsPerOwner) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(add(owner)) << i;
  auto refused = add(owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), CoreError::rate_limit_exceeded(
                                             "Endpoint registration rate limit exceeded (100/sec)").to_string());
  // Another owner has a window of its own.
  EXPECT_TRUE(add(ModuleId{"orders", "1.0.0", "b"}));

  for (int window = 1; window < 10; ++window) {
    clock += 1s;  // a new window starts with count 1
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(add(owner)) << window << "/" << i;
  }
  clock += 1s;
  // At the limit every refusal still takes a slot, so the 101st is refused by the window.
  for (int i = 0; i < 100; ++i) {
    auto full = add(owner);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), CoreError::Kind::RateLimitExceeded);
    EXPECT_EQ(full.error().to_string(),
              CoreError::rate_limit_exceeded("Module orders@1.0.0/a has reached maximum endpoint limit (1000)")
                  .to_string());
  }
  EXPECT_NE(add(owner).error().to_string().find("(100/sec)"), std::string::npos);
  EXPECT_EQ(registry->list(std::nullopt, owner).size(), 1000U);
}

TEST_F(EndpointRegistrationTest, OnlyTheOwningInstanceUnregisters) {
  auto added = add(owner);
  ASSERT_TRUE(added);
  const auto id = added->endpoint_id;
  published.clear();

  auto missing = registry->unregister("orders.endpoints.none", owner);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::EndpointNotFound);
  EXPECT_EQ(missing.error().text(), "orders.endpoints.none");

  auto other = registry->unregister(id, ModuleId{"orders", "1.0.0", "b"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), CoreError::Kind::PermissionDenied);
  EXPECT_EQ(other.error().text(), "Only the owning module can unregister an endpoint");

  EXPECT_TRUE(registry->unregister(id, owner));
  EXPECT_FALSE(registry->find(id));
  EXPECT_EQ(published, std::vector<std::string>{"sys.endpoints.removed|" + id + "|unregistered"});
  EXPECT_FALSE(registry->unregister(id, owner));
  // The owner's index no longer holds it: unloading the owner removes nothing.
  EXPECT_TRUE(registry->remove_owner_endpoints(owner).empty());
}

TEST_F(EndpointRegistrationTest, ExpiredEndpointsVanishAtOnceAndLeaveAtTheSweep) {
  auto zero = add(owner, "cap.x", 0);
  auto short_lived = add(owner, "cap.x", 5);
  auto unregistered_late = add(owner, "cap.x", 5);
  auto forever = add(owner, "cap.y");
  ASSERT_TRUE(zero && short_lived && unregistered_late && forever);
  EXPECT_FALSE(zero->expires_in_secs.has_value());
  EXPECT_FALSE(registry->find(zero->endpoint_id));
  EXPECT_EQ(registry->list(std::nullopt, std::nullopt).size(), 3U);

  clock += 5s;
  EXPECT_FALSE(registry->find(short_lived->endpoint_id));
  EXPECT_EQ(registry->list(std::nullopt, std::nullopt).size(), 1U);
  // Present until swept, so its owner may still unregister it.
  EXPECT_TRUE(registry->unregister(unregistered_late->endpoint_id, owner));
  published.clear();

  EXPECT_EQ(registry->cleanup_expired_endpoints(), 2U);
  std::sort(published.begin(), published.end());
  std::vector<std::string> expected{"sys.endpoints.removed|" + zero->endpoint_id + "|expired",
                                    "sys.endpoints.removed|" + short_lived->endpoint_id + "|expired"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(published, expected);
  EXPECT_EQ(registry->endpoint_count(), 1U);
  EXPECT_EQ(registry->remove_owner_endpoints(owner), std::vector<std::string>{forever->endpoint_id});
}

TEST_F(EndpointRegistrationTest, AHugeTtlNeverOverflowsTheClock) {
  auto forever = add(owner, "cap.x", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(forever);
  ASSERT_TRUE(forever->expires_in_secs.has_value());
  EXPECT_GT(*forever->expires_in_secs, 100ULL * 365 * 24 * 3600);
  clock += std::chrono::hours(24 * 365);
  EXPECT_TRUE(registry->find(forever->endpoint_id));
  EXPECT_EQ(registry->list(std::nullopt, std::nullopt).size(), 1U);
  EXPECT_EQ(registry->cleanup_expired_endpoints(), 0U);
}

TEST_F(EndpointRegistrationTest, ListFiltersByCapabilityAndWholeOwnerId) {
  const ModuleId same_name_other_instance{"orders", "1.0.0", "b"};
  const ModuleId other_version{"orders", "2.0.0", "a"};
  ASSERT_TRUE(add(owner, "cap.x"));
  ASSERT_TRUE(add(owner, "cap.y"));
  ASSERT_TRUE(add(same_name_other_instance, "cap.x"));
  ASSERT_TRUE(add(other_version, "cap.x"));
  EXPECT_EQ(registry->list(std::nullopt, std::nullopt).size(), 4U);
  EXPECT_EQ(registry->list(std::string("cap.x"), std::nullopt).size(), 3U);
  EXPECT_EQ(registry->list(std::nullopt, owner).size(), 2U);
  auto one = registry->list(std::string("cap.x"), owner);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].owner, "orders@1.0.0/a");
  EXPECT_TRUE(registry->list(std::string("cap.z"), std::nullopt).empty());
}

// Every reload makes a new instance, and every instance that registered once has a
// window: the sweep drops those whose second is over, and keeps a current one, whose
// count still holds.
TEST_F(EndpointRegistrationTest, TheSweepDropsIdleRegistrationWindowsOnly) {
  for (int reload = 0; reload < 5; ++reload) {
    const ModuleId instance{"orders", "1.0.0", fmt::format("r{}", reload)};
    ASSERT_TRUE(add(instance));
    registry->remove_owner_endpoints(instance);  // unloaded for the next reload
  }
  EXPECT_EQ(registry->registration_window_count(), 5U);
  clock += 500ms;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(add(owner)) << i;
  clock += 500ms;  // the reloads' windows are a whole second old, the owner's half of one

  EXPECT_EQ(registry->cleanup_expired_endpoints(), 0U);
  EXPECT_EQ(registry->registration_window_count(), 1U);
  auto refused = add(owner);  // its window survived the sweep with its count
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("(100/sec)"), std::string::npos);

  clock += 500ms;
  EXPECT_EQ(registry->cleanup_expired_endpoints(), 0U);
  EXPECT_EQ(registry->registration_window_count(), 0U);
  EXPECT_TRUE(add(owner));  // a dropped window is a fresh one
  EXPECT_EQ(registry->registration_window_count(), 1U);

  // A clock reading before a window's start counts as no time passed: the window stays.
  clock -= 1h;
  EXPECT_EQ(registry->cleanup_expired_endpoints(), 0U);
  EXPECT_EQ(registry->registration_window_count(), 1U);
}

TEST_F(EndpointRegistrationTest, TheSweepTaskRunsAtOnceThenEachPeriodAndEndsWithTheRegistry) {
  // The task reads the clock on a thread of its own: a clock that is safe to share.
  auto seconds = std::make_shared<std::atomic<int>>(0);
  registry = InMemoryEndpointRegistry::create([seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + std::chrono::seconds(seconds->load());
  });
  ASSERT_TRUE(add(owner, "cap.x", 0));
  InMemoryEndpointRegistry::start_sweep(registry, runtime_.executor(), 20ms);
  for (int i = 0; i < 1000 && registry->endpoint_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(registry->endpoint_count(), 0U);
  // Later passes come each period: on a short one, an endpoint that expires afterwards
  // and the window its registration opened go without waiting a minute.
  ASSERT_TRUE(add(owner, "cap.x", 5));
  *seconds += 5;
  for (int i = 0; i < 1000 && (registry->endpoint_count() != 0 || registry->registration_window_count() != 0); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(registry->endpoint_count(), 0U);
  EXPECT_EQ(registry->registration_window_count(), 0U);
  std::weak_ptr<InMemoryEndpointRegistry> weak = registry;
  registry.reset();
  // The task holds it only while a pass runs, which may be finishing just now.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kyr::core::endpoints
