#include "core/mesh/raft/state_machine.hpp"

#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

using Cmd = KyrCommand;
using mesh::CommandResponse;

const std::string kChecksum(64, 'a');

ModuleId sm_module(const std::string& name) { return ModuleId{name, "1.0.0", "i0"}; }

ModuleMetadata sm_metadata(const std::string& name, std::optional<std::string> signing_key = std::nullopt) {
  ModuleMetadata m;
  m.name = name;
  m.version = "1.0.0";
  m.signing_key_fingerprint = std::move(signing_key);
  return m;
}

TrustPolicy sm_policy(const std::string& fp, OnRevokePolicy action) {
  TrustPolicy p;
  p.fingerprint = fp;
  p.name = "vendor " + fp;
  p.tier = TrustTier::Vendor;
  p.on_revoke = action;
  p.added_at = 10;
  p.added_by = "admin";
  return p;
}

ActorContext sm_actor() { return ActorContext{"fp-op", "alice", std::nullopt}; }

std::string reply_text(const CommandResponse& r) {
  if (const auto* e = std::get_if<CommandResponse::Error>(&r.value)) return "Error: " + e->text;
  if (const auto* d = std::get_if<CommandResponse::KvDeleteResult>(&r.value)) return fmt::format("existed={}", d->existed);
  if (const auto* c = std::get_if<CommandResponse::KvCompareAndSwapResult>(&r.value)) return fmt::format("swapped={}", c->swapped);
  if (const auto* b = std::get_if<CommandResponse::KvBatchResult>(&r.value)) return fmt::format("count={}", b->count);
  return "Success";
}

class KyrStateMachineTest : public StateMachineFixture {
 protected:
  // Kills a writing child without warning once the database holds `rows` audit rows (or
  // after about five seconds).
  void kill_once_audited(pid_t child, int rows) {
    for (int tries = 0; tries < 5000; ++tries) {
      auto counted = raw_query("SELECT count(*) FROM audit_entries");
      if (!counted.empty() && std::stoi(counted[0]) >= rows) break;
      usleep(1000);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
  }
};

// Every variant once, in an order where each finds what it needs; then the audit
// row and reply of each.
TEST_F(KyrStateMachineTest, EveryVariantAppliesWithItsAuditRowAndReply) {
  const std::int64_t t = kEntryTimeMs;
  struct Case {
    Cmd command;
    std::string reply;
    std::string audit;  // operation target_type target_id result details
  };
  SubscriptionMetadata sub;
  sub.module_id = sm_module("auth");
  sub.topic_pattern = "orders.*";
  UuidBytes sub_id{};
  sub_id[15] = 1;
  DeploymentConfig three_replicas;
  three_replicas.replicas = 3;
  const std::vector<Case> cases = {
      {{Cmd::AddTrustPolicy{sm_policy("fpk", OnRevokePolicy::Quarantine)}}, "Success",
       R"(trust.add trust fpk success {"fingerprint":"fpk","public_key":[0,...)"},
      {{Cmd::RegisterModule{sm_module("auth"), "node-1", sm_metadata("auth", "fpk"), kChecksum, 10, {}}}, "Success",
       "module.mesh_register module auth@1.0.0/i0 success checksum=" + kChecksum},
      {{Cmd::UpdateModuleState{sm_module("auth"), "running"}}, "Success",
       "module.state_change module auth:1.0.0[i0] success new_state=running"},
      {{Cmd::BulkRegisterModules{{BulkModuleEntry{sm_module("b1"), sm_metadata("b1"), "not-checked", 1}}, "node-2"}},
       "Success", "module.bulk_register module bulk:1 success count=1"},
      {{Cmd::UpdateModule{sm_module("b1"), kChecksum, 5, sm_metadata("b1")}}, "Success",
       "module.mesh_update module b1@1.0.0/i0 success new_checksum=" + kChecksum},
      {{Cmd::RemoveModule{sm_module("b1")}}, "Success", "module.mesh_remove module b1:1.0.0[i0] success -"},
      {{Cmd::KvPut{"m", "k", {1, 2, 3}, 100}}, "Success", "kv.put kv m:k success size=3"},
      {{Cmd::KvPutWithTtl{"m", "t", {1}, t / 1000, 60}}, "Success", "kv.put_ttl kv m:t success size=1,ttl=60s"},
      {{Cmd::KvCompareAndSwap{"m", "k", Bytes{1, 2, 3}, {9}}}, "swapped=true", "kv.cas kv m:k success swapped=true"},
      {{Cmd::KvCompareAndSwap{"m", "k", Bytes{1, 2, 3}, {8}}}, "swapped=false", "kv.cas kv m:k success swapped=false"},
      {{Cmd::KvBatch{"m", {KvBatchOp{KvBatchOp::Put{"b", {4}}}, KvBatchOp{KvBatchOp::Delete{"k"}}}, 100}}, "count=2",
       "kv.batch kv m success ops=2"},
      {{Cmd::KvDelete{"m", "b"}}, "existed=true", "kv.delete kv m:b success existed=true"},
      {{Cmd::KvDelete{"m", "b"}}, "existed=false", "kv.delete kv m:b success existed=false"},
      {{Cmd::RegisterModuleWithConfig{"auth", "1.0.0", three_replicas}}, "Success",
       "module.config_register module auth:1.0.0 success replicas=3"},
      {{Cmd::UpdateModuleConfig{"auth", "1.0.0", three_replicas}}, "Success",
       "module.config_update module auth:1.0.0 success replicas=3"},
      {{Cmd::UpdateTrustPolicy{"fpk", "renamed", "Trusted", std::nullopt, std::nullopt, 99, std::nullopt}}, "Success",
       R"(trust.update trust fpk success {"expires_at":99,"name":"renamed","tier":"Trusted"})"},
      {{Cmd::RegisterEventSubscription{sub_id, sub}}, "Success", "event.subscribe event orders.* success module=auth@1.0.0/i0"},
      {{Cmd::UnregisterEventSubscription{sub_id}}, "Success",
       "event.unsubscribe event SubscriptionId(00000000-0000-0000-0000-000000000001) success -"},
      {{Cmd::AddOperator{Operator{"fpo", "bob \"b\"", "pem", {}, 1, 2}}}, "Success",
       R"(operator.add operator fpo success {"name":"bob \"b\""})"},
      {{Cmd::RemoveOperator{"fpo"}}, "Success", "operator.remove operator fpo success -"},
      {{Cmd::StorageRegisterModule{
           R"({"name":"auth-service","version":"2.0.0","description":"","author":"","runtime":"Wasm","tags":[]})" "\n"}},
       "Success", "module.register module auth-service:2.0.0 success -"},
      {{Cmd::StorageUnregisterModule{"auth-service"}}, "Success", "module.unregister module auth-service success -"},
      {{Cmd::RegisterServiceProvider{"svc", "node-1", "auth", "ep"}}, "Success",
       "service.register service svc success node=node-1,module=auth,endpoint=ep"},
      {{Cmd::UnregisterServiceProvider{"svc", "node-1"}}, "Success", "service.unregister service svc success node=node-1"},
      {{Cmd::ReplaceModulePlacement{sm_module("auth"), "node-1", "node-2", {"node-2"}}}, "Success",
       "module.replace_placement module auth:1.0.0[i0] success failed_node=node-1, new_node=node-2"},
      {{Cmd::MarkNodeFailed{"node-1", "gone", 5}}, "Success", "node.failed node node-1 success reason=gone"},
      {{Cmd::MarkNodeHealthy{"node-1", 6}}, "Success", "node.healthy node node-1 success -"},
      {{Cmd::AddAnnotation{"module", "auth", "note", "hello", sm_actor()}}, "Success",
       R"(annotation.add module auth success {"kind":"note"})"},
      {{Cmd::UpdateAnnotation{"module", "auth", "warning", "nothing there", sm_actor()}}, "Success",
       R"(annotation.update module auth success {"kind":"warning"})"},
      {{Cmd::RemoveAnnotation{"module", "auth", "see_also", sm_actor()}}, "Success",
       R"(annotation.remove module auth success {"kind":"see_also"})"},
      {{Cmd::GrantCapabilities{"auth", std::nullopt, {"a", "b", "a"}, 500, sm_actor()}}, "Success",
       R"(capability.grant module auth success {"capabilities":["a","b","a"],"expires_at":500})"},
      {{Cmd::RevokeCapabilities{"auth", std::nullopt, {"a"}, sm_actor()}}, "Success",
       R"(capability.revoke module auth success {"capabilities":["a"]})"},
      {{Cmd::GrantCapabilities{"auth", "1.0.0", {"c"}, std::nullopt, sm_actor()}}, "Success",
       R"(capability.grant module auth success {"capabilities":["c"],"expires_at":null})"},
      {{Cmd::ClearCapabilityOverrides{"auth", "1.0.0", sm_actor()}}, "Success", "capability.clear module auth success -"},
      {{Cmd::RevokeTrustPolicy{"fpk", "admin"}}, "Success", R"(trust.revoke trust fpk success {"on_revoke":"Quarantine"})"},
  };
  std::set<std::size_t> variants;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].audit);
    variants.insert(cases[i].command.index());
    EXPECT_EQ(reply_text(apply(cases[i].command)), cases[i].reply);
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), i + 1);
    // "..." at the end: the row begins with the rest.
    const auto expected = fmt::format("{} {}", i + 1, cases[i].audit);
    if (expected.ends_with(",...")) {
      EXPECT_TRUE(rows.back().starts_with(expected.substr(0, expected.size() - 3))) << rows.back();
    } else {
      EXPECT_EQ(rows.back(), expected);
    }
  }
  EXPECT_EQ(variants.size(), KyrCommand::kVariantCount);
  // The revocation quarantined the module signed with the key, and said so.
  EXPECT_EQ(raw_query("SELECT state FROM registry WHERE module_id = 'auth@1.0.0/i0'"), std::vector<std::string>{"5"});
  auto events = sm_->drain_events();
  ASSERT_EQ(events.size(), cases.size());
  EXPECT_EQ(events.back().quarantined, std::vector<std::string>{"auth@1.0.0/i0"});
  EXPECT_EQ(sm_->event_watermark(), cases.size());
  // Override times, revocation time and row times are the entry's, not a clock's.
  EXPECT_EQ(raw_query("SELECT grants_json || revokes_json || expires_at || created_at FROM capability_overrides"),
            std::vector<std::string>{R"(["b"]["a"]500)" + std::to_string(t / 1000)});
  EXPECT_EQ(raw_query("SELECT revoked_at FROM trust_policies"), std::vector<std::string>{std::to_string(t / 1000)});
  EXPECT_EQ(raw_query("SELECT DISTINCT timestamp FROM audit_entries"), std::vector<std::string>{std::to_string(t)});
}

// A refusal commits a failed audit row and the applied id, changes nothing else,
// and the next entry applies.
TEST_F(KyrStateMachineTest, RefusedCommandsAreRecordedAndTheLogMovesOn) {
  apply({Cmd::AddTrustPolicy{sm_policy("fpk", OnRevokePolicy::Terminate)}});
  apply({Cmd::RevokeTrustPolicy{"fpk", "admin"}});
  struct Case {
    Cmd command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{Cmd::RegisterModule{sm_module("x"), "n", sm_metadata("x"), std::string(63, 'a'), 1, {}}},
       "Invalid BLAKE3 checksum: " + std::string(63, 'a')},
      {{Cmd::RegisterModule{sm_module("x"), "n", sm_metadata("x"), kChecksum, 1'073'741'825, {}}},
       "Bundle size 1073741825 exceeds 1GB limit"},
      {{Cmd::RegisterModule{sm_module("x"), "n", sm_metadata("x", "fpk"), kChecksum, 1, {}}},
       "Trust policy enforcement failed: Database error: Module signing key fpk has been revoked"},
      {{Cmd::RegisterModule{sm_module("x"), "n", sm_metadata("x", "nobody"), kChecksum, 1, {}}},
       "Trust policy enforcement failed: Database error: Module signing key nobody is not trusted (not in trust store)"},
      {{Cmd::UpdateModuleState{sm_module("x"), "Running"}}, "Invalid module state: Running"},
      {{Cmd::AddTrustPolicy{sm_policy("fpk", OnRevokePolicy::Quarantine)}},
       "Failed to add trust policy: Database error: Trust policy already exists: fpk"},
      {{Cmd::RevokeTrustPolicy{"fpk", "admin"}},
       "Failed to revoke trust policy: Database error: Trust policy already revoked: fpk"},
      {{Cmd::UpdateTrustPolicy{"fpk", std::nullopt, "Gold", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       "Invalid trust tier: Gold"},
      {{Cmd::UpdateTrustPolicy{"fpk", std::nullopt, std::nullopt, "Explode", std::nullopt, std::nullopt, std::nullopt}},
       "Invalid on_revoke policy: Explode"},
      {{Cmd::RevokeCapabilities{"auth", std::nullopt, {"ok", "sys.self.node"}, sm_actor()}},
       "Cannot revoke protected capability: sys.self.node"},
      {{Cmd::StorageRegisterModule{R"({"name":"a","version":"1"})"}}, "Failed to register module: Database error: "},
      // Reserved: the node's Raft rows, and the names snapshots give the carried tables.
      {{Cmd::KvPut{"__system__", "raft_last_applied_log_id", {1}, 1}}, "Reserved module id: __system__"},
      {{Cmd::KvBatch{"__table__:registry", {KvBatchOp{KvBatchOp::Put{"0", {1}}}}, 1}},
       "Reserved module id: __table__:registry"},
  };
  const auto before = state_dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto index = sm_->applied_index() + 1;
    auto reply = apply(c.command);
    ASSERT_TRUE(std::holds_alternative<CommandResponse::Error>(reply.value)) << reply_text(reply);
    EXPECT_EQ(std::get<CommandResponse::Error>(reply.value).text.substr(0, c.error.size()), c.error);
    EXPECT_EQ(sm_->applied_index(), index);
    const auto last = audit_rows().back();
    EXPECT_NE(last.find(" failed " + c.error), std::string::npos) << last;
  }
  EXPECT_EQ(state_dump(), before);
  // A constraint of the table refuses too: the annotation kind is checked.
  auto reply = apply({Cmd::AddAnnotation{"module", "auth", "rant", "x", sm_actor()}});
  EXPECT_TRUE(std::holds_alternative<CommandResponse::Error>(reply.value));
  EXPECT_EQ(reply_text(apply({Cmd::KvPut{"m", "after", {1}, 1}})), "Success");
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{"after"});
}

// One transaction per command: a bulk registration whose second entry cannot be
// written leaves no first entry behind.
TEST_F(KyrStateMachineTest, AFailingCommandLeavesNoHalfOfItsEffects) {
  raw_sql(
      "CREATE TRIGGER refuse_b2 BEFORE INSERT ON registry WHEN NEW.module_id LIKE 'b2@%' "
      "BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  auto reply = apply({Cmd::BulkRegisterModules{{BulkModuleEntry{sm_module("b1"), sm_metadata("b1"), "c", 1},
                                                BulkModuleEntry{sm_module("b2"), sm_metadata("b2"), "c", 1}},
                                               "n"}});
  EXPECT_TRUE(std::holds_alternative<CommandResponse::Error>(reply.value));
  EXPECT_TRUE(raw_query("SELECT module_id FROM registry").empty());
  EXPECT_TRUE(raw_query("SELECT key FROM kv_store WHERE module_id = '__registry__'").empty());
}

// A failure that may pass on a second try rolls everything back, the applied id
// included, and the same entry applies later.
TEST_F(KyrStateMachineTest, TransientFailureChangesNothingAndTheEntryAppliesOnRetry) {
  raw_sql("ALTER TABLE audit_entries RENAME TO audit_elsewhere");
  const auto bytes = envelope({Cmd::KvPut{"m", "k", {1}, 1}});
  auto failed = sm_->apply(1, bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(sm_->applied_index(), 0u);
  EXPECT_TRUE(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'").empty());
  EXPECT_TRUE(sm_->drain_events().empty());
  raw_sql("ALTER TABLE audit_elsewhere RENAME TO audit_entries");
  reopen_state_machine();  // its statement cache knew the old table
  auto applied = sm_->apply(1, bytes);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{"k"});
  EXPECT_EQ(audit_rows().size(), 1u);
}

// A registry row that cannot be read mid-scan fails the revocation as a whole: no
// module of the key is quarantined, the policy stays unrevoked, and once the row reads
// the same entry revokes and quarantines every module of the key.
TEST_F(KyrStateMachineTest, ARevocationWhoseModuleScanFailsRevokesNothing) {
  apply({Cmd::AddTrustPolicy{sm_policy("fpk", OnRevokePolicy::Quarantine)}});
  // The registry becomes a view over its rows whose metadata of one row does not read,
  // so the scan's step fails on that row; updates still reach the rows.
  raw_sql(
      "ALTER TABLE registry RENAME TO registry_rows;"
      "INSERT INTO registry_rows (module_id, node_id, metadata, state, version, updated_at) VALUES "
      "('a@1/i', 'n', '{\"signing_key_fingerprint\":\"fpk\"}', 1, 1, 0),"
      "('b@1/i', 'n', 'not json', 1, 1, 0),"
      "('c@1/i', 'n', '{\"signing_key_fingerprint\":\"fpk\"}', 1, 1, 0);"
      "CREATE VIEW registry AS SELECT module_id, node_id, CASE WHEN metadata = 'not json' THEN json(metadata) ELSE "
      "metadata END AS metadata, state FROM registry_rows ORDER BY rowid;"
      "CREATE TRIGGER registry_state INSTEAD OF UPDATE ON registry BEGIN "
      "UPDATE registry_rows SET state = NEW.state WHERE module_id = OLD.module_id; END;");
  reopen_state_machine();
  const auto index = sm_->applied_index() + 1;
  const auto bytes = envelope({Cmd::RevokeTrustPolicy{"fpk", "admin"}});
  auto failed = sm_->apply(index, bytes);
  ASSERT_FALSE(failed) << "the revocation answered after a partial scan";
  EXPECT_NE(failed.error().to_string().find("Failed to revoke trust policy: Database error: malformed JSON"),
            std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(sm_->applied_index(), index - 1);
  EXPECT_EQ(raw_query("SELECT module_id || ' ' || state FROM registry ORDER BY module_id"),
            (std::vector<std::string>{"a@1/i 1", "b@1/i 1", "c@1/i 1"}));
  EXPECT_EQ(raw_query("SELECT revoked FROM trust_policies WHERE fingerprint = 'fpk'"), std::vector<std::string>{"0"});

  raw_sql("UPDATE registry_rows SET metadata = '{}' WHERE module_id = 'b@1/i'");
  auto applied = sm_->apply(index, bytes);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(reply_text(*applied), "Success");
  EXPECT_EQ(raw_query("SELECT module_id || ' ' || state FROM registry ORDER BY module_id"),
            (std::vector<std::string>{"a@1/i 5", "b@1/i 1", "c@1/i 5"}));
  EXPECT_EQ(raw_query("SELECT revoked FROM trust_policies WHERE fingerprint = 'fpk'"), std::vector<std::string>{"1"});
}

// Entries handed in again after a restart change nothing: no second audit row, no
// "already exists", the CAS keeps its first answer.
TEST_F(KyrStateMachineTest, ReplayAfterReopeningIsSkipped) {
  std::vector<std::vector<std::uint8_t>> entries = {
      envelope({Cmd::AddTrustPolicy{sm_policy("fpk", OnRevokePolicy::BlockFuture)}}),
      envelope({Cmd::KvPut{"m", "k", {1}, 1}}),
      envelope({Cmd::KvCompareAndSwap{"m", "k", Bytes{1}, {2}}}),
      envelope({Cmd::KvDelete{"m", "other"}}),
  };
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_TRUE(sm_->apply(i + 1, entries[i]));
  const auto audit = audit_rows();
  const auto state = state_dump();
  reopen_state_machine();
  EXPECT_EQ(sm_->applied_index(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto reply = sm_->apply(i + 1, entries[i]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_text(*reply), "Success");
  }
  EXPECT_EQ(audit_rows(), audit);
  EXPECT_EQ(state_dump(), state);
  EXPECT_EQ(mesh::log_id_json(sm_->applied_log_id()), R"({"leader_id":{"term":2,"node_id":1},"index":4})");
}

// A submission retried under its request id gets the first reply and changes nothing.
TEST_F(KyrStateMachineTest, RepeatedRequestIdGetsTheFirstReply) {
  const Cmd cas{Cmd::KvCompareAndSwap{"m", "k", std::nullopt, {7}}};
  EXPECT_EQ(reply_text(apply(cas, kEntryTimeMs, 0x11)), "swapped=true");
  EXPECT_EQ(reply_text(apply({Cmd::KvDelete{"m", "k"}}, kEntryTimeMs, 0x22)), "existed=true");
  EXPECT_EQ(reply_text(apply(cas, kEntryTimeMs, 0x11)), "swapped=true");
  EXPECT_TRUE(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'").empty());
  EXPECT_EQ(audit_rows().size(), 2u);
  EXPECT_EQ(sm_->applied_index(), 3u);
  // Without an id every submission applies.
  EXPECT_EQ(reply_text(apply(cas)), "swapped=true");
  EXPECT_EQ(reply_text(apply(cas)), "swapped=false");
  // Forgotten after a day: the id applies again.
  EXPECT_EQ(reply_text(apply({Cmd::KvDelete{"m", "k"}}, kEntryTimeMs + 25LL * 3600 * 1000, 0x33)), "existed=true");
  EXPECT_EQ(reply_text(apply(cas, kEntryTimeMs + 25LL * 3600 * 1000, 0x11)), "swapped=true");
}

// Which ids are remembered follows the database through every rollback: an entry
// undone by a failure, or a lost batch, remembers nothing, and its retry applies.
TEST_F(KyrStateMachineTest, RememberedIdsFollowTheDatabaseThroughRollbacks) {
  // A deferred foreign key fails the COMMIT, not the statement, while 'x' has no parent.
  raw_sql(
      "CREATE TABLE trap_parent (k TEXT PRIMARY KEY);"
      "CREATE TABLE trap (k TEXT REFERENCES trap_parent(k) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER trap_put AFTER INSERT ON kv_store WHEN NEW.key = 'trap' BEGIN INSERT INTO trap VALUES ('x'); END;");
  reopen_state_machine();
  sm_->set_batch_limits({.entries = 1000, .age = std::chrono::hours(1)});
  const Cmd cas{Cmd::KvCompareAndSwap{"m", "k", std::nullopt, {7}}};
  ASSERT_TRUE(sm_->apply(1, envelope(cas, kEntryTimeMs, 0x11)));
  ASSERT_TRUE(sm_->apply(2, envelope({Cmd::KvPut{"m", "trap", {1}, 1}}, kEntryTimeMs, 0x22)));
  EXPECT_FALSE(sm_->flush());
  raw_sql("INSERT INTO trap_parent VALUES ('x')");
  // The lost batch applies again: entry 1 is not a repeat of itself.
  ASSERT_TRUE(sm_->flush());
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"),
            (std::vector<std::string>{"k", "trap"}));
  EXPECT_EQ(raw_query("SELECT raft_index FROM raft_applied_requests"), (std::vector<std::string>{"1", "2"}));

  // Forgetting the day-old ids fails after the entry's own id is remembered: the
  // entry is undone whole, and its retry applies as new.
  sm_->set_batch_limits({});
  raw_sql("CREATE TRIGGER busy_forget BEFORE DELETE ON raft_applied_requests BEGIN SELECT abs(-9223372036854775808); END;");
  const std::int64_t day_later = kEntryTimeMs + 25LL * 3600 * 1000;
  const auto late = envelope({Cmd::KvDelete{"m", "k"}}, day_later, 0x33);
  EXPECT_FALSE(sm_->apply(3, late));
  raw_sql("DROP TRIGGER busy_forget");
  auto retried = sm_->apply(3, late);
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(reply_text(*retried), "existed=true");
  EXPECT_EQ(raw_query("SELECT raft_index FROM raft_applied_requests"), std::vector<std::string>{"3"});
  // Remembered alike after a reopen: 0x33 answers its first reply, 0x11 is forgotten.
  reopen_state_machine();
  EXPECT_EQ(reply_text(apply(cas, day_later, 0x33)), "existed=true");
  EXPECT_EQ(reply_text(apply(cas, day_later, 0x11)), "swapped=true");
  EXPECT_EQ(sm_->applied_index(), 5u);
}

// A database from before the rows were keyed by index is rebuilt at open, once,
// keeping every remembered id.
TEST_F(KyrStateMachineTest, RememberedIdsKeyedByIdAreRebuiltKeyedByIndex) {
  const Cmd cas{Cmd::KvCompareAndSwap{"m", "k", std::nullopt, {7}}};
  EXPECT_EQ(reply_text(apply(cas, kEntryTimeMs, 0x11)), "swapped=true");
  EXPECT_EQ(reply_text(apply({Cmd::KvDelete{"m", "k"}}, kEntryTimeMs, 0x22)), "existed=true");
  sm_.reset();
  raw_sql(
      "ALTER TABLE raft_applied_requests RENAME TO kept;"
      "CREATE TABLE raft_applied_requests (request_id BLOB PRIMARY KEY, raft_index INTEGER NOT NULL, "
      "applied_at_ms INTEGER NOT NULL, reply BLOB NOT NULL);"
      "CREATE INDEX idx_applied_requests_index ON raft_applied_requests(raft_index);"
      "CREATE INDEX idx_applied_requests_time ON raft_applied_requests(applied_at_ms);"
      "INSERT INTO raft_applied_requests SELECT * FROM kept; DROP TABLE kept;");
  reopen_state_machine();
  EXPECT_EQ(raw_query("SELECT name, pk FROM pragma_table_info('raft_applied_requests') ORDER BY cid"),
            (std::vector<std::string>{"request_id|0", "raft_index|1", "applied_at_ms|0", "reply|0"}));
  EXPECT_TRUE(raw_query("SELECT name FROM sqlite_master WHERE tbl_name = 'raft_applied_requests' AND type = 'index'").empty());
  EXPECT_EQ(reply_text(apply(cas, kEntryTimeMs, 0x11)), "swapped=true");
  EXPECT_TRUE(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'").empty());
  reopen_state_machine();
  EXPECT_EQ(reply_text(apply(cas, kEntryTimeMs, 0x22)), "existed=true");
  EXPECT_EQ(raw_query("SELECT raft_index FROM raft_applied_requests"), (std::vector<std::string>{"1", "2"}));
}

// Expired rows go at the time of a later entry, not by a timer, on every node alike.
TEST_F(KyrStateMachineTest, ExpiredKeysAreSweptByLaterEntries) {
  const std::int64_t t = kEntryTimeMs / 1000;
  apply({Cmd::KvPutWithTtl{"m", "short", {1}, t, 10}});
  apply({Cmd::KvPutWithTtl{"m", "long", {1}, t, 1000}});
  apply({Cmd::KvPut{"m", "x", {1}, t}}, (t + 9) * 1000);
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"),
            (std::vector<std::string>{"long", "short", "x"}));
  // An expired row reads as absent to a CAS even before it is swept.
  apply({Cmd::KvPut{"m", "y", {1}, t}}, (t + 10) * 1000);
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"),
            (std::vector<std::string>{"long", "x", "y"}));
  EXPECT_EQ(raw_query("SELECT count(*) FROM audit_entries WHERE operation LIKE 'kv.%'"), std::vector<std::string>{"4"});
  // A refused entry sweeps as well: the refusal undoes the command, not the sweep.
  auto refused = apply({Cmd::KvPut{"__system__", "k", {1}, t}}, (t + 1000) * 1000);
  EXPECT_TRUE(std::holds_alternative<CommandResponse::Error>(refused.value));
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(raw_query("SELECT operation, result FROM audit_entries ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"kv.put|failed"});
}

TEST_F(KyrStateMachineTest, UnreadableEntryIsRefusedAndRecorded) {
  std::vector<std::uint8_t> junk{1, 2, 3};
  auto reply = sm_->apply(1, junk);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<CommandResponse::Error>(reply->value));
  EXPECT_EQ(sm_->applied_index(), 1u);
  ASSERT_EQ(audit_rows().size(), 1u);
  EXPECT_NE(audit_rows()[0].find("raft.entry - - failed Invalid command envelope"), std::string::npos) << audit_rows()[0];
}

TEST_F(KyrStateMachineTest, NotifiesWrittenAndDeletedKeysAfterCommit) {
  std::vector<std::string> seen;
  sm_->set_kv_notifier([&](const std::string& key, const std::optional<std::vector<std::uint8_t>>& value) {
    seen.push_back(key + (value ? "=" + std::to_string(value->size()) : " deleted"));
  });
  apply({Cmd::KvBatch{"m", {KvBatchOp{KvBatchOp::Put{"a", {1, 2}}}, KvBatchOp{KvBatchOp::Delete{"b"}}}, 1}});
  apply({Cmd::KvDelete{"m", "missing"}});
  apply({Cmd::KvCompareAndSwap{"m", "a", Bytes{9}, {1}}});
  EXPECT_EQ(seen, (std::vector<std::string>{"m:a=2", "m:b deleted"}));
}

// A reader that sees an entry committed must find its events queued (a write waits for
// this node's view that way): the committed index never runs ahead of the events.
TEST_F(KyrStateMachineTest, AnEntryShowsCommittedOnlyOnceItsEventsAreQueued) {
  sm_->set_batch_limits({.entries = 3, .age = std::chrono::hours(1)});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead;  // committed, watermark
  const auto check = [&] {
    if (sm_->committed_index() > sm_->event_watermark()) ahead.emplace_back(sm_->committed_index(), sm_->event_watermark());
  };
  sm_->set_kv_notifier([&](const std::string&, const std::optional<std::vector<std::uint8_t>>&) { check(); });
  sm_->set_event_wakeup(check);
  for (const char* key : {"a", "b", "c", "d"}) apply({Cmd::KvPut{"m", key, {1}, 1}});
  ASSERT_TRUE(sm_->flush());
  EXPECT_TRUE(ahead.empty()) << "committed " << ahead.front().first << " with events to " << ahead.front().second;
  EXPECT_EQ(sm_->committed_index(), sm_->event_watermark());
  EXPECT_EQ(sm_->committed_index(), sm_->applied_index());
}

}  // namespace
}  // namespace kyr::core::testing

namespace kyr::core::testing {
namespace {

// A node killed mid-apply reopens at the entry before or after, never between: the
// applied id, the entry's rows and its audit row commit together.
TEST_F(KyrStateMachineTest, KilledMidApplyReopensBeforeOrAfterTheEntry) {
  sm_.reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this thread exists here: the state machine is synchronous, no runtime.
    auto sm = mesh::KyrStateMachine::open(db_path_, key_of(1));
    if (!sm) _exit(2);
    for (std::uint64_t i = 1;; ++i) {
      const Bytes value(4096, static_cast<std::uint8_t>(i));
      if (!(*sm)->apply(i, envelope({Cmd::KvBatch{"m", {KvBatchOp{KvBatchOp::Put{fmt::format("a{}", i), value}},
                                                        KvBatchOp{KvBatchOp::Put{fmt::format("b{}", i), value}}},
                                                  1}}))) {
        _exit(3);
      }
    }
  }
  // Let it get well into its loop, then kill it without warning.
  ASSERT_NO_FATAL_FAILURE(kill_once_audited(child, 40));
  reopen_state_machine();
  const auto applied = sm_->applied_index();
  EXPECT_GE(applied, 40u);
  EXPECT_EQ(raw_query("SELECT count(*) FROM audit_entries"), std::vector<std::string>{std::to_string(applied)});
  EXPECT_EQ(raw_query("SELECT count(*) FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{std::to_string(2 * applied)});
  // The next entry applies; the last one is skipped.
  ASSERT_TRUE(sm_->apply(applied, envelope({Cmd::KvPut{"m", "again", {1}, 1}})));
  ASSERT_TRUE(sm_->apply(applied + 1, envelope({Cmd::KvPut{"m", "next", {1}, 1}})));
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm' AND key IN ('again', 'next')"),
            std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace kyr::core::testing

namespace kyr::core::testing {
namespace {

constexpr mesh::BatchLimits kOpenBatch{.entries = 1000, .age = std::chrono::hours(1)};

std::vector<Cmd> mixed_entries() {
  return {
      {Cmd::KvPut{"m", "a", {1}, 1}},
      {Cmd::KvPut{"__system__", "k", {1}, 1}},  // refused: mid-batch, undoes itself only
      {Cmd::KvCompareAndSwap{"m", "a", Bytes{1}, {2}}},
      {Cmd::KvCompareAndSwap{"m", "a", Bytes{1}, {3}}},  // sees the entry before it
      {Cmd::AddTrustPolicy{sm_policy("fpb", OnRevokePolicy::BlockFuture)}},
      {Cmd::KvBatch{"m", {KvBatchOp{KvBatchOp::Put{"b", {4}}}, KvBatchOp{KvBatchOp::Delete{"a"}}}, 1}},
  };
}

// Entries applied in one batch answer and end exactly as entries committed one at a
// time; other connections see none of them until the batch commits, then all.
TEST_F(KyrStateMachineTest, ABatchAnswersAsSingleEntriesAndShowsOnlyOnceCommitted) {
  Storage other_storage;
  auto single = open_other("single.db", other_storage);
  ASSERT_TRUE(single);
  sm_->set_batch_limits(kOpenBatch);
  std::vector<std::string> seen;
  sm_->set_kv_notifier([&](const std::string& key, const auto&) { seen.push_back(key); });

  const auto entries = mixed_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto bytes = envelope(entries[i]);
    auto batched = sm_->apply(i + 1, bytes);
    auto alone = single->apply(i + 1, bytes);
    ASSERT_TRUE(batched && alone);
    EXPECT_EQ(reply_text(*batched), reply_text(*alone)) << "entry " << i + 1;
  }
  EXPECT_EQ(sm_->applied_index(), entries.size());
  EXPECT_EQ(sm_->committed_index(), 0u);
  EXPECT_TRUE(sm_->has_pending());
  EXPECT_TRUE(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'").empty());
  EXPECT_TRUE(raw_query("SELECT raft_index FROM audit_entries").empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(sm_->drain_events().empty());
  EXPECT_EQ(sm_->event_watermark(), 0u);

  ASSERT_TRUE(sm_->flush());
  EXPECT_EQ(sm_->committed_index(), entries.size());
  EXPECT_FALSE(sm_->has_pending());
  EXPECT_EQ(state_dump(), state_dump_of(dir_.path() / "single.db"));
  EXPECT_EQ(audit_rows(), query_at(dir_.path() / "single.db",
                                   "SELECT raft_index || ' ' || operation || ' ' || ifnull(target_type,'-') || ' ' || "
                                   "ifnull(target_id,'-') || ' ' || result || ' ' || ifnull(details_json,'-') FROM "
                                   "audit_entries ORDER BY id"));
  EXPECT_EQ(seen, (std::vector<std::string>{"m:a", "m:a", "m:b", "m:a"}));
  EXPECT_EQ(sm_->drain_events().size(), entries.size() - 1);  // not the refused one
  reopen_state_machine();
  EXPECT_EQ(sm_->applied_index(), entries.size());
  EXPECT_TRUE(sm_->flush());  // nothing open: nothing to do
}

// A batch commits at its entry bound or once it is old enough, as entries arrive.
TEST_F(KyrStateMachineTest, ABatchCommitsAtItsBounds) {
  struct Case {
    mesh::BatchLimits limits;
    std::vector<std::uint64_t> committed_after_each;
  };
  const std::vector<Case> cases = {
      {{.entries = 1, .age = std::chrono::hours(1)}, {1, 2, 3, 4, 5}},
      {{.entries = 3, .age = std::chrono::hours(1)}, {0, 0, 3, 3, 3}},
      {{.entries = 1000, .age = std::chrono::milliseconds(0)}, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    reopen_state_machine();
    sm_->set_batch_limits(c.limits);
    const auto base = sm_->applied_index();
    for (std::size_t i = 0; i < c.committed_after_each.size(); ++i) {
      ASSERT_TRUE(sm_->apply(base + i + 1, envelope({Cmd::KvPut{"m", fmt::format("k{}", base + i), {1}, 1}})));
      EXPECT_EQ(sm_->committed_index(), c.committed_after_each[i] == 0 ? base : base + c.committed_after_each[i])
          << "entries " << c.limits.entries << ", after entry " << i + 1;
    }
    ASSERT_TRUE(sm_->flush());
    EXPECT_EQ(raw_query("SELECT count(*) FROM audit_entries"), std::vector<std::string>{std::to_string(base + 5)});
  }
}

// A commit that fails keeps the answered entries and applies them again, once, before
// anything else; an entry whose own commit failed goes back to the engine.
TEST_F(KyrStateMachineTest, AFailedCommitAppliesTheBatchAgain) {
  // A deferred foreign key fails the COMMIT, not the statement, while 'x' has no parent.
  raw_sql(
      "CREATE TABLE trap_parent (k TEXT PRIMARY KEY);"
      "CREATE TABLE trap (k TEXT REFERENCES trap_parent(k) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER trap_put AFTER INSERT ON kv_store WHEN NEW.key = 'trap' BEGIN INSERT INTO trap VALUES ('x'); END;");
  reopen_state_machine();
  std::vector<std::string> seen;
  sm_->set_kv_notifier([&](const std::string& key, const auto&) { seen.push_back(key); });
  sm_->set_batch_limits(kOpenBatch);
  ASSERT_TRUE(sm_->apply(1, envelope({Cmd::KvPut{"m", "a", {1}, 1}})));
  ASSERT_TRUE(sm_->apply(2, envelope({Cmd::KvPut{"m", "trap", {1}, 1}})));
  EXPECT_FALSE(sm_->flush());
  EXPECT_EQ(sm_->applied_index(), 2u);
  EXPECT_EQ(sm_->committed_index(), 0u);
  EXPECT_TRUE(sm_->has_pending());
  EXPECT_TRUE(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'").empty());
  EXPECT_TRUE(seen.empty());

  // The entry that reaches the bound fails with the commit and is not counted applied.
  sm_->set_batch_limits({.entries = 3, .age = std::chrono::hours(1)});
  const auto third = envelope({Cmd::KvPut{"m", "c", {1}, 1}});
  EXPECT_FALSE(sm_->apply(3, third));
  EXPECT_EQ(sm_->applied_index(), 2u);

  raw_sql("INSERT INTO trap_parent VALUES ('x')");
  auto retried = sm_->apply(3, third);
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(sm_->committed_index(), 3u);
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"),
            (std::vector<std::string>{"a", "c", "trap"}));
  EXPECT_EQ(raw_query("SELECT raft_index FROM audit_entries ORDER BY id"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"m:a", "m:trap", "m:c"}));
  EXPECT_EQ(sm_->drain_events().size(), 3u);
}

// A transient failure mid-batch undoes that entry only: the earlier ones still commit,
// and the entry applies on the engine's retry.
TEST_F(KyrStateMachineTest, ATransientFailureMidBatchKeepsTheEarlierEntries) {
  // An arithmetic error is not a constraint: it may pass on a second try.
  raw_sql("CREATE TRIGGER busy_put BEFORE INSERT ON kv_store WHEN NEW.key = 'busy' BEGIN SELECT abs(-9223372036854775808); END;");
  reopen_state_machine();
  sm_->set_batch_limits(kOpenBatch);
  ASSERT_TRUE(sm_->apply(1, envelope({Cmd::KvPut{"m", "a", {1}, 1}})));
  const auto second = envelope({Cmd::KvPut{"m", "busy", {1}, 1}});
  EXPECT_FALSE(sm_->apply(2, second));
  EXPECT_EQ(sm_->applied_index(), 1u);
  ASSERT_TRUE(sm_->flush());
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{"a"});
  EXPECT_EQ(raw_query("SELECT raft_index FROM audit_entries"), std::vector<std::string>{"1"});
  raw_sql("DROP TRIGGER busy_put");
  reopen_state_machine();
  ASSERT_TRUE(sm_->apply(2, second));
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"), (std::vector<std::string>{"a", "busy"}));
}

// Killed mid-batch, the node reopens at its last committed batch, effects and applied
// id alike; the engine hands in the rest again from its log, and the result is what
// applying them once gives.
TEST_F(KyrStateMachineTest, KilledMidBatchReopensAtTheLastCommitAndReplaysTheRest) {
  constexpr std::size_t kBatch = 25;
  // Each under a request id of its own: what is remembered must match what committed.
  auto entry = [](std::uint64_t i) {
    return envelope({Cmd::KvCompareAndSwap{"m", "counter", i == 1 ? std::nullopt : std::optional<Bytes>(Bytes{static_cast<std::uint8_t>(i - 1)}),
                                           Bytes{static_cast<std::uint8_t>(i)}}},
                    kEntryTimeMs, static_cast<std::uint8_t>(i));
  };
  sm_.reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto sm = mesh::KyrStateMachine::open(db_path_, key_of(1));
    if (!sm) _exit(2);
    (*sm)->set_batch_limits({.entries = kBatch, .age = std::chrono::hours(1)});
    for (std::uint64_t i = 1; i < 250; ++i) {
      auto reply = (*sm)->apply(i, entry(i));
      if (!reply || reply_text(*reply) != "swapped=true") _exit(3);
    }
    for (;;) pause();
  }
  ASSERT_NO_FATAL_FAILURE(kill_once_audited(child, 50));
  reopen_state_machine();
  const auto applied = sm_->applied_index();
  EXPECT_GE(applied, 50u);
  EXPECT_EQ(applied % kBatch, 0u) << "a batch committed in part";
  EXPECT_EQ(raw_query("SELECT count(*) FROM audit_entries"), std::vector<std::string>{std::to_string(applied)});
  // The log hands in everything from the start: the committed entries are skipped, the
  // others swap in order, and the counter ends where one pass would leave it.
  sm_->set_batch_limits({.entries = 7, .age = std::chrono::hours(1)});
  for (std::uint64_t i = 1; i < 250; ++i) {
    auto reply = sm_->apply(i, entry(i));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_text(*reply), i <= applied ? "Success" : "swapped=true") << i;
  }
  ASSERT_TRUE(sm_->flush());
  EXPECT_EQ(raw_query("SELECT count(*) FROM audit_entries WHERE result = 'success'"), std::vector<std::string>{"249"});
  // Every id is remembered once, with its first reply: a retry changes nothing.
  EXPECT_EQ(raw_query("SELECT count(*) FROM raft_applied_requests"), std::vector<std::string>{"249"});
  auto retried = sm_->apply(250, entry(5));
  ASSERT_TRUE(retried);
  EXPECT_EQ(reply_text(*retried), "swapped=true");
  EXPECT_EQ(raw_query("SELECT count(*) FROM audit_entries"), std::vector<std::string>{"249"});
}

}  // namespace
}  // namespace kyr::core::testing
