// The distributed registry's writes: registration with placement, removal and
// subscriptions through the state machine, and the refusals before the log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

#include "core/log/log_capture.hpp"
#include "core/mesh/raft/command_checks.hpp"
#include "distributed_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {

using mesh::registry::MeshRegistryError;

// Checks the path of a write: the registry turns a call into a command, the submitter records it
// and applies it to the state machine, and the drain carries the applied entry into the view.
// Tests look at each stage, from the recorded command and the applied index to the view, the
// database rows and the listeners' events. A refusal can come from the registry before submission,
// from the submitter, or from the state machine, and the recorded commands and error texts tell
// these apart. refuse_with and stopping the drain break the path at a chosen point.
KyrCommand::RegisterModule registration_in(const std::vector<KyrCommand>& commands) {
  // Reads the newest command, so a successful registration must come just before: back() on an
  // empty list is undefined, and std::get throws if the last command is of another kind.
  return std::get<KyrCommand::RegisterModule>(commands.back().value);
}

class DistributedWritesTest : public DistributedFixture {};

TEST_F(DistributedWritesTest, RegistrationCommandCarriesTheRecordAsReplicated) {
  const ModuleId id{"calc", "1.0.0", "x"};
  ModuleMetadata record = record_of(id);
  record.description = "adds";
  record.author = "ann";
  record.runtime = RuntimeType::Process;
  record.tags = {"t"};
  record.health_check = "ping";
  record.platforms = {"linux-x86_64"};
  record.ext = {{"k", {1, 2}}};
  record.signing_key_fingerprint = std::nullopt;
  add(id, caps({"calc.add"}, {"kv"}), record);

  // The command is taken from the submitter, before the state machine and the view have reshaped
  // it, so this block checks what other nodes would receive.
  const auto c = registration_in(submitter_->submitted());
  EXPECT_EQ(c.module_id, id);
  EXPECT_EQ(c.node_id, "node-a");
  // No bundle: the placeholder travels in the command, never in the metadata.
  EXPECT_EQ(c.bundle_checksum, std::string(64, '0'));
  EXPECT_EQ(c.bundle_size, 0U);
  EXPECT_FALSE(c.metadata.bundle_checksum.has_value());
  EXPECT_FALSE(c.metadata.bundle_size.has_value());
  // A process module stays a process module.
  EXPECT_EQ(c.metadata.runtime_type, RuntimeType::Process);
  // Description and author have no field of their own in the replicated metadata and travel as
  // settings.
  EXPECT_EQ(c.metadata.config.settings, (std::unordered_map<std::string, std::string>{{"description", "adds"},
                                                                                      {"author", "ann"}}));
  EXPECT_TRUE(c.metadata.config.sections.empty());
  EXPECT_EQ(c.metadata.provides_services, std::vector<std::string>{"calc.add"});
  // What the capabilities require becomes the dependency list, which later decides whether another
  // module may be removed.
  EXPECT_EQ(c.metadata.dependencies, std::vector<std::string>{"kv"});
  EXPECT_EQ(c.metadata.replication_factor, 1U);  // 0 counts as 1
  EXPECT_EQ(c.metadata.platforms, record.platforms);
  EXPECT_EQ(c.metadata.ext, record.ext);
  EXPECT_EQ(c.target_nodes, std::vector<std::string>{"node-a"});  // no candidates: this node

  // Back from the view: the runtime as registered; description, author, tags gone.
  auto back = run(registry_->get_module(id)).value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->runtime, RuntimeType::Process);
  EXPECT_EQ(back->description, "");
  EXPECT_TRUE(back->tags.empty());
  EXPECT_FALSE(back->bundle_checksum.has_value());
  // The database row keeps the checksum absent too, so a rebuilt view agrees.
  auto rows = run(storage_->list_all_modules());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_FALSE(rows->front().metadata.bundle_checksum.has_value());
  EXPECT_EQ(rows->front().metadata.runtime_type, RuntimeType::Process);
}

TEST_F(DistributedWritesTest, PlacementTakesTheRendezvousOfThisNodeAndItsPeers) {
  // A module with a bundle goes to the best-scoring nodes, whichever node registers it;
  // one without (loaded from a directory here) stays here. When it runs only where it is
  // registered, the next node of the ranking keeps a copy of its bundle.
  // Scores for calc@1.0.0/x (b3sum): node-b d3db.., node-d a4fa.., node-a 8a0c.., node-c 52ce..
  struct Case {
    const char* what;
    std::string node;
    std::vector<std::string> peers;
    std::uint32_t factor;
    bool bundle;
    std::vector<std::string> targets;
    std::optional<std::string> keeper;
  };
  // Over four nodes the ranking is b, d, a, c. Factor 2 takes b and d, although node-a registers
  // the module and gets no replica itself. Factor 9 with three nodes is cut to those three: b, a,
  // c. A keeper appears when the single replica lands on the registering node: node-b registers
  // with factor 1, so d, next in the ranking, keeps the copy. In the first row the replica goes to
  // another node, so there is no keeper, and without a bundle there is nothing to copy.
  const std::vector<Case> cases{
      {"factor 1 goes to the best-scoring node", "node-a", {"node-b", "node-c", "node-d"}, 1, true, {"node-b"}, {}},
      {"factor 2", "node-a", {"node-b", "node-c", "node-d"}, 2, true, {"node-b", "node-d"}, {}},
      {"factor 3", "node-b", {"node-a", "node-c", "node-d"}, 3, true, {"node-b", "node-d", "node-a"}, {}},
      {"factor above the node count", "node-c", {"node-a", "node-b"}, 9, true, {"node-b", "node-a", "node-c"}, {}},
      // This node listed again among its peers must not take two replicas.
      {"duplicates dropped", "node-b", {"node-b", "node-a"}, 2, true, {"node-b", "node-a"}, {}},
      {"placed where registered: a copy elsewhere", "node-b", {"node-a", "node-c", "node-d"}, 1, true, {"node-b"},
       "node-d"},
      {"no bundle: here alone", "node-a", {"node-b", "node-c", "node-d"}, 2, false, {"node-a"}, {}},
  };
  for (const auto& c : cases) {
    // Must come before make_registry, which binds the submitter and drain to the current state
    // machine. The new submitter also starts with an empty record, so the command read below
    // belongs to this case.
    fresh_database();
    make_registry(c.node, c.peers);
    ModuleMetadata record = record_of({"calc", "1.0.0", "x"});
    record.replication_factor = c.factor;
    // The checksum and size are what mark the record as having a bundle; no bundle content is
    // needed to work out the placement.
    if (c.bundle) {
      record.bundle_checksum = std::string(64, 'b');
      record.bundle_size = 10;
    }
    add({"calc", "1.0.0", "x"}, caps({"calc"}), record);
    const auto command = registration_in(submitter_->submitted());
    EXPECT_EQ(command.target_nodes, c.targets) << c.what;
    // The keeper's name travels as bytes in the metadata extensions. A missing entry is turned
    // into nullopt so that the rows without a keeper compare equal.
    const auto keeper = command.metadata.ext.find(std::string(core::registry::kBundleKeeperExt));
    EXPECT_EQ(keeper == command.metadata.ext.end() ? std::nullopt
                                                   : std::optional<std::string>(std::string(keeper->second.begin(),
                                                                                            keeper->second.end())),
              c.keeper)
        << c.what;
  }
}

TEST_F(DistributedWritesTest, RefusedBeforeTheLog) {
  const std::string good(64, 'a');
  struct Case {
    const char* what;
    KyrCommand command;
    std::string error;
  };
  const ModuleId id{"calc", "1.0.0", "x"};
  // The size limit is 2^30 = 1073741824 bytes, so one byte more gives the 1073741825 in the texts.
  // It is tested on both commands that carry a size, since each has to be checked.
  const std::vector<Case> cases{
      {"state text", KyrCommand{KyrCommand::UpdateModuleState{id, "bogus"}},
       "Configuration error: Invalid module state: bogus"},
      {"checksum", KyrCommand{KyrCommand::RegisterModule{id, "node-a", {}, "xyz", 1, {}}},
       "Configuration error: Invalid BLAKE3 checksum: xyz"},
      {"size 1 GiB + 1", KyrCommand{KyrCommand::RegisterModule{id, "node-a", {}, good, mesh::kMaxBundleSize + 1, {}}},
       "Configuration error: Bundle size 1073741825 exceeds 1GB limit"},
      {"update size", KyrCommand{KyrCommand::UpdateModule{id, good, mesh::kMaxBundleSize + 1, {}}},
       "Configuration error: Bundle size 1073741825 exceeds 1GB limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(run(registry_->submit_command(c.command))), c.error) << c.what;
  }
  // An empty record and an applied index of 0 show that the refusals came before the submitter and
  // left no entry behind.
  EXPECT_TRUE(submitter_->submitted().empty());
  EXPECT_EQ(sm_->applied_index(), 0U);

  // The limits themselves pass; "quarantined" is a state the log knows.
  EXPECT_TRUE(run(registry_->submit_command(
                      KyrCommand{KyrCommand::RegisterModule{id, "node-a", {}, good, mesh::kMaxBundleSize, {}}}))
                  .has_value());
  // Acts on the module registered just above, so it has to come second.
  EXPECT_TRUE(run(registry_->submit_command(KyrCommand{KyrCommand::UpdateModuleState{id, "quarantined"}})).has_value());

  // Through registration the refusal arrives wrapped in the interface's error.
  ModuleMetadata big = record_of({"big", "1.0.0", "b"});
  big.bundle_checksum = good;
  big.bundle_size = mesh::kMaxBundleSize + 1;
  // The prefix appears twice because register_module puts its own in front of the complete text of
  // the inner error.
  EXPECT_EQ(error_text(run(registry_->register_module({"big", "1.0.0", "b"}, caps({}), big))),
            "Configuration error: Configuration error: Bundle size 1073741825 exceeds 1GB limit");
}

TEST_F(DistributedWritesTest, SubmissionErrorsReachCallersWrapped) {
  // The submitter still records each command before refusing it, but nothing reaches the state
  // machine.
  submitter_->refuse_with(MeshRegistryError::not_leader());
  const auto not_leader = "Not leader - operation must be performed on leader";
  EXPECT_EQ(error_text(run(registry_->register_module({"a", "1.0.0", "i"}, caps({}), record_of({"a", "1.0.0", "i"})))),
            std::string("Configuration error: ") + not_leader);
  EXPECT_EQ(error_text(run(registry_->unregister_module({"a", "1.0.0", "i"}))),
            std::string("Configuration error: ") + not_leader);
  // Subscription calls wrap the same refusal as a runtime error that names the failed action,
  // while module calls wrap it as a configuration error.
  EXPECT_EQ(error_text(run(registry_->register_event_subscription({"a", "1.0.0", "i"}, "t.*"))),
            std::string("Runtime error: Failed to register subscription: ") + not_leader);
  EXPECT_EQ(error_text(run(registry_->unregister_event_subscription(Uuid::new_v4()))),
            std::string("Runtime error: Failed to unregister subscription: ") + not_leader);
  EXPECT_TRUE(state_->modules.empty());

  // A refusal of the state machine comes back as Consensus with its text.
  submitter_->refuse_with(std::nullopt);
  // Goes through submit_command directly, so no interface prefix is added. The kind matters: the
  // submitter reports a failed apply as a storage error, so Consensus means that the state machine
  // handled the command and answered with a refusal.
  auto refused = run(registry_->submit_command(KyrCommand{KyrCommand::KvPut{"__system__", "k", {1}, 0}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MeshRegistryError::Kind::Consensus);
  EXPECT_EQ(refused.error().to_string(), "Consensus error: Reserved module id: __system__");
}

TEST_F(DistributedWritesTest, HostileModuleIdsAreRefusedOrMissed) {
  // Ids whose text reads back as another module would register under a name they do
  // not have.
  for (const ModuleId& id : {ModuleId{"a@b@c", "1.0.0", "i"}, ModuleId{"a", "1/x", "y"}, ModuleId{"a", "1", "x@y"}}) {
    auto r = run(registry_->register_module(id, caps({"s"}), record_of(id)));
    ASSERT_FALSE(r.has_value()) << id.to_string();
    EXPECT_TRUE(r.error().to_string().starts_with("Configuration error: Module id ModuleId {")) << r.error().to_string();
  }
  // The check runs before submission, so such an id never gets into the log.
  EXPECT_TRUE(submitter_->submitted().empty());

  // The empty id reads back as itself and is an ordinary key.
  add(ModuleId{"", "", ""}, caps({"s"}));
  EXPECT_TRUE(run(registry_->get_module(ModuleId{"", "", ""})).value().has_value());
  // Texts that read as other ids find nothing.
  for (const char* text : {"a@b@c", "a@1/x/y", ""}) {
    RoutingSession session{text, std::nullopt};
    auto routed = run(registry_->select_instance_for_session(MessageTarget::service("s"), session));
    ASSERT_TRUE(routed.has_value());
    EXPECT_EQ(*routed, (std::vector<ModuleId>{ModuleId{"", "", ""}})) << text;  // the fallback's provider
    // The same texts serve as deployment keys here. None of them contains a colon, so they fail on
    // their form before any lookup.
    EXPECT_EQ(error_text(run(registry_->get_deployment_config(text))),
              fmt::format("Registry error: Invalid module_key format '{}': expected 'name:version'", text));
  }
}

TEST_F(DistributedWritesTest, AWriteWaitsForTheViewAndNeverAppliesOutsideTheLog) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  // With the default wait of five seconds each write below would stall that long, because the view
  // will not catch up.
  make_registry("node-a", std::nullopt, std::chrono::milliseconds(50));
  // Just the view stops. The submitter calls the state machine directly, so commands are still
  // applied and the index still moves on.
  drain_->stop();  // the view stops following the log

  const ModuleId id{"late", "1.0.0", "l"};
  // The registration succeeds even though the wait runs out: the entry is in the log, so a late
  // view earns a warning and not an error.
  add(id, caps({"late.svc"}));
  EXPECT_EQ(capture.sink().count(
                "Module not yet in the in-memory module map although the client write returned success; it appears "
                "once this node applies the entry"),
            1U);
  EXPECT_FALSE(state_->modules.contains(id));

  // Removed in the log before this node's view caught up: the module never shows.
  ASSERT_TRUE(run(registry_->unregister_module(id)).has_value());
  // The new drain works on the same view and state machine, and so picks up the two entries the
  // stopped one missed. The registry still holds the old drain, which is why the test waits on
  // this one. Assigning it to drain_ also lets TearDown stop it.
  drain_ = mesh::registry::RegistryEventDrain::start(runtime_.executor(), state_, storage_, *sm_);
  run(drain_->drain());
  // A drain the restart woke may still be running: wait until the view holds both entries.
  ASSERT_TRUE(run(drain_->wait_applied(sm_->event_watermark(), std::chrono::milliseconds(10000))));
  EXPECT_FALSE(state_->modules.contains(id));
  // One registration and one removal. Bringing the view up to date adds no entries of its own.
  EXPECT_EQ(sm_->applied_index(), 2U);
}

TEST_F(DistributedWritesTest, WritesAreVisibleWhenTheyReturn) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  for (int i = 0; i < 20; ++i) {
    const ModuleId id{fmt::format("m{}", i), "1.0.0", "i"};
    add(id, caps({"svc"}));
    // Checked straight after the write with no wait in the test, so the write itself has to hold
    // its return until the view has the module. The warning count of 0 below confirms that no wait
    // ran out.
    EXPECT_TRUE(state_->modules.contains(id)) << i;
  }
  EXPECT_EQ(capture.sink().count(
                "Module not yet in the in-memory module map although the client write returned success; it appears "
                "once this node applies the entry"),
            0U);
}

// Collects events in order of arrival. The mutex lets the callback and the test use the list from
// different threads, so the test takes it too before reading.
class AppliedChangeListener final : public RegistryListener {
 public:
  void on_registry_event(RegistryEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<RegistryEvent> events;
};

TEST_F(DistributedWritesTest, ListenersHearAppliedRegistrationsAndRemovals) {
  auto listener = std::make_shared<AppliedChangeListener>();
  // Added before the first write, because the test expects to hear the registration as well as the
  // removal.
  ASSERT_TRUE(run(registry_->add_change_listener(listener)).has_value());
  const ModuleId id{"calc", "1.0.0", "x"};
  add(id, caps({"calc.add"}, {"kv"}));
  ASSERT_TRUE(run(registry_->unregister_module(id)).has_value());
  std::lock_guard lock(listener->mutex);
  // Read without waiting, so both events must have been delivered by the time the writes return.
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(listener->events.size(), 2U);
  EXPECT_EQ(listener->events[0], (RegistryEvent{ModuleRegistered{id, caps({"calc.add"}, {"kv"})}}));
  EXPECT_EQ(listener->events[1], RegistryEvent{ModuleUnregistered{id}});
}

TEST_F(DistributedWritesTest, RemovalRefusedWhileOthersDependOnTheModule) {
  // Dependents are keyed by the dependency texts read as module ids.
  const ModuleId base{"base", "1.0.0", "b"};
  add(base, caps({"base"}));
  // The dependency is the full id text, not the service name "base". Being readable as a module id
  // is what makes app1 a dependent of that one instance.
  add({"app1", "1.0.0", "a"}, caps({}, {"base@1.0.0/b"}));
  add({"app2", "1.0.0", "a"}, caps({}, {"base@1.0.0/b"}));
  const auto error = error_text(run(registry_->unregister_module(base)));
  const std::string a1 = R"(ModuleId { name: "app1", version: "1.0.0", instance: "a" })";
  const std::string a2 = R"(ModuleId { name: "app2", version: "1.0.0", instance: "a" })";
  // The order of the dependents is not fixed, so both orders are accepted.
  EXPECT_TRUE(error == "Configuration error: Module base@1.0.0/b has dependents: [" + a1 + ", " + a2 + "]" ||
              error == "Configuration error: Module base@1.0.0/b has dependents: [" + a2 + ", " + a1 + "]")
      << error;
  EXPECT_EQ(MeshRegistryError::module_has_dependents({{"app1", "1.0.0", "a"}}).to_string(),
            "Module has dependents: [" + a1 + "]");
  EXPECT_EQ(MeshRegistryError::module_has_dependents({}).to_string(), "Module has dependents: []");

  // The dependents have to go first; once the second is removed, nothing refers to base and the
  // same call that failed above succeeds.
  ASSERT_TRUE(run(registry_->unregister_module({"app1", "1.0.0", "a"})).has_value());
  ASSERT_TRUE(run(registry_->unregister_module({"app2", "1.0.0", "a"})).has_value());
  EXPECT_TRUE(run(registry_->unregister_module(base)).has_value());
  // A module never registered is removed all the same.
  const auto before = submitter_->submitted().size();
  EXPECT_TRUE(run(registry_->unregister_module({"ghost", "1.0.0", "g"})).has_value());
  // The removal of an unknown module is still sent as a command, and is not answered early from
  // the view.
  EXPECT_EQ(submitter_->submitted().size(), before + 1);
}

TEST_F(DistributedWritesTest, SubscriptionsFollowTheLog) {
  const ModuleId m{"orders", "1.0.0", "o"};
  auto first = run(registry_->register_event_subscription(m, "orders.*"));
  auto second = run(registry_->register_event_subscription(m, "orders.*"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The same module and pattern twice makes two separate subscriptions with their own ids, and
  // both are found for a matching event.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(run(registry_->find_event_subscribers("orders.created")).value().size(), 2U);
  const auto sub = std::get<KyrCommand::RegisterEventSubscription>(submitter_->submitted().back().value);
  EXPECT_EQ(sub.metadata.node_id, "node-a");
  EXPECT_EQ(sub.metadata.module_id, m);
  // The id handed to the caller is the one in the command, so a later removal by that id reaches
  // the right entry.
  EXPECT_EQ(Uuid(sub.subscription_id), *second);

  EXPECT_EQ(run(registry_->list_module_subscriptions(m)).value().size(), 2U);
  // Subscriptions are listed by the full module id, so another instance of the same name and
  // version has none.
  EXPECT_TRUE(run(registry_->list_module_subscriptions({"orders", "1.0.0", "other"})).value().empty());
  EXPECT_EQ(run(registry_->list_event_subscriptions()).value().size(), 2U);

  ASSERT_TRUE(run(registry_->unregister_event_subscription(*first)).has_value());
  ASSERT_TRUE(run(registry_->unregister_event_subscription(Uuid::new_v4())).has_value());  // unknown: accepted
  auto left = run(registry_->list_event_subscriptions()).value();
  ASSERT_EQ(left.size(), 1U);
  // The surviving entry has the second id, so removal goes by id; matching on module and pattern
  // would have taken both.
  EXPECT_EQ(left[0], (std::pair<Uuid, std::string>{*second, "orders.*"}));
}

}  // namespace
}  // namespace kyr::core::registry::testing
