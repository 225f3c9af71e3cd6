// Registration, health, capability declarations and change listeners.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "registry_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {

// Exercises the in-process registry through its public calls and checks both the answers and the
// side effects: listings, provider lookups, health entries, subscriptions and notified events.
// Each test starts by filling registry_ from the fixture, then changes it and reads it back. Two
// small helpers stand in for collaborators: this listener stores events in arrival order, under a
// mutex so that recording and reading may happen on different threads, and an endpoint registry
// that finds nothing.
class RecordingListener final : public RegistryListener {
 public:
  void on_registry_event(RegistryEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so the caller can go through it while further events
  // arrive.
  std::vector<RegistryEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RegistryEvent> events_;
};

class NullEndpoints final : public endpoints::EndpointRegistry {
 public:
  // Finds no record for any id; the test that uses it looks only at who holds the object, not at
  // lookups.
  boost::asio::awaitable<std::optional<endpoints::EndpointRecord>> get(std::string) override { co_return std::nullopt; }
};

class ModulesTest : public RegistryFixture {};

// Name and version together admit one instance. The instance part does not make a second
// registration distinct, it only appears in the error as the current holder.
TEST_F(ModulesTest, SecondInstanceOfSameVersionIsRefusedAndLeavesNoTrace) {
  add(mid("a", "1.0.0", "x"), provides({"svc"}));
  auto dup = run(registry_->register_module(mid("a", "1.0.0", "y"), provides({"other"}), meta_for(mid("a"))));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), CoreError::Kind::Configuration);
  EXPECT_EQ(dup.error().to_string(),
            "Configuration error: Module a@1.0.0 is already registered with instance x. To reload, unregister the "
            "existing module first.");
  // An absent module is a successful but empty answer from get_module and an error from
  // get_health, hence value() in one check and not in the other.
  EXPECT_FALSE(run(registry_->get_module(mid("a", "1.0.0", "y"))).value().has_value());
  EXPECT_FALSE(run(registry_->get_health(mid("a", "1.0.0", "y"))).has_value());
  EXPECT_EQ(run(registry_->list_modules())->size(), 1U);

  // Instance y, refused for 1.0.0, is accepted for 1.1.0: another version is another slot, so the
  // list grows to two.
  add(mid("a", "1.1.0", "y"), provides({"svc"}));
  EXPECT_EQ(run(registry_->list_modules())->size(), 2U);
}

// All three parts match, so this is an update and not a duplicate. The new capabilities replace
// the old ones instead of being merged: the module is found under other and no longer under svc.
TEST_F(ModulesTest, SameInstanceAgainUpdatesItsRecord) {
  add(mid("a", "1.0.0", "x"), provides({"svc"}));
  ASSERT_TRUE(run(registry_->register_module(mid("a", "1.0.0", "x"), provides({"other"}), meta_for(mid("a")))).has_value());
  EXPECT_EQ(*run(registry_->list_modules()), std::vector<ModuleId>{mid("a", "1.0.0", "x")});
  EXPECT_EQ(*run(registry_->find_providers("other")), std::vector<ModuleId>{mid("a", "1.0.0", "x")});
  EXPECT_TRUE(run(registry_->find_providers("svc"))->empty());
}

// Unregistering frees the name and version for a different instance, and the provider lookup must
// then give y alone, with no leftover x.
TEST_F(ModulesTest, ReRegistrationAfterUnregisterSucceeds) {
  add(mid("a", "1.0.0", "x"), provides({"svc"}));
  ASSERT_TRUE(run(registry_->unregister_module(mid("a", "1.0.0", "x"))).has_value());
  add(mid("a", "1.0.0", "y"), provides({"svc"}));
  EXPECT_EQ(*run(registry_->find_providers("svc")), std::vector<ModuleId>{mid("a", "1.0.0", "y")});
}

TEST_F(ModulesTest, HealthStartsUnknownAndFollowsUpdates) {
  const ModuleId id = mid("a");
  add(id, provides({"svc"}));
  // Registration itself creates the health entry, so get_health succeeds before any update has
  // been made.
  EXPECT_EQ(*run(registry_->get_health(id)), HealthStatus::unknown());
  ASSERT_TRUE(run(registry_->update_health(id, HealthStatus::degraded("slow"))).has_value());
  auto h = run(registry_->get_health(id));
  EXPECT_EQ(h->kind(), HealthStatus::Kind::Degraded);
  // The text is the kind, a colon and the reason; healthy and unknown carry no reason and so have
  // no colon.
  EXPECT_EQ(h->to_string(), "degraded:slow");
  auto all = run(registry_->list_health());
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ(all->at(id), HealthStatus::degraded("slow"));
}

TEST_F(ModulesTest, HealthStatusTextForms) {
  EXPECT_EQ(HealthStatus::healthy().to_string(), "healthy");
  EXPECT_EQ(HealthStatus::unhealthy("down").to_string(), "unhealthy:down");
  EXPECT_EQ(HealthStatus::unknown().to_string(), "unknown");
}

TEST_F(ModulesTest, OperationsOnUnregisteredIdFailWithOneText) {
  add(mid("a", "1.0.0", "x"), provides({"svc"}));
  // The registered x shares name and version with this id, so a lookup that ignored the instance
  // would wrongly succeed in the checks below.
  const ModuleId ghost = mid("a", "1.0.0", "other");  // differs only in the instance
  const std::string text = "Configuration error: Module a@1.0.0/other is not registered";
  EXPECT_EQ(run(registry_->unregister_module(ghost)).error().to_string(), text);
  EXPECT_EQ(run(registry_->check_capability(ghost, "svc")).error().to_string(), text);
  EXPECT_EQ(run(registry_->update_health(ghost, HealthStatus::healthy())).error().to_string(), text);
  EXPECT_EQ(run(registry_->get_health(ghost)).error().to_string(), text);
  EXPECT_EQ(run(registry_->get_requirements(ghost)).error().to_string(), text);
  EXPECT_EQ(run(registry_->resolve_dependencies(ghost)).error().to_string(), text);
  auto target = MessageTarget::module(ghost);
  EXPECT_EQ(run(registry_->select_instance(target)).error().to_string(), text);
  // Lookups answer nothing instead of failing.
  EXPECT_FALSE(run(registry_->get_module(ghost)).value().has_value());
  EXPECT_FALSE(run(registry_->get_capabilities(ghost)).value().has_value());
  // The failed health update left no entry behind.
  EXPECT_FALSE(run(registry_->list_health())->contains(ghost));
}

// Sets fields beyond the bare minimum, so that a record rebuilt from only some of its parts would
// compare unequal.
TEST_F(ModulesTest, RecordsComeBackAsRegistered) {
  const ModuleId id = mid("a");
  ModuleCapabilities caps = provides({"svc"}, {"dep"});
  caps.qos.delivery = DeliveryGuarantee::ExactlyOnce;
  caps.resources.max_memory = 1024;
  ModuleMetadata meta = meta_for(id);
  meta.description = "d";
  meta.tags = {"t"};
  ASSERT_TRUE(run(registry_->register_module(id, caps, meta)).has_value());
  EXPECT_EQ(run(registry_->get_capabilities(id)).value(), caps);
  EXPECT_EQ(run(registry_->get_module(id)).value(), meta);
  // Requirements are not registered separately; they are the qos and resources parts of the
  // capabilities.
  EXPECT_EQ(run(registry_->get_requirements(id)).value(), (ModuleRequirements{caps.qos, caps.resources}));
  // No module was tied to node-x, yet the answer equals the full list: this registry does not
  // filter by the node name it is given.
  EXPECT_EQ(*run(registry_->list_all_modules("node-x")), *run(registry_->list_modules()));
}

TEST_F(ModulesTest, ListenerSeesRegisterHealthUnregisterInOrder) {
  auto listener = std::make_shared<RecordingListener>();
  // Added before the first registration, so that event 0 is the registration. The test keeps its
  // own pointer to read the events afterwards.
  ASSERT_TRUE(run(registry_->add_change_listener(listener)).has_value());
  const ModuleId id = mid("a");
  add(id, provides({"svc"}));
  ASSERT_TRUE(run(registry_->update_health(id, HealthStatus::healthy())).has_value());
  ASSERT_TRUE(run(registry_->unregister_module(id)).has_value());
  // A refused operation notifies nobody.
  EXPECT_FALSE(run(registry_->unregister_module(id)).has_value());

  // Four changes were attempted and three succeeded, so exactly three events are expected. The
  // registration event carries the capabilities as well as the id.
  const auto events = listener->events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], RegistryEvent(ModuleRegistered{id, provides({"svc"})}));
  EXPECT_EQ(events[1], RegistryEvent(HealthChanged{id, HealthStatus::healthy()}));
  EXPECT_EQ(events[2], RegistryEvent(ModuleUnregistered{id}));
}

// Module a subscribes to a.* and b.*, module b to a.* only. The shared pattern shows that removal
// goes by owner: dropping everything under a.* would also lose the subscription of b.
TEST_F(ModulesTest, UnregisterRemovesOnlyThatModulesSubscriptions) {
  const ModuleId a = mid("a");
  const ModuleId b = mid("b");
  add(a, provides({"svc"}));
  ASSERT_TRUE(run(registry_->register_event_subscription(a, "a.*")).has_value());
  ASSERT_TRUE(run(registry_->register_event_subscription(a, "b.*")).has_value());
  // The returned id is kept because it identifies the one subscription that must survive, both in
  // the list and in the index.
  auto kept = run(registry_->register_event_subscription(b, "a.*"));
  ASSERT_TRUE(kept.has_value());

  ASSERT_TRUE(run(registry_->unregister_module(a)).has_value());
  auto all = run(registry_->list_event_subscriptions());
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ(all->front(), std::make_pair(*kept, std::string("a.*")));
  // The index holds exactly the remaining subscription under its pattern.
  using Index = std::map<std::string, std::set<Uuid>>;
  // The b.* pattern had a as its sole subscriber, so its key must be gone too, not left with an
  // empty set.
  EXPECT_EQ(*run(registry_->topic_index_snapshot()), (Index{{"a.*", {*kept}}}));
  // Removing the last subscription of a pattern removes the pattern.
  EXPECT_TRUE(run(registry_->unregister_event_subscription(*kept)).has_value());
  EXPECT_EQ(*run(registry_->topic_index_snapshot()), Index{});
}

// A later call does not replace the first registry. Reference counts show it: 2 is the local
// pointer plus the one held by registry_, 1 is the local pointer alone.
TEST_F(ModulesTest, EndpointRegistryIsSetOnce) {
  auto first = std::make_shared<NullEndpoints>();
  auto second = std::make_shared<NullEndpoints>();
  registry_->set_endpoint_registry(first);
  registry_->set_endpoint_registry(second);
  // Only the first is referenced by the registry.
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace kyr::core::registry::testing
