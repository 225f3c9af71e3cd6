/*
 * Checks that registry commands change the in-memory registry view as expected, and that a view
 * rebuilt from the database or from a snapshot equals one built by applying commands. Tests take
 * one of two paths. feed() wraps a command in an event and applies it straight to a view, past the
 * state machine and storage. apply() goes through the state machine, and a drain then brings the
 * change to the view, so settle() or wait_for() has to come before that view is read. Views are
 * compared through their text description, through single lines of it, or through their tables.
 */
#include "core/mesh/registry/registry_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "core/formats/uuid.hpp"
#include "core/log/log_capture.hpp"
#include "core/mesh/raft/snapshot_builder.hpp"
#include "core/mesh/raft/snapshot_install.hpp"
#include "core/mesh/storage/registry_rows.hpp"
#include "core/types/parse_module_id.hpp"
#include "support/sample_commands.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

using mesh::registry::ModuleState;
using mesh::registry::RegistryEventDrain;
using mesh::registry::RegistryState;
using RegCmd = KyrCommand;

// 64 hex characters, passed with each registration built here; the RegisterModule case expects to
// read the same text back from the view.
constexpr std::string_view kViewChecksum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each call makes its own watch and service discovery, so two views in one test share no providers
// and one case cannot leak into the next.
std::shared_ptr<RegistryState> new_view(std::string node = "node-a") {
  return std::make_shared<RegistryState>(std::move(node), mesh::registry::RegistryWatch::create(),
                                         mesh::registry::ServiceDiscovery::create());
}

// Holds the write guard on the stats for the whole apply, because the same stats object is passed
// on by reference. The count goes up before the apply and stays up if it fails. View and event are
// taken by value so that the coroutine frame keeps them alive across suspension.
boost::asio::awaitable<bool> apply_event(std::shared_ptr<RegistryState> view, mesh::RegistryEvent event) {
  auto stats = co_await view->stats.write();
  ++stats->applied_changes;
  auto ok = co_await mesh::registry::apply_registry_change(*view, event, *stats);
  co_return ok.has_value();
}

boost::asio::awaitable<std::string> describe(std::shared_ptr<RegistryState> view) {
  co_return co_await mesh::registry::describe_registry_state(*view);
}

// Builds a second view from storage alone, to be compared with one made by applies. A failed
// rebuild comes back as text, so the caller's comparison fails and prints the reason. The stats
// guard is needed for the rebuild and is released before the view is described.
boost::asio::awaitable<std::string> rebuilt_description(std::shared_ptr<mesh::SqliteStorage> storage) {
  auto view = new_view();
  auto stats = co_await view->stats.write();
  auto ok = co_await mesh::registry::rebuild_registry_state(*view, *storage, *stats);
  if (!ok) co_return "rebuild failed: " + ok.error().to_string();
  stats.unlock();
  co_return co_await mesh::registry::describe_registry_state(*view);
}

// An empty optional means there is no entry for the service; providers_of() turns that into an
// empty list.
boost::asio::awaitable<std::optional<mesh::registry::ServiceEntry>> service_entry(std::shared_ptr<RegistryState> view,
                                                                                  std::string service) {
  co_return co_await view->service_discovery().entry(std::move(service));
}

ModuleMetadata metadata_of(const std::string& name, std::vector<std::string> services = {},
                           std::vector<std::string> deps = {}) {
  ModuleMetadata m;
  m.name = name;
  m.version = "1.0.0";
  m.provides_services = std::move(services);
  m.dependencies = std::move(deps);
  return m;
}

ModuleId view_mid(const std::string& name, const std::string& instance = "i1") { return ModuleId{name, "1.0.0", instance}; }

// With no targets the module ends up placed on the registering node, "node-a". With targets, those
// nodes are the placement: {"n1", "n2"} gives [n1,n2] without node-a.
RegCmd register_cmd(const ModuleId& id, std::vector<std::string> services = {}, std::vector<std::string> deps = {},
                    std::vector<std::string> targets = {}) {
  return RegCmd{RegCmd::RegisterModule{id, "node-a", metadata_of(id.name, std::move(services), std::move(deps)),
                                       std::string(kViewChecksum), 42, std::move(targets)}};
}

// The id stands in both the command and the metadata, made from one seed. Using a seed again
// therefore registers the same subscription again, which the re-apply test uses to change a
// pattern.
RegCmd subscribe_cmd(std::uint8_t seed, const ModuleId& owner, const std::string& pattern) {
  SubscriptionMetadata m;
  m.id = samples::uuid(seed);
  m.module_id = owner;
  m.topic_pattern = pattern;
  m.node_id = "node-a";
  return RegCmd{RegCmd::RegisterEventSubscription{samples::uuid(seed), m}};
}

// Name and version are fixed, so the replica count is what tells one configuration from another in
// the checks.
DeploymentConfig config_of(std::uint64_t replicas) {
  DeploymentConfig d;
  d.module_name = "auth";
  d.module_version = "1.0.0";
  d.replicas = replicas;
  return d;
}

class RegistryStateTest : public StateMachineFixture {
 public:
  // Index and time rise together, so a later event has a strictly later time. In the variant test
  // the prelude registers a configuration with its third event and the command under test is the
  // sixth, so their times lie 3 ms apart; the registered_at and last_updated checks need that gap.
  mesh::RegistryEvent event_of(RegCmd command) {
    mesh::RegistryEvent e;
    e.command = std::move(command);
    e.index = ++next_index_;
    e.proposed_at_ms = kEntryTimeMs + static_cast<std::int64_t>(next_index_);
    return e;
  }
  // Makes a new event on each call. To give two views the very same entry, build it once with
  // event_of() and apply it to both.
  void feed(const std::shared_ptr<RegistryState>& view, const RegCmd& command) {
    EXPECT_TRUE(run(apply_event(view, event_of(command)))) << command.name();
  }
  std::string text_of(const std::shared_ptr<RegistryState>& view) { return run(describe(view)); }
  // Compares whole lines, so "node n1" is not satisfied by a line "node n10".
  bool has_line(const std::shared_ptr<RegistryState>& view, const std::string& line) {
    std::istringstream in(text_of(view));
    std::string l;
    while (std::getline(in, l)) {
      if (l == line) return true;
    }
    return false;
  }
  // Gives "module node" strings in the order the entry holds them, so the comparisons also check
  // provider order. An unknown service and an entry without providers both give an empty list.
  std::vector<std::string> providers_of(const std::shared_ptr<RegistryState>& view, const std::string& service) {
    auto entry = run(service_entry(view, service));
    std::vector<std::string> out;
    if (entry) {
      for (const auto& p : entry->providers) out.push_back(mesh::module_key(p.module_id) + " " + p.node_id);
    }
    return out;
  }

 protected:
  // Through the state machine and the drain, as a node applies committed entries.
  void start_drain() {
    // Starts from an empty view each time. A restart test has to stop the old drain first, since
    // both members are replaced here.
    view_ = new_view();
    drain_ = RegistryEventDrain::start(runtime_.executor(), view_, storage_, *sm_);
  }
  // Reads the watermark at the moment of the call, so commands applied later are not waited for.
  // The assertion leaves this helper alone; the calling test runs on after a failure.
  void settle() { ASSERT_TRUE(run(wait_for(drain_, sm_->event_watermark()))); }
  // The ten-second bound turns a stuck drain into a failed assertion instead of a hanging run.
  static boost::asio::awaitable<bool> wait_for(std::shared_ptr<RegistryEventDrain> drain, std::uint64_t mark) {
    co_return co_await drain->wait_applied(mark, std::chrono::seconds(10));
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the drain is stopped while the view and
    // storage still exist. The pointer is null in tests that never call start_drain().
    if (drain_) drain_->stop();
  }

  std::uint64_t next_index_ = 0;
  std::shared_ptr<RegistryState> view_;
  std::shared_ptr<RegistryEventDrain> drain_;
};

// Letter case does not matter, and "Running" is a second name for Active. Unknown and empty text
// both give Failed, so the result alone does not tell them from a stored "failed".
TEST(ModuleStateText, ReadsEveryStoredName) {
  const std::pair<std::string_view, ModuleState> cases[] = {
      {"loading", ModuleState::Loading}, {"ACTIVE", ModuleState::Active},   {"Running", ModuleState::Active},
      {"failed", ModuleState::Failed},   {"stopping", ModuleState::Stopping}, {"stopped", ModuleState::Stopped},
      {"quarantined", ModuleState::Quarantined}, {"Quarantined", ModuleState::Quarantined},
      {"bogus", ModuleState::Failed},    {"", ModuleState::Failed}};
  for (const auto& [text, state] : cases) {
    EXPECT_EQ(mesh::registry::parse_module_state(text), state) << text;
  }
}

TEST(ModuleStateText, UnknownTextLogsTheErrorLine) {
  // The capture must exist before the parse, or the line would be missed. The count must be
  // exactly one.
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(mesh::registry::parse_module_state("sleeping"), ModuleState::Failed);
  EXPECT_EQ(capture.sink().count("Invalid module state, defaulting to Failed"), 1U);
}

// Module-id texts from the log read alike on every node: no random instance.
TEST(LoggedModuleId, HostileTextsReadTheSameTwice) {
  // Splitting "a@b@c" gives name "a" and version "b", and the rest is dropped. With two slashes,
  // "1/x/y" stays whole as the version and the instance is empty. Without an "@" the version
  // becomes 1.0.0, even for empty text.
  const std::tuple<std::string_view, ModuleId> cases[] = {
      {"a@b@c", ModuleId{"a", "b", ""}},
      {"a@1/x/y", ModuleId{"a", "1/x/y", ""}},
      {"", ModuleId{"", "1.0.0", ""}},
      {"svc-kv", ModuleId{"svc-kv", "1.0.0", ""}},
      {"m@2.0.0/inst", ModuleId{"m", "2.0.0", "inst"}},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(parse_module_id(text, MissingInstance::Empty), id) << text;
    // Parsing twice would expose an instance made up at random, as the two results would then
    // differ.
    EXPECT_EQ(parse_module_id(text, MissingInstance::Empty), parse_module_id(text, MissingInstance::Empty));
  }
}

// One row per variant: the command, applied after a common prelude, and what it must
// have done to the view.
struct ApplyCase {
  // Must equal command.name(); the test asserts this before it applies anything.
  std::string name;
  RegCmd command;
  // Gets the view after the command, and the description taken after the prelude but before the
  // command.
  std::function<void(RegistryStateTest&, const std::shared_ptr<RegistryState>&, const std::string& before)> check;
};

// Each row runs on a new view with the same prelude, so rows do not depend on their order. A new
// command variant needs a row here, or the coverage count at the end fails.
TEST_F(RegistryStateTest, EveryVariantHasItsEffectOnTheView) {
  const ModuleId auth = view_mid("auth");
  const ModuleId kv = view_mid("kv");
  // Compares the full description. apply_event() has still raised applied_changes by then, so this
  // holds only as long as the description leaves that counter out.
  auto unchanged = [](RegistryStateTest& t, const std::shared_ptr<RegistryState>& v, const std::string& before) {
    EXPECT_EQ(t.text_of(v), before);
  };
  // Filled by the capability callbacks and read by the checks, both by reference, and emptied
  // before each row.
  std::vector<std::string> grants;
  std::vector<std::string> invalidated;
  const ActorContext actor{"fp-1", "op", std::nullopt};
  DeploymentConfig d1 = config_of(1);
  std::vector<ApplyCase> cases = {
      {"RegisterModule", register_cmd(view_mid("web"), {"http"}, {"kv"}, {"n1", "n2"}),
       [&](auto& t, auto& v, auto&) {
         EXPECT_TRUE(t.has_line(v, "placed web@1.0.0/i1 [n1,n2]"));
         EXPECT_TRUE(t.has_line(v, "state web@1.0.0/i1 0"));
         EXPECT_TRUE(t.has_line(v, "depends web@1.0.0/i1 -> kv@1.0.0/"));
         // auth from the prelude needs kv too, so the reverse entry lists both modules.
         EXPECT_TRUE(t.has_line(v, "needed kv@1.0.0/ <- auth@1.0.0/i1 web@1.0.0/i1"));
         EXPECT_EQ(t.providers_of(v, "http"), (std::vector<std::string>{"web@1.0.0/i1 n1", "web@1.0.0/i1 n2"}));
         // Besides its declared services, a module is provided under "module:" plus its id, once
         // per node it is placed on: here n1 and n2.
         EXPECT_EQ(t.providers_of(v, "module:web@1.0.0/i1").size(), 2U);
         EXPECT_EQ(v->modules.get(view_mid("web"))->bundle_checksum, std::string(kViewChecksum));
       }},
      {"UpdateModuleState", RegCmd{RegCmd::UpdateModuleState{auth, "RUNNING"}},
       [&](auto& t, auto& v, auto&) {
         EXPECT_TRUE(t.has_line(v, "state auth@1.0.0/i1 1"));
         // The state is held in the state table and again in each placement; both must follow the
         // command.
         EXPECT_EQ(v->placements.get(auth)->front().state, ModuleState::Active);
       }},
      {"RemoveModule", RegCmd{RegCmd::RemoveModule{auth}},
       [&](auto& t, auto& v, auto&) {
         EXPECT_FALSE(v->modules.contains(auth));
         EXPECT_FALSE(v->placements.contains(auth));
         EXPECT_FALSE(v->dependencies.contains(auth));
         // auth was the only module that needed kv, so the key itself must go and not stay behind
         // with an empty set.
         EXPECT_FALSE(v->dependents.contains(ModuleId{"kv", "1.0.0", ""}));
         EXPECT_TRUE(v->subscriptions.empty());
         EXPECT_TRUE(v->topic_subscriptions.empty());
         EXPECT_TRUE(t.providers_of(v, "auth.login").empty());
         EXPECT_TRUE(t.providers_of(v, "module:auth@1.0.0/i1").empty());
       }},
      {"BulkRegisterModules",
       RegCmd{RegCmd::BulkRegisterModules{{BulkModuleEntry{auth, metadata_of("auth", {"auth.login"}), std::string(kViewChecksum), 1}},
                                          "n9"}},
       [&](auto& t, auto& v, auto&) {
         // A bulk registration adds its node to the placement, where RegisterModule replaces it.
         // The description shows n9 first although it came last, while the provider list below
         // keeps node-a first.
         EXPECT_TRUE(t.has_line(v, "placed auth@1.0.0/i1 [n9,node-a]"));
         EXPECT_EQ(t.providers_of(v, "auth.login"), (std::vector<std::string>{"auth@1.0.0/i1 node-a", "auth@1.0.0/i1 n9"}));
       }},
      {"UpdateModule", RegCmd{RegCmd::UpdateModule{auth, std::string(kViewChecksum), 7, metadata_of("auth", {"auth.v2"})}},
       [&](auto& t, auto& v, auto&) {
         EXPECT_EQ(v->modules.get(auth)->bundle_size, 7U);
         // The new metadata replaces the old as a whole: auth.login is withdrawn, auth.v2 is
         // offered on the unchanged node-a, and the dependency on kv disappears because the new
         // list is empty.
         EXPECT_TRUE(t.providers_of(v, "auth.login").empty());
         EXPECT_EQ(t.providers_of(v, "auth.v2"), (std::vector<std::string>{"auth@1.0.0/i1 node-a"}));
         EXPECT_FALSE(v->dependencies.contains(auth));
       }},
      {"KvPut", RegCmd{RegCmd::KvPut{"m", "k", {1}, 1}}, unchanged},
      {"KvPutWithTtl", RegCmd{RegCmd::KvPutWithTtl{"m", "k", {1}, 1, 5}}, unchanged},
      {"KvDelete", RegCmd{RegCmd::KvDelete{"m", "k"}}, unchanged},
      {"KvCompareAndSwap", RegCmd{RegCmd::KvCompareAndSwap{"m", "k", std::nullopt, {1}}}, unchanged},
      {"KvBatch", RegCmd{RegCmd::KvBatch{"m", {}, 1}}, unchanged},
      {"RegisterModuleWithConfig", RegCmd{RegCmd::RegisterModuleWithConfig{"auth", "1.0.0", config_of(5)}},
       [&](auto&, auto& v, auto&) {
         // The key is name and version without an instance. The prelude stored a record with 1
         // replica, so this shows a second registration overwriting it.
         auto r = v->deployment_configs.get({"auth", "1.0.0"});
         ASSERT_TRUE(r);
         EXPECT_EQ(r->deployment_config.replicas, 5U);
         EXPECT_EQ(r->registered_at, r->last_updated);  // reset
       }},
      {"UpdateModuleConfig", RegCmd{RegCmd::UpdateModuleConfig{"auth", "1.0.0", config_of(6)}},
       [&](auto&, auto& v, auto&) {
         auto r = v->deployment_configs.get({"auth", "1.0.0"});
         ASSERT_TRUE(r);
         EXPECT_EQ(r->deployment_config.replicas, 6U);
         EXPECT_LT(r->registered_at, r->last_updated);  // kept
       }},
      {"AddTrustPolicy", RegCmd{RegCmd::AddTrustPolicy{samples::policy(false)}}, unchanged},
      {"UpdateTrustPolicy", RegCmd{RegCmd::UpdateTrustPolicy{"fp", "n", {}, {}, {}, {}, {}}}, unchanged},
      {"RevokeTrustPolicy", RegCmd{RegCmd::RevokeTrustPolicy{"fp", "op"}}, unchanged},
      {"RegisterEventSubscription", subscribe_cmd(2, kv, "orders.*"),
       [&](auto& t, auto& v, auto&) {
         // One subscription from the prelude plus this one.
         EXPECT_EQ(v->subscriptions.size(), 2U);
         EXPECT_TRUE(t.has_line(v, "topic orders.* -> " + Uuid(samples::uuid(2)).to_string()));
       }},
      {"UnregisterEventSubscription", RegCmd{RegCmd::UnregisterEventSubscription{samples::uuid(1)}},
       [&](auto&, auto& v, auto&) {
         EXPECT_TRUE(v->subscriptions.empty());
         // The prelude's subscription was the last one on its pattern, so the pattern's key goes
         // as well.
         EXPECT_TRUE(v->topic_subscriptions.empty());
       }},
      {"AddOperator", RegCmd{RegCmd::AddOperator{Operator{"fp", "n", "pem", {}, 1, 1}}}, unchanged},
      {"RemoveOperator", RegCmd{RegCmd::RemoveOperator{"fp"}}, unchanged},
      {"StorageRegisterModule", RegCmd{RegCmd::StorageRegisterModule{"{}"}}, unchanged},
      {"StorageUnregisterModule", RegCmd{RegCmd::StorageUnregisterModule{"x"}}, unchanged},
      {"RegisterServiceProvider", RegCmd{RegCmd::RegisterServiceProvider{"cache", "n3", "svc-cache", "n3:99"}},
       [&](auto& t, auto& v, auto&) {
         // "svc-cache" has no "@", so the provider id gets version 1.0.0 and an empty instance, as
         // module-id texts do elsewhere.
         EXPECT_EQ(t.providers_of(v, "cache"), (std::vector<std::string>{"svc-cache@1.0.0/ n3"}));
       }},
      {"UnregisterServiceProvider", RegCmd{RegCmd::UnregisterServiceProvider{"relay", "node-a"}},
       [&](auto& t, auto& v, auto&) { EXPECT_TRUE(t.providers_of(v, "relay").empty()); }},
      {"ReplaceModulePlacement", RegCmd{RegCmd::ReplaceModulePlacement{auth, "node-a", "n7", {}}},
       [&](auto& t, auto& v, auto&) {
         EXPECT_TRUE(t.has_line(v, "placed auth@1.0.0/i1 [n7]"));
         // Providers follow the placement: both the declared service and the "module:" entry must
         // name n7 and no longer node-a.
         EXPECT_EQ(t.providers_of(v, "auth.login"), (std::vector<std::string>{"auth@1.0.0/i1 n7"}));
         EXPECT_EQ(t.providers_of(v, "module:auth@1.0.0/i1"), (std::vector<std::string>{"auth@1.0.0/i1 n7"}));
       }},
      {"MarkNodeFailed", RegCmd{RegCmd::MarkNodeFailed{"n-up", "gone", 1}},
       [&](auto&, auto& v, auto&) { EXPECT_FALSE(v->active_nodes.contains("n-up")); }},
      {"MarkNodeHealthy", RegCmd{RegCmd::MarkNodeHealthy{"n-new", 1}},
       [&](auto&, auto& v, auto&) { EXPECT_TRUE(v->active_nodes.contains("n-new")); }},
      {"AddAnnotation", RegCmd{RegCmd::AddAnnotation{"module", "auth", "note", "x", actor}}, unchanged},
      {"UpdateAnnotation", RegCmd{RegCmd::UpdateAnnotation{"module", "auth", "note", "y", actor}}, unchanged},
      {"RemoveAnnotation", RegCmd{RegCmd::RemoveAnnotation{"module", "auth", "note", actor}}, unchanged},
      {"GrantCapabilities", RegCmd{RegCmd::GrantCapabilities{"auth", "1.0.0", {"net"}, std::nullopt, actor}},
       [&](auto& t, auto& v, auto& before) {
         // Capability commands leave the view as it was; their effect shows in the two callbacks.
         EXPECT_EQ(t.text_of(v), before);
         EXPECT_EQ(grants, (std::vector<std::string>{"auth grant net fp-1"}));
         EXPECT_EQ(invalidated, (std::vector<std::string>{"auth"}));
       }},
      {"RevokeCapabilities", RegCmd{RegCmd::RevokeCapabilities{"auth", std::nullopt, {"fs"}, actor}},
       [&](auto&, auto&, auto&) { EXPECT_EQ(grants, (std::vector<std::string>{"auth revoke fs fp-1"})); }},
      {"ClearCapabilityOverrides", RegCmd{RegCmd::ClearCapabilityOverrides{"auth", std::nullopt, actor}},
       [&](auto&, auto&, auto&) { EXPECT_EQ(grants, (std::vector<std::string>{"auth clear  fp-1"})); }},
  };
  // A set of variant indexes, so two rows for one variant count once and cannot hide a variant
  // without a row.
  std::set<std::size_t> covered;
  for (auto& c : cases) {
    covered.insert(c.command.value.index());
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.command.name(), c.name);
    grants.clear();
    invalidated.clear();
    auto view = new_view();
    view->capability_event_callback.set([&](const std::string& m, const std::optional<std::string>&,
                                             std::string_view type, const std::vector<std::string>& caps,
                                             const std::string& fp) {
      // A clear carries no capabilities, so the joined list is empty and the expected text "auth
      // clear  fp-1" has two spaces.
      grants.push_back(fmt::format("{} {} {} {}", m, type, fmt::join(caps, ","), fp));
    });
    view->capability_invalidation_callback.set([&](const std::string& m) { invalidated.push_back(m); });
    // The prelude: a module with a service and a dependency, placed here, with one
    // subscription, one deployment, one provider registered by command, a live node.
    feed(view, register_cmd(auth, {"auth.login"}, {"kv"}));
    feed(view, subscribe_cmd(1, auth, "users.*"));
    feed(view, RegCmd{RegCmd::RegisterModuleWithConfig{"auth", "1.0.0", d1}});
    feed(view, RegCmd{RegCmd::RegisterServiceProvider{"relay", "node-a", "svc-relay", "node-a:1"}});
    feed(view, RegCmd{RegCmd::MarkNodeHealthy{"n-up", 1}});
    const std::string before = text_of(view);
    feed(view, c.command);
    c.check(*this, view, before);
  }
  EXPECT_EQ(covered.size(), KyrCommand::kVariantCount);
}

// The view is a function of the log: two nodes fed the same entries hold the same
// view, hostile ids included.
TEST_F(RegistryStateTest, TwoViewsFedTheSameLogAreEqual) {
  // The views have different node names, so equal text also shows that a view's own name does not
  // enter its description.
  auto a = new_view("node-a");
  auto b = new_view("node-b");
  std::vector<RegCmd> log;
  for (auto& [name, command] : samples::sample_commands()) log.push_back(command);
  // Each text serves as module name, dependency, service and provider id, so it passes through
  // both the structured and the parsed form.
  for (const char* text : {"a@b@c", "a@1/x/y", ""}) {
    log.push_back(register_cmd(view_mid(text), {"s"}, {text, "plain"}));
    log.push_back(RegCmd{RegCmd::RegisterServiceProvider{text, "n", text, "e"}});
  }
  log.push_back(RegCmd{RegCmd::RemoveModule{view_mid("a@b@c")}});
  for (const auto& command : log) {
    // Built once, so both views get the same index and time.
    mesh::RegistryEvent e = event_of(command);
    EXPECT_TRUE(run(apply_event(a, e)));
    EXPECT_TRUE(run(apply_event(b, e)));
  }
  EXPECT_EQ(text_of(a), text_of(b));
  EXPECT_TRUE(a->dependencies.contains(view_mid("a@1/x/y")));
  // The empty dependency text is read as an id with an empty name and version 1.0.0, and comes
  // first as in the registered list.
  EXPECT_EQ(a->dependencies.get(view_mid(""))->front(), (ModuleId{"", "1.0.0", ""}));
}

// What RegisterServiceProvider stored for "svc-{service}" is what the unregistration
// takes back.
TEST_F(RegistryStateTest, UnregisterServiceProviderRemovesWhatRegisterStored) {
  auto view = new_view();
  // The two providers differ only in node and endpoint, so the removal has to match on the node.
  feed(view, RegCmd{RegCmd::RegisterServiceProvider{"cache", "n1", "svc-cache", "n1:1"}});
  feed(view, RegCmd{RegCmd::RegisterServiceProvider{"cache", "n2", "svc-cache", "n2:1"}});
  feed(view, RegCmd{RegCmd::UnregisterServiceProvider{"cache", "n1"}});
  EXPECT_EQ(providers_of(view, "cache"), (std::vector<std::string>{"svc-cache@1.0.0/ n2"}));
}

TEST_F(RegistryStateTest, ReApplyingKeepsOneEntryAndLeavesOldPatterns) {
  auto view = new_view();
  feed(view, register_cmd(view_mid("web"), {}, {"kv"}));
  // An identical registration must not list web twice among the modules that need kv.
  feed(view, register_cmd(view_mid("web"), {}, {"kv"}));
  EXPECT_EQ(view->dependents.get(ModuleId{"kv", "1.0.0", ""})->size(), 1U);
  // Changing the dependency from kv to db must take web out of kv's reverse entry, which then
  // disappears.
  feed(view, register_cmd(view_mid("web"), {}, {"db"}));
  EXPECT_FALSE(view->dependents.contains(ModuleId{"kv", "1.0.0", ""}));
  const RegCmd bulk{RegCmd::BulkRegisterModules{
      {BulkModuleEntry{view_mid("web"), metadata_of("web", {}, {"db"}), std::string(kViewChecksum), 1}}, "n2"}};
  feed(view, bulk);
  // The second bulk command finds n2 already placed and must not add it again.
  feed(view, bulk);
  EXPECT_TRUE(has_line(view, "placed web@1.0.0/i1 [n2,node-a]"));
  feed(view, subscribe_cmd(1, view_mid("web"), "a.*"));
  // Same subscription id, new pattern: the id must move from "a.*" to "b.*" and not be listed
  // under both.
  feed(view, subscribe_cmd(1, view_mid("web"), "b.*"));
  EXPECT_FALSE(view->topic_subscriptions.contains("a.*"));
  EXPECT_EQ(view->topic_subscriptions.get("b.*")->size(), 1U);
}

TEST_F(RegistryStateTest, StateChangeOfAnUnknownModuleCreatesNoEntry) {
  auto view = new_view();
  // The apply itself must still succeed, since feed() expects true; it just leaves no entry for a
  // module that was never registered.
  feed(view, RegCmd{RegCmd::UpdateModuleState{view_mid("ghost"), "active"}});
  EXPECT_FALSE(view->module_states.contains(view_mid("ghost")));
}

TEST_F(RegistryStateTest, ChangeHookSeesRegistrationsAndRemovals) {
  auto view = new_view();
  std::vector<std::string> seen;
  // Null metadata marks a removal, written as "-". The state change between the two adds nothing
  // to the list.
  view->module_change_hook.set([&](const ModuleId& id, const ModuleMetadata* m) {
    seen.push_back((m ? "+" : "-") + mesh::module_key(id));
  });
  feed(view, register_cmd(view_mid("web")));
  feed(view, RegCmd{RegCmd::UpdateModuleState{view_mid("web"), "active"}});
  feed(view, RegCmd{RegCmd::RemoveModule{view_mid("web")}});
  EXPECT_EQ(seen, (std::vector<std::string>{"+web@1.0.0/i1", "-web@1.0.0/i1"}));
}

// A log that exercises every record the view keeps, applied by the state machine.
std::vector<RegCmd> replicated_log() {
  // The ids are shared because later entries act on earlier ones: auth is placed on n1 and n2,
  // then n1 is replaced by n4, which leaves [n2,n4]. The order of the entries therefore matters.
  const ModuleId auth = view_mid("auth");
  const ModuleId web = view_mid("web");
  return {
      register_cmd(auth, {"auth.login"}, {"kv", "a@b@c"}, {"n1", "n2"}),
      register_cmd(web, {"http"}, {"auth@1.0.0/i1"}),
      RegCmd{RegCmd::BulkRegisterModules{{BulkModuleEntry{web, metadata_of("web", {"http"}, {"auth@1.0.0/i1"}),
                                                          std::string(kViewChecksum), 9}},
                                         "n3"}},
      RegCmd{RegCmd::UpdateModuleState{auth, "running"}},
      RegCmd{RegCmd::ReplaceModulePlacement{auth, "n1", "n4", {}}},
      subscribe_cmd(1, auth, "users.*"),
      subscribe_cmd(2, web, "orders.*"),
      subscribe_cmd(3, web, "orders.*"),
      RegCmd{RegCmd::UnregisterEventSubscription{samples::uuid(3)}},
      RegCmd{RegCmd::RegisterModuleWithConfig{"auth", "1.0.0", config_of(2)}},
      RegCmd{RegCmd::UpdateModuleConfig{"auth", "1.0.0", config_of(3)}},
      RegCmd{RegCmd::RegisterServiceProvider{"cache", "n1", "svc-cache", "n1:1"}},
      RegCmd{RegCmd::RegisterServiceProvider{"cache", "n2", "svc-cache", "n2:1"}},
      RegCmd{RegCmd::RegisterServiceProvider{"q", "n2", "queue@2.0.0/x", "n2:2"}},
      RegCmd{RegCmd::UnregisterServiceProvider{"cache", "n1"}},
      register_cmd(view_mid("tmp"), {"t"}),
      subscribe_cmd(4, view_mid("tmp"), "tmp.*"),
      RegCmd{RegCmd::RemoveModule{view_mid("tmp")}},
      RegCmd{RegCmd::KvPut{"m", "k", {1}, 1}},
      // Health marks: n3 failed for good, n1 failed and came back, n4 joined late.
      RegCmd{RegCmd::MarkNodeHealthy{"n1", 1}},
      RegCmd{RegCmd::MarkNodeHealthy{"n2", 1}},
      RegCmd{RegCmd::MarkNodeHealthy{"n3", 1}},
      RegCmd{RegCmd::MarkNodeFailed{"n3", "gone", 2}},
      RegCmd{RegCmd::MarkNodeFailed{"n1", "flapped", 2}},
      RegCmd{RegCmd::MarkNodeHealthy{"n4", 3}},
      RegCmd{RegCmd::MarkNodeHealthy{"n1", 3}},
      RegCmd{RegCmd::MarkNodeFailed{"never-seen", "unknown", 3}},
  };
}

// Nothing is lost at a restart: the view rebuilt from the database equals the view the
// applies made, and the registry callback ran once per applied command.
TEST_F(RegistryStateTest, RebuildFromTheDatabaseEqualsTheAppliedView) {
  start_drain();
  const auto log = replicated_log();
  std::int64_t t = kEntryTimeMs;
  // Each command gets a time one second after the one before, so first-registered and last-updated
  // times can differ.
  for (const auto& command : log) apply(command, t += 1000);
  // A repeated request applies once; a refused command reaches no view.
  apply(RegCmd{RegCmd::RegisterModuleWithConfig{"auth", "1.0.0", config_of(9)}}, t += 1000, 7);
  // Carries the same request number, 7, as the call before, so it must not be applied again.
  apply(RegCmd{RegCmd::RegisterModuleWithConfig{"auth", "1.0.0", config_of(9)}}, t += 1000, 7);
  EXPECT_TRUE(std::holds_alternative<mesh::CommandResponse::Error>(
      apply(RegCmd{RegCmd::UpdateModuleState{view_mid("auth"), "sleeping"}}, t += 1000).value));
  settle();
  const std::string applied = text_of(view_);
  // Taken from storage alone, while the text it is compared with came through the drain.
  EXPECT_EQ(run(rebuilt_description(storage_)), applied);
  EXPECT_TRUE(has_line(view_, "placed auth@1.0.0/i1 [n2,n4]"));
  // n1, n2 and n3 became healthy, n3 and n1 failed, then n4 and n1 became healthy: n1, n2 and n4
  // remain. The failure of a node never seen adds nothing.
  EXPECT_EQ(view_->active_nodes.size(), 3U);
  for (const auto* node : {"node n1", "node n2", "node n4"}) EXPECT_TRUE(has_line(view_, node)) << node;
  // The whole log plus the first of the two requests numbered 7; the repeat and the refused state
  // change do not count.
  EXPECT_EQ(run(view_->stats.read())->applied_changes, log.size() + 1);
  auto record = view_->deployment_configs.get({"auth", "1.0.0"});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->deployment_config.replicas, 9U);

  // And after a restart the rebuilt view is what the drain starts from.
  drain_->stop();
  // The drain is stopped before the state machine it was started with is reopened.
  reopen_state_machine();
  start_drain();
  auto stats = run(view_->stats.write());
  // start_drain() has just made an empty view, so the equality below rests on this rebuild.
  EXPECT_TRUE(run(mesh::registry::rebuild_registry_state(*view_, *storage_, *stats)));
  stats.unlock();
  EXPECT_EQ(text_of(view_), applied);
}

// A module moved to another node, then registered again elsewhere and with other
// services, keeps no provider of its former placement or services.
TEST_F(RegistryStateTest, ReRegistrationDropsTheProvidersOfItsFormerPlacement) {
  start_drain();
  // Placement goes from n1 to n3, then the second registration names n2. The provider on n3 must
  // go although that registration does not mention n3.
  const ModuleId id = view_mid("mover");
  apply(register_cmd(id, {"svc.old"}, {}, {"n1"}));
  apply(RegCmd{RegCmd::ReplaceModulePlacement{id, "n1", "n3", {"n1", "n2", "n3"}}});
  apply(register_cmd(id, {"svc.new"}, {}, {"n2"}));
  settle();
  EXPECT_EQ(providers_of(view_, "module:" + id.to_string()), std::vector<std::string>{"mover@1.0.0/i1 n2"});
  EXPECT_EQ(providers_of(view_, "svc.old"), std::vector<std::string>{});
  EXPECT_EQ(providers_of(view_, "svc.new"), std::vector<std::string>{"mover@1.0.0/i1 n2"});
  // The stored rows must have dropped the former placement as well, or a restart would bring it
  // back.
  EXPECT_EQ(run(rebuilt_description(storage_)), text_of(view_));
}

TEST_F(RegistryStateTest, SnapshotInstallRebuildsTheReceiversView) {
  // No drain runs on the sending side, so its content is taken from storage when the views are
  // compared.
  for (const auto& command : replicated_log()) apply(command);
  auto builder = mesh::SnapshotBuilder::begin(db_path_, key_of(1));
  ASSERT_TRUE(builder) << builder.error().to_string();
  auto data = (*builder)->build(5);
  ASSERT_TRUE(data);
  (*builder)->finish();

  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  ASSERT_TRUE(other);
  auto view = new_view();
  // Started before the install, so the receiver's view is rebuilt through the drain and not by a
  // call from the test.
  auto drain = RegistryEventDrain::start(runtime_.executor(), view, other_storage, *other);
  // A view with stale content: the install replaces all of it.
  feed(view, register_cmd(view_mid("stale"), {"old"}));
  ASSERT_TRUE(mesh::install_snapshot(*other, *data, 6));
  ASSERT_TRUE(run(wait_for(drain, other->event_watermark())));
  // Stopped first so that the view no longer changes while it is checked.
  drain->stop();
  EXPECT_FALSE(view->modules.contains(view_mid("stale")));
  EXPECT_TRUE(providers_of(view, "old").empty());
  EXPECT_EQ(text_of(view), run(rebuilt_description(storage_)));
  // Guards against an equality that holds only because both sides are empty.
  EXPECT_FALSE(view->subscriptions.empty());
}

TEST_F(RegistryStateTest, WaitAppliedEndsAtTheWatermarkOrTheBound) {
  start_drain();
  apply(register_cmd(view_mid("web")));
  EXPECT_TRUE(run(wait_for(drain_, sm_->event_watermark())));
  EXPECT_TRUE(view_->modules.contains(view_mid("web")));
  // The lambda captures nothing and takes the drain as a parameter, so the coroutine does not
  // depend on the lambda object's lifetime.
  auto never = [](std::shared_ptr<RegistryEventDrain> d) -> boost::asio::awaitable<bool> {
    // One command has been applied, so this mark is far out of reach and the wait has to end at
    // its 30 ms bound with false.
    co_return co_await d->wait_applied(1'000'000, std::chrono::milliseconds(30));
  };
  EXPECT_FALSE(run(never(drain_)));
}

}  // namespace
}  // namespace kyr::core::testing
