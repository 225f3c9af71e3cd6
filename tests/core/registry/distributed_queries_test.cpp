// The distributed registry's reads of its view.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log/log_capture.hpp"
#include "core/tarn/manifest_json.hpp"
#include "distributed_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {

using mesh::registry::MeshRegistryError;
using mesh::registry::ModulePlacement;

// Checks what the registry answers from its view: capability and health lookups, placement lists,
// provider searches, version resolvers, session routing, deployments and manifests. Tests fill the
// view in two ways: add sends a registration through the submitter and state machine and waits for
// it, while put writes straight into the maps of state_ and leaves no log entry or database row.
// Each query is a coroutine that run drives to its result, so a test reads top to bottom. The
// fixture builds a new view and registry for each test, so rows do not carry over from one test to
// the next. The log capture matters as much as the answers in several tests, since a fallback
// shows itself through a warning.
class DistributedQueriesTest : public DistributedFixture {
 protected:
  // Straight into the view, as a rebuild from an older database could leave it.
  void put(const ModuleId& id, std::vector<std::string> provides, std::string version,
           std::optional<std::vector<std::string>> nodes) {
    core::ModuleMetadata m;
    m.name = id.name;
    m.version = std::move(version);
    m.provides_services = std::move(provides);
    // The factor comes back as the number beside each module in modules_placed_on, so 2 tells a
    // value read from the metadata apart from the 1 reported when there is no metadata.
    m.replication_factor = 2;
    state_->modules.insert(id, m);
    // No list and an empty list are different states. With nullopt the placements map gets no key
    // and the legacy fallback applies; with an empty vector the key exists and the module is
    // hosted nowhere.
    if (!nodes) return;
    std::vector<ModulePlacement> list;
    // The node names are moved out of the by-value parameter, while id is copied because it is
    // needed again as the map key. Repeated names are kept on purpose, so that the queries have
    // duplicates to drop.
    for (auto& n : *nodes) list.push_back(ModulePlacement{id, std::move(n)});
    state_->placements.insert(id, std::move(list));
  }
  // Reduces ids to a set of names so that tests need not depend on result order. The set hides
  // duplicates, so a test that cares about them checks size() on the vector as well.
  std::set<std::string> names(const std::vector<ModuleId>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) out.insert(id.name);
    return out;
  }
};

TEST_F(DistributedQueriesTest, ModuleQueriesTable) {
  add({"calc", "1.0.0", "x"}, caps({"*.*", "calc*", ""}));
  const ModuleId calc{"calc", "1.0.0", "x"};
  const ModuleId ghost{"ghost", "1.0.0", "g"};
  // Each name is tried against the declared patterns. "a.b" is admitted by "*.*", "calc" by
  // "calc*" with nothing left for the star, and "calculator" by the same pattern; "other" has no
  // dot and no calc prefix, so it is turned down.
  struct Case {
    std::string name;
    bool admitted;
  };
  for (const auto& c : std::vector<Case>{{"a.b", true}, {"calc", true}, {"calculator", true}, {"", true}, {"other", false}}) {
    EXPECT_EQ(run(registry_->check_capability(calc, c.name)).value(), c.admitted) << c.name;
  }
  EXPECT_EQ(error_text(run(registry_->check_capability(ghost, "x"))),
            "Configuration error: Module ghost@1.0.0/g is not registered");
  EXPECT_EQ(error_text(run(registry_->get_health(ghost))), "Configuration error: Module ghost@1.0.0/g is not registered");
  EXPECT_EQ(run(registry_->get_health(calc)).value(), HealthStatus::healthy());
  EXPECT_EQ(run(registry_->list_health()).value(),
            (std::unordered_map<ModuleId, HealthStatus>{{calc, HealthStatus::healthy()}}));
  // An absent module is an error for the capability and health checks above, but not here:
  // requirements come back as the default value, and the module and its capabilities as an empty
  // optional inside a successful result.
  EXPECT_EQ(run(registry_->get_requirements(ghost)).value(), ModuleRequirements{});
  EXPECT_EQ(run(registry_->list_modules()).value(), std::vector<ModuleId>{calc});
  EXPECT_FALSE(run(registry_->get_module(ghost)).value().has_value());
  EXPECT_FALSE(run(registry_->get_capabilities(ghost)).value().has_value());
  auto declared = run(registry_->get_capabilities(calc)).value();
  // Stops the test before the dereference below, which would be undefined on an empty optional.
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(*declared, caps({"*.*", "calc*", ""}));
}

TEST_F(DistributedQueriesTest, PlacementQueries) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  // No placements at all: every module for every node, without warning.
  put({"a", "1.0.0", "i"}, {"s"}, "1.0.0", std::nullopt);
  EXPECT_EQ(names(run(registry_->list_all_modules("anyone")).value()), (std::set<std::string>{"a"}));
  EXPECT_EQ(capture.sink().count("Module has no placement data \u2014 including on all nodes (legacy fallback)"), 0U);

  // n1 appears twice, yet the list for n1 must hold b once. This is also the first placement row,
  // and from here on a module without a row is reported with a warning.
  put({"b", "1.0.0", "i"}, {"s"}, "1.0.0", std::vector<std::string>{"n1", "n2", "n1"});
  put({"c", "1.0.0", "i"}, {"s"}, "1.0.0", std::vector<std::string>{"n2"});
  // d has a row without nodes, so it appears in neither node's list below and adds nothing to the
  // warning count.
  put({"d", "1.0.0", "i"}, {"s"}, "1.0.0", std::vector<std::string>{});
  const auto for_n1 = run(registry_->list_all_modules("n1")).value();
  EXPECT_EQ(for_n1.size(), 2U);  // b once, a by the legacy fallback
  EXPECT_EQ(names(for_n1), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(names(run(registry_->list_all_modules("n2")).value()), (std::set<std::string>{"a", "b", "c"}));
  // One warning for each of the two queries made since placements exist, both about a. The earlier
  // query on the empty placements map added none.
  EXPECT_EQ(capture.sink().count("Module has no placement data \u2014 including on all nodes (legacy fallback)"), 2U);

  // The order of this result is not part of the contract checked here, so it is sorted before the
  // comparison. Module a is missing from it: the legacy fallback that lists a for every node does
  // not count as a placement.
  auto placed = registry_->modules_placed_on("n2");
  std::ranges::sort(placed);
  EXPECT_EQ(placed, (std::vector<std::pair<ModuleId, std::uint32_t>>{{{"b", "1.0.0", "i"}, 2}, {{"c", "1.0.0", "i"}, 2}}));
  // A placement whose module is not in the modules map. It must still be reported, with a
  // replication factor of 1 because there is no metadata to read it from.
  state_->placements.insert({"gone", "1.0.0", "i"}, {ModulePlacement{{"gone", "1.0.0", "i"}, "n9"}});
  EXPECT_EQ(registry_->modules_placed_on("n9"),
            (std::vector<std::pair<ModuleId, std::uint32_t>>{{{"gone", "1.0.0", "i"}, 1}}));

  // One entry per (module, node); is_local for this node.
  put({"e", "1.0.0", "i"}, {"only.e"}, "1.0.0", std::vector<std::string>{"node-a", "n1", "node-a"});
  // node-a is listed first and last for e, so the three placements shrink to two entries in order
  // of first appearance. No other module provides "only.e", so the indexes below are fixed.
  auto nodes = run(registry_->find_provider_nodes("only.e")).value();
  ASSERT_EQ(nodes.size(), 2U);
  EXPECT_EQ(nodes[0], (ProviderNode{{"e", "1.0.0", "i"}, "node-a", true}));
  EXPECT_EQ(nodes[1], (ProviderNode{{"e", "1.0.0", "i"}, "n1", false}));
}

// The registry keeps provider and placement answers between writes; each kind of
// write to the maps they come from must show in the next answer.
TEST_F(DistributedQueriesTest, KeptAnswersFollowEveryWriteToTheView) {
  const ModuleId a{"a", "1.0.0", "i"};
  const ModuleId b{"b", "1.0.0", "i"};
  const ModuleId c{"c", "1.0.0", "i"};
  put(a, {"s"}, "1.0.0", std::vector<std::string>{"n1"});
  put(b, {"s"}, "1.0.0", std::vector<std::string>{"n2"});
  auto& view = *state_;
  using Names = std::set<std::string>;
  // The rows build on each other: each write acts on the view the previous rows left behind, so
  // moving or removing a row changes what later rows must expect.
  struct Case {
    const char* what;
    std::function<void()> write;
    Names providers;
    Names on_n1;
  };
  // For example, c starts without a placement and counts for n1 by the fallback, loses n1 once it
  // is placed on n2, and regains it when the placement moves. Removing a's placement leaves the n1
  // list unchanged, since a then counts by fallback instead of by its row. Emptying the placements
  // brings b into the n1 list for the same reason.
  const std::vector<Case> cases{
      {"module added unplaced", [&] { put(c, {"s"}, "1.0.0", std::nullopt); }, {"a", "b", "c"}, {"a", "c"}},
      {"placement added", [&] { view.placements.insert(c, {ModulePlacement{c, "n2"}}); }, {"a", "b", "c"}, {"a"}},
      {"placement moved",
       [&] { view.placements.modify(c, [&](auto& m) { m[c].front().node_id = "n1"; }); },
       {"a", "b", "c"},
       {"a", "c"}},
      {"services changed",
       [&] { view.modules.modify(c, [&](auto& m) { m[c].provides_services = {"t"}; }); },
       {"a", "b"},
       {"a", "c"}},
      {"placement removed", [&] { view.placements.remove(a); }, {"a", "b"}, {"a", "c"}},
      {"module removed", [&] { view.modules.remove(a); }, {"b"}, {"c"}},
      {"placements emptied", [&] { (void)view.placements.drain(); }, {"b"}, {"b", "c"}},
      {"modules emptied", [&] { (void)view.modules.drain(); }, {}, {}},
  };
  // These two queries run before the first write so that there are already kept answers for it to
  // outdate. Without them the first row would test a first computation.
  EXPECT_EQ(names(run(registry_->find_providers("s")).value()), (Names{"a", "b"}));
  EXPECT_EQ(names(run(registry_->list_all_modules("n1")).value()), (Names{"a"}));
  for (const auto& k : cases) {
    k.write();
    // Twice: the answer worked out after the write, then the one kept.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(names(run(registry_->find_providers("s")).value()), k.providers) << k.what;
      EXPECT_EQ(names(run(registry_->list_all_modules("n1")).value()), k.on_n1) << k.what;
      Names hosting;
      const auto nodes = run(registry_->find_provider_nodes("s")).value();
      for (const auto& p : nodes) hosting.insert(p.module_id.name);
      Names placed_providers;
      // The expected hosts are worked out from the live placements map and not from the table,
      // because find_provider_nodes has no fallback: a provider without a row has no node to name.
      // After the first row the providers are a, b and c, but the hosts are just a and b.
      for (const auto& n : k.providers) {
        if (view.placements.contains({n, "1.0.0", "i"})) placed_providers.insert(n);
      }
      EXPECT_EQ(hosting, placed_providers) << k.what;
      // A service without providers gives an empty list and not an error, so value() is fine even
      // after the last row. Which provider is chosen depends on the rotation, so membership is
      // what gets checked.
      auto chosen = run(registry_->select_instance(MessageTarget::service("s"))).value();
      EXPECT_EQ(chosen.empty(), k.providers.empty()) << k.what;
      if (!chosen.empty()) {
        EXPECT_TRUE(k.providers.contains(chosen.front().name)) << k.what;
      }
    }
  }
}

TEST_F(DistributedQueriesTest, KeptPlacementAnswerStillLogsEachUnplacedModule) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  // This row keeps the placements map from being empty. With u alone, the query would include it
  // without a warning and the count below would be 0.
  put({"a", "1.0.0", "i"}, {"s"}, "1.0.0", std::vector<std::string>{"n1"});
  put({"u", "1.0.0", "i"}, {"s"}, "1.0.0", std::nullopt);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(names(run(registry_->list_all_modules("n2")).value()), (std::set<std::string>{"u"}));
  }
  // Three identical queries give three warnings, so an answer served from the kept copy has to
  // repeat the log line and not just the ids.
  EXPECT_EQ(capture.sink().count("Module has no placement data \u2014 including on all nodes (legacy fallback)"), 3U);
}

// A reader racing a writer may keep an answer only under the stamps it read before its
// scan: once the writer is done, the next answer is the final view's. Many modules make
// each scan long enough for the writer's last write to land inside one.
TEST_F(DistributedQueriesTest, AnswersAfterRacingWritesAreTheFinalView) {
  // These modules offer a different service and sit on a different node, so they lengthen both
  // scans without appearing in either expected answer.
  for (int i = 0; i < 300; ++i) {
    put({fmt::format("m{}", i), "1.0.0", "i"}, {"other"}, "1.0.0", std::vector<std::string>{"n2"});
  }
  put({"a", "1.0.0", "i"}, {"s"}, "1.0.0", std::vector<std::string>{"n1"});
  const ModuleId x{"x", "1.0.0", "i"};
  for (int round = 0; round < 120; ++round) {
    // Declared before the thread that captures it by reference, and new for each round so that the
    // reading loop below starts over.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // The removal comes a varying while after the addition the reader is scanning for.
      put(x, {"s"}, "1.0.0", std::vector<std::string>{"n1"});
      // The pause runs from 0 to 300 yields in steps of 20 and repeats every 16 rounds, which
      // moves the removal to different points of the reader's scan.
      for (int spin = 0; spin < 20 * (round % 16); ++spin) std::this_thread::yield();
      // Between these two removals x is a module without a placement, so a reader may rightly see
      // it listed for n1. Such an answer must not outlive the second removal.
      state_->placements.remove(x);
      state_->modules.remove(x);
      done = true;
    });
    // Answers given during the race are discarded, since x may be present or absent in them. The
    // loop is there to make the registry compute and keep answers while the maps change.
    while (!done) {
      (void)run(registry_->find_providers("s"));
      (void)run(registry_->list_all_modules("n1"));
    }
    // Joined before the assertions: a fatal failure returns from the test, and destroying a thread
    // that is still joinable would end the process.
    writer.join();
    // The writer ends with x removed.
    ASSERT_EQ(names(run(registry_->find_providers("s")).value()), (std::set<std::string>{"a"})) << round;
    ASSERT_EQ(names(run(registry_->list_all_modules("n1")).value()), (std::set<std::string>{"a"})) << round;
  }
}

TEST_F(DistributedQueriesTest, ProviderSearchAndResolvers) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  // The ids all carry version "1" while the metadata versions differ, so the ranking below can
  // come only from the metadata. The four pay providers cover a plain release, a higher one, a
  // pre-release of the higher one and a text that is no semantic version.
  put({"p1", "1", "i"}, {"pay"}, "1.2.0", std::nullopt);
  put({"p2", "1", "i"}, {"pay"}, "1.10.0", std::nullopt);
  put({"p3", "1", "i"}, {"pay"}, "1.10.0-beta", std::nullopt);
  put({"p4", "1", "i"}, {"pay"}, "latest", std::nullopt);
  put({"ev", "1", "i"}, {"events"}, "1.0.0", std::nullopt);
  put({"bk", "1", "i"}, {"backup.*"}, "2.0.0", std::nullopt);

  EXPECT_EQ(names(run(registry_->find_providers("*")).value()), (std::set<std::string>{"p1", "p2", "p3", "p4", "ev", "bk"}));
  // Of the services put above, "backup.*" is the one with a dot, so the pattern picks bk alone.
  EXPECT_EQ(names(run(registry_->find_providers("*.*")).value()), (std::set<std::string>{"bk"}));
  const auto versions = run(registry_->list_module_versions("pay", std::nullopt)).value();
  // Newest first by semantic version: 1.10.0, then its pre-release 1.10.0-beta, then 1.2.0.
  // Comparing the texts would put 1.2.0 ahead of 1.10.0. p4 was found by the plain provider search
  // but has no place in a version ranking.
  EXPECT_EQ(versions, (std::vector<ModuleId>{{"p2", "1", "i"}, {"p3", "1", "i"}, {"p1", "1", "i"}}));
  EXPECT_EQ(capture.sink().count("Module has invalid semantic version, skipping"), 1U);

  using Req = ServiceRequirement;
  using Resolver = MeshTask<ProviderSelections> (DistributedRegistry::*)(std::vector<Req>);
  auto resolve = [&](Resolver fn, std::vector<Req> reqs) { return run(((*registry_).*fn)(std::move(reqs))); };
  auto by_manifest = [&](std::vector<Req> reqs) {
    tarn::TarnManifest m;
    m.requires_section.services = std::move(reqs);
    return run(registry_->select_provider(std::move(m)));
  };
  const auto by_version = &DistributedRegistry::find_providers_by_version;
  const auto with_fallback = &DistributedRegistry::find_provider;

  // The newest usable version wins everywhere.
  for (auto r : {resolve(by_version, {Req{"pay"}}), resolve(with_fallback, {Req{"pay"}}), by_manifest({Req{"pay"}})}) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->at("pay").module_id, (ModuleId{"p2", "1", "i"}));
    EXPECT_EQ(r->at("pay").version.to_string(), "1.10.0");
  }
  EXPECT_TRUE(resolve(by_version, {})->empty());

  // One expected text per resolver, in the form error_text gives, where "(ok)" stands for success.
  struct Case {
    const char* what;
    std::vector<Req> reqs;
    std::string by_version, by_manifest, with_fallback;
  };
  const std::string none = "Dependency not satisfied: No provider found for required service 'nope'";
  // The resolvers differ in what they honour. by_version ignores both the optional flag and the
  // fallback name, by_manifest accepts a missing optional service but ignores the fallback, and
  // with_fallback honours both. In the constraint row, ^2 needs at least 2.0.0 and the highest pay
  // version is 1.10.0; the texts differ in "matching" and "with".
  const std::vector<Case> cases{
      {"missing", {Req{"nope"}}, none, none, none},
      {"optional", {Req{"nope", std::nullopt, true}}, none, "(ok)", "(ok)"},
      {"constraint",
       {Req{"pay", "^2"}},
       "Dependency not satisfied: No provider found for required service 'pay' matching version constraint '^2'",
       "Dependency not satisfied: No provider found for required service 'pay' with version constraint '^2'",
       "Dependency not satisfied: No provider found for required service 'pay' matching version constraint '^2'"},
      {"fallback without provider",
       {Req{"nope", std::nullopt, false, "none.either"}},
       none,
       none,
       "Dependency not satisfied: No provider found for required service 'nope' (primary) or 'none.either' (fallback)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(resolve(by_version, c.reqs)), c.by_version) << c.what;
    EXPECT_EQ(error_text(by_manifest(c.reqs)), c.by_manifest) << c.what;
    EXPECT_EQ(error_text(resolve(with_fallback, c.reqs)), c.with_fallback) << c.what;
  }
  // A malformed constraint: DependencyNotSatisfied from one, Configuration from the others.
  EXPECT_TRUE(error_text(resolve(by_version, {Req{"pay", "^^"}})).starts_with("Dependency not satisfied: Invalid version constraint '^^' for service 'pay': "));
  EXPECT_TRUE(error_text(by_manifest({Req{"pay", "^^"}})).starts_with("Configuration error: Invalid version constraint"));
  EXPECT_TRUE(error_text(resolve(with_fallback, {Req{"pay", "^^"}})).starts_with("Configuration error: Invalid version constraint"));
  // The fallback's provider is stored under the primary name, whatever its version.
  auto fell_back = resolve(with_fallback, {Req{"pay", "^2", false, "backup.pay"}});
  ASSERT_TRUE(fell_back.has_value()) << fell_back.error().to_string();
  EXPECT_EQ(fell_back->at("pay").module_id, (ModuleId{"bk", "1", "i"}));
}

TEST_F(DistributedQueriesTest, DependenciesNeedAProviderOfEachRequiredService) {
  // Both services are missing at first, and the error names one at a time in declared order: kv,
  // then log once kv is provided. The provider of kv declares "kv*", so patterns count as well as
  // exact names.
  add({"app", "1.0.0", "a"}, caps({"app"}, {"kv", "log"}));
  EXPECT_EQ(error_text(run(registry_->resolve_dependencies({"app", "1.0.0", "a"}))),
            "Configuration error: Missing dependency: kv");
  add({"store", "1.0.0", "s"}, caps({"kv*"}));
  EXPECT_EQ(error_text(run(registry_->resolve_dependencies({"app", "1.0.0", "a"}))),
            "Configuration error: Missing dependency: log");
  add({"logger", "1.0.0", "l"}, caps({"log"}));
  EXPECT_TRUE(run(registry_->resolve_dependencies({"app", "1.0.0", "a"})).has_value());
  // An id the view does not know has no requirements to miss, so it resolves successfully.
  EXPECT_TRUE(run(registry_->resolve_dependencies({"unknown", "1.0.0", "u"})).has_value());
}

TEST_F(DistributedQueriesTest, SessionRouting) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  put({"s1", "1.0.0", "a"}, {"svc"}, "1.0.0", std::nullopt);
  put({"s2", "1.0.0", "b"}, {"svc"}, "1.0.0", std::nullopt);
  const auto target = MessageTarget::service("svc");
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::optional<RoutingSession> session;
    bool pinned;
  };
  // A session names its instance as "name@version/instance". The two rows with a wrong instance
  // text, one that parses but matches nothing and one that does not parse, end in the same
  // warning, hence the count of 2 below.
  const std::vector<Case> cases{
      {"no session", std::nullopt, false},
      {"valid", RoutingSession{"s2@1.0.0/b", std::nullopt}, true},
      {"far expiry", RoutingSession{"s2@1.0.0/b", now + std::chrono::hours(1)}, true},
      {"expired", RoutingSession{"s2@1.0.0/b", now - std::chrono::seconds(1)}, false},
      {"unknown instance", RoutingSession{"s2@1.0.0/zz", std::nullopt}, false},
      {"no at sign", RoutingSession{"s2", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto routed = run(registry_->select_instance_for_session(target, c.session));
    ASSERT_TRUE(routed.has_value()) << c.what;
    ASSERT_EQ(routed->size(), 1U) << c.what;
    // Rows that are not pinned check just the size, because load balancing may pick s2 as well.
    if (c.pinned) {
      EXPECT_EQ(routed->front(), (ModuleId{"s2", "1.0.0", "b"})) << c.what;
    }
  }
  EXPECT_EQ(capture.sink().count("Session expired, falling back to load balancing"), 1U);
  EXPECT_EQ(capture.sink().count("Session target instance not found, falling back to load balancing"), 2U);
  // Round robin over the providers.
  std::set<std::string> seen;
  // Four picks over two providers must reach both, wherever the cases above left the rotation.
  for (int i = 0; i < 4; ++i) seen.insert(run(registry_->select_instance(target)).value().front().name);
  EXPECT_EQ(seen, (std::set<std::string>{"s1", "s2"}));
  // A target that names a module directly must exist: the result is an error, where a service
  // without providers gives an empty list.
  EXPECT_EQ(error_text(run(registry_->select_instance(MessageTarget::module({"zz", "1", "z"})))),
            "Configuration error: Module zz@1/z is not registered");
}

TEST_F(DistributedQueriesTest, DeploymentsSchemasAndExtensions) {
  tarn::TarnManifest manifest;
  tarn::ConfigField port;
  port.type = "u16";
  port.min = 1;
  port.max = 100;
  manifest.config.emplace("port", port);
  manifest.ext.emplace("ui", nlohmann::ordered_json{{"a", 1}});
  // Registered under one instance, found by name and version.
  run(registry_->register_manifest({"shop", "1.0.0", "inst-1"}, manifest));
  DeploymentConfig d;
  d.module_name = "shop";
  d.module_version = "1.0.0";
  d.replicas = 1;
  d.cluster_config.emplace("port", ConfigValue{std::uint16_t{5}});
  // shop was never registered with register_module in this test; its manifest is enough for the
  // deployment to be accepted.
  EXPECT_TRUE(run(registry_->register_deployment(d)).has_value());
  EXPECT_EQ(raw_query("SELECT module_name || ':' || module_version FROM module_deployments"),
            std::vector<std::string>{"shop:1.0.0"});
  // insert_or_assign is needed because emplace would leave the existing port of 5 in place. 500
  // lies above the manifest's maximum of 100.
  d.cluster_config.insert_or_assign("port", ConfigValue{std::uint16_t{500}});
  EXPECT_TRUE(error_text(run(registry_->register_deployment(d)))
                  .starts_with("Configuration error: Deployment config validation failed for shop@1.0.0: "));
  // The port is still out of range, yet the error is about the module: without a manifest for
  // 9.9.9 there are no limits to check against.
  d.module_version = "9.9.9";
  EXPECT_EQ(error_text(run(registry_->register_deployment(d))),
            "Configuration error: Module shop@9.9.9 not registered. You must call registry.register_module() before "
            "calling register_deployment()");

  auto found = run(registry_->find_modules_by_extension("ui")).value();
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(std::string(found[0].second.begin(), found[0].second.end()), R"({"a":1})");
  EXPECT_TRUE(run(registry_->find_modules_by_extension("none")).value().empty());
  // A known instance without the extension gives an empty result, while an unknown instance is an
  // error. Extensions are looked up by the exact instance, unlike deployments, which need just
  // name and version.
  EXPECT_FALSE(run(registry_->get_module_extension({"shop", "1.0.0", "inst-1"}, "none")).value().has_value());
  EXPECT_EQ(error_text(run(registry_->get_module_extension({"shop", "1.0.0", "other"}, "ui"))),
            "Module not found: shop@1.0.0/other");

  // Deployment configurations by "name:version".
  DeploymentRecord record{"calc", "1.0.0", d, std::chrono::system_clock::time_point(std::chrono::seconds(5)),
                          std::chrono::system_clock::time_point(std::chrono::seconds(6))};
  // d still holds version 9.9.9 and port 500, which register_deployment refused. Storing a record
  // under a key checks the form of the key and not the configuration.
  EXPECT_TRUE(run(registry_->store_deployment_config("calc:1.0.0", record)).has_value());
  EXPECT_EQ(run(registry_->get_deployment_config("calc:1.0.0")).value(), record);
  // The key needs exactly one colon, and an empty version after it is accepted. The keys refused
  // below include one with no colon and one with two.
  EXPECT_TRUE(run(registry_->store_deployment_config("calc:", record)).has_value());
  EXPECT_FALSE(run(registry_->get_deployment_config(":")).value().has_value());
  for (const char* bad : {"calc", "calc:1.0.0:x", ""}) {
    EXPECT_EQ(error_text(run(registry_->store_deployment_config(bad, record))),
              fmt::format("Registry error: Invalid module_key format '{}': expected 'name:version'", bad));
  }
  config::ConfigSchema schema = config::build_config_schema(manifest.config);
  EXPECT_TRUE(run(registry_->store_config_schema("shop:1.0.0", schema)).has_value());
  EXPECT_EQ(run(registry_->get_config_schema("shop:1.0.0")).value(), schema);
  EXPECT_FALSE(run(registry_->get_config_schema("shop:2.0.0")).value().has_value());
}


namespace manifest_rows {

// max_port is the one thing that varies, which makes port 500 a probe for the deciding manifest:
// it passes under a maximum of 1000 and fails under 100.
tarn::TarnManifest port_manifest(std::int64_t max_port) {
  tarn::TarnManifest m;
  m.schema_version = "1";
  m.module.name = "shop";
  m.module.version = "1.0.0";
  tarn::ConfigField port;
  port.type = "u16";
  port.min = 1;
  port.max = max_port;
  m.config.emplace("port", port);
  return m;
}

// Name and version must equal those in port_manifest, since that pair links a deployment to its
// manifest.
DeploymentConfig port_deployment(std::uint16_t port) {
  DeploymentConfig d;
  d.module_name = "shop";
  d.module_version = "1.0.0";
  d.replicas = 1;
  d.cluster_config.emplace("port", ConfigValue{port});
  return d;
}

}  // namespace manifest_rows

// The manifest is this node's row, so a registry opened afresh on the database still
// validates deployments by it; of several instances of one name and version the
// last written decides.
TEST_F(DistributedQueriesTest, ManifestsAreRowsAndTheLastWrittenDecidesTheDeployment) {
  using manifest_rows::port_deployment;
  using manifest_rows::port_manifest;
  run(registry_->register_manifest({"shop", "1.0.0", "inst-1"}, port_manifest(100)));
  EXPECT_EQ(raw_query("SELECT module_id FROM module_manifests"), std::vector<std::string>{"shop@1.0.0/inst-1"});
  auto row = run(storage_->get_manifest_json({"shop", "1.0.0", "inst-1"}));
  // Two layers are checked: the read succeeded, and it found a row. The double dereference below
  // relies on both.
  ASSERT_TRUE(row && *row);
  auto read_back = tarn::parse_tarn_manifest_json(**row);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, port_manifest(100));

  // Replaces the view and registry but keeps storage_ and sm_, so the limit of 100 applied below
  // has to come from the database row.
  make_registry("node-a");
  EXPECT_TRUE(run(registry_->register_deployment(port_deployment(50))).has_value());
  EXPECT_FALSE(run(registry_->register_deployment(port_deployment(500))).has_value());

  struct Step {
    ModuleId id;
    std::int64_t max_port;
    bool port_500_valid;
  };
  // inst-2 is written last and allows 500, then rewriting inst-1 takes that away, and rewriting
  // inst-2 restores it. The repeat shows that the latest write decides, and not the first
  // insertion or the order of the instance names.
  for (const auto& step : std::vector<Step>{{{"shop", "1.0.0", "inst-2"}, 1000, true},
                                            {{"shop", "1.0.0", "inst-1"}, 100, false},
                                            {{"shop", "1.0.0", "inst-2"}, 1000, true}}) {
    SCOPED_TRACE(step.id.to_string());
    run(registry_->register_manifest(step.id, port_manifest(step.max_port)));
    EXPECT_EQ(run(registry_->register_deployment(port_deployment(500))).has_value(), step.port_500_valid);
  }
  // Four writes over two instances leave two rows, so writing a manifest again replaces its row.
  EXPECT_EQ(raw_query("SELECT count(*) FROM module_manifests"), std::vector<std::string>{"2"});
}

// A manifest that has no stored form stays usable on this node, with a warn line.
TEST_F(DistributedQueriesTest, AnUnwritableManifestIsKeptInMemory) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  auto manifest = manifest_rows::port_manifest(100);
  // The byte 0xff never occurs in valid UTF-8, so this one field keeps the whole manifest from
  // being written as JSON text.
  manifest.module.description = "not UTF-8 \xff";
  run(registry_->register_manifest({"shop", "1.0.0", "x"}, manifest));
  EXPECT_EQ(capture.sink().count("Manifest row not written, kept in memory on this node"), 1U);
  EXPECT_EQ(raw_query("SELECT count(*) FROM module_manifests"), std::vector<std::string>{"0"});
  // With no row in the table, accepting 50 and refusing 500 shows that the copy in memory applies
  // the same limits.
  EXPECT_TRUE(run(registry_->register_deployment(manifest_rows::port_deployment(50))).has_value());
  EXPECT_FALSE(run(registry_->register_deployment(manifest_rows::port_deployment(500))).has_value());
}

}  // namespace
}  // namespace kyr::core::registry::testing
