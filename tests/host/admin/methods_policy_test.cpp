// The policy methods on a real single-node mesh: its own Raft engine, state machine and
// mesh database, so every write goes through the log and every read sees what the
// state machine stored.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/common/files.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/system_messages.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/types/kyr_command_json.hpp"
#include "host/admin/admin_dispatch.hpp"
#include "host/admin/methods_fixture.hpp"
#include "support/eventually.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::host::admin_policy_test {

using admin_methods_testing::AdminMethodsFixture;
using admin_methods_testing::fresh_key;
using admin_methods_testing::json;
using namespace std::chrono_literals;
namespace mesh = core::mesh;

// Handlers reach the mesh through the context's mesh_cluster, so this adapter hands them the
// fixture's one node on each request. force_shutdown does nothing because TearDown shuts the node
// down itself.
class OneNodeCluster final : public mesh::MeshCluster {
 public:
  explicit OneNodeCluster(std::shared_ptr<mesh::RuntimeMesh> node) : node_(std::move(node)) {}
  boost::asio::awaitable<std::shared_ptr<mesh::RuntimeMesh>> first_node() override { co_return node_; }
  void force_shutdown() override {}

 private:
  std::shared_ptr<mesh::RuntimeMesh> node_;
};

// Goes through the production serializer and parses its text again, so a request carries a command
// in the form the serializer writes and not in one spelled out by the test.
json command_json(core::KyrCommand command) {
  auto written = core::serialize_kyr_command(command);
  EXPECT_TRUE(written.has_value());
  return json::parse(written->dump());
}

// added_at also fills each byte of the public key, cut to eight bits: 100 gives a key of bytes
// 100, while 300 gives 300 - 256 = 44. Tests that sort by age and tests that compare the key both
// depend on this one argument.
core::TrustPolicy policy(std::string fingerprint, std::string name, core::TrustTier tier, std::int64_t added_at) {
  core::TrustPolicy p;
  p.fingerprint = std::move(fingerprint);
  p.public_key.fill(static_cast<std::uint8_t>(added_at));
  p.name = std::move(name);
  p.tier = tier;
  p.added_at = added_at;
  p.added_by = "ops";
  return p;
}

class PolicyMethodsTest : public AdminMethodsFixture {
 protected:
  // The order matters: the storage is opened first because the node is built on it, and the
  // cluster goes into the context only once the node has started. An ASSERT that fails here
  // returns from this method alone, so a derived SetUp has to check for it.
  void SetUp() override {
    AdminMethodsFixture::SetUp();
    const auto db = data_.path() / "mesh.db";
    auto storage = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db, key()));
    ASSERT_TRUE(storage) << storage.error().to_string();
    mesh::MeshNodeConfig c;
    c.node_id = "node-1";
    c.listen_addr = test::free_loopback_endpoint();
    c.tls_enabled = false;
    // Six heartbeats of 50 ms fit into one election timeout of 300 ms. The short times also keep
    // the wait for the single node's election small.
    c.election_timeout_ms = 300;
    c.heartbeat_interval_ms = 50;
    c.master_key = key();
    c.data_dir = data_.path() / "node";
    // One label under the reserved prefix and one ordinary one. The label tests overwrite zone and
    // expect the platform label to survive every change.
    c.labels = {{"kyr.io/platform", "linux-x86_64"}, {"zone", "a"}};
    c.timings.raft_setup_pause = 10ms;
    c.timings.poll = 20ms;
    c.timings.shutdown_pause = 5ms;
    // Has to come before the next statement, which moves the config away and c.data_dir with it.
    std::filesystem::create_directories(c.data_dir);
    node_ = mesh::MeshNode::create(std::move(c), mesh::MeshNodeParts{.runtime = &runtime_,
                                                                       .storage = *storage,
                                                                       .database = db,
                                                                       .registry_factory = {},
                                                                       .router_factory = {}});
    auto started = run(mesh::start_mesh_node(node_, {}, {}, true));
    ASSERT_TRUE(started) << started.error().to_string();
    context_->mesh_cluster = std::make_shared<OneNodeCluster>(node_);
  }
  void TearDown() override {
    // node_ is still null when SetUp failed before creating it. The shutdown runs ahead of the
    // base TearDown because the node was built with a pointer to runtime_ and keeps its files
    // under data_.
    if (node_) (void)run(mesh::shutdown_mesh_node(node_));
    AdminMethodsFixture::TearDown();
  }

  // Gives the same bytes on each call, so the key that opens the database and the node's
  // master_key agree.
  static core::security::ValueKey key() {
    core::security::ValueKey k;
    k.fill(7);
    return k;
  }

  // The first column of each row of `sql` on the node's database, as text.
  std::vector<std::string> rows(std::string sql) {
    // The body owns a copy of the SQL text and runs on the node's own storage, the one the node
    // was created with, so it sees what the commands have stored there.
    auto body = [sql](mesh::MeshConnection& c) -> core::StorageResult<std::vector<std::string>> {
      auto st = c.db.prepare(sql);
      if (!st) return std::unexpected(mesh::db_error(std::move(st.error())));
      std::vector<std::string> out;
      while (true) {
        // A step has three outcomes: an error, false when the rows are used up, and true with a
        // row to read.
        auto row = st->step();
        if (!row) return std::unexpected(mesh::db_error(std::move(row.error())));
        if (!*row) break;
        // A NULL column becomes the text "NULL", which lets a test tell a missing value from an
        // empty one. The wildcard test reads expires_at this way.
        out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
      }
      return out;
    };
    auto got = run(node_->mesh_storage()->run<std::vector<std::string>>("test", nullptr, body));
    // A failed query is recorded as a test failure here, so the empty vector returned below cannot
    // let a check for "no rows" pass unnoticed.
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::vector<std::string>{};
  }

  // Runs with whatever role session_ holds at the time, so a test that lowers the role changes
  // what this helper may do.
  json propose(core::KyrCommand command) { return call("proposeCommand", {{"command", command_json(std::move(command))}}); }

  std::shared_ptr<mesh::MeshNode> node_;
};

// Compared with whole replies, so an extra field or a missing "error" fails the test as surely as
// a wrong value.
const json kOk = {{"error", nullptr}, {"success", true}};

// --- proposeCommand ---

TEST_F(PolicyMethodsTest, OnlyAnAdminProposesAndOnlyTheAllowedCommandsReachTheLog) {
  struct Caller {
    core::Role role;
    std::string key;
  };
  std::vector<Caller> callers;
  // Admin comes last, and the checks below find its key as callers[2]. Its key is also the only
  // one expected to author an annotation.
  for (auto role : {core::Role::Viewer, core::Role::Operator, core::Role::Admin}) {
    callers.push_back({role, fresh_key()});
    ASSERT_TRUE(trust_->add_operator(callers.back().key, role, "t", "t"));
  }
  core::Operator op;
  op.fingerprint = "intruder";
  op.name = "intruder";
  // Three commands that may be proposed and three that may not. Each refused one would write to a
  // table of its own, and the queries at the end look into those tables for traces.
  const struct {
    const char* name;
    core::KyrCommand command;
    bool allowed;
  } variants[] = {
      {"AddTrustPolicy", {core::KyrCommand::AddTrustPolicy{policy("fp-1", "acme", core::TrustTier::Core, 10)}}, true},
      {"MarkNodeHealthy", {core::KyrCommand::MarkNodeHealthy{"node-9", 5}}, true},
      {"AddAnnotation", {core::KyrCommand::AddAnnotation{"module", "m", "note", "hello", {"x", "y", std::nullopt}}}, true},
      {"KvPut", {core::KyrCommand::KvPut{"mesh", "config:session_secret", {1, 2, 3}, 1}}, false},
      {"AddOperator", {core::KyrCommand::AddOperator{op}}, false},
      {"GrantCapabilities",
       {core::KyrCommand::GrantCapabilities{"m", std::nullopt, {"*"}, std::nullopt, {"x", "y", std::nullopt}}},
       false},
  };
  for (const auto& caller : callers) {
    const AdminSession session{.public_key = caller.key, .role = caller.role, .session_id = "s", .authenticated_at = {}};
    for (const auto& v : variants) {
      // Sent through the dispatcher with the method name inside the request, so the role check is
      // exercised together with the handler.
      const json request = {{"method", "proposeCommand"}, {"command", command_json(v.command)}};
      const auto reply = run(handle_admin_request(request, session, context_));
      // Of the 3 x 6 = 18 requests, just the Admin's three allowed ones may write. Since that
      // caller sends AddTrustPolicy once, the policy is not yet there and the reply is a plain
      // success.
      const bool written = caller.role == core::Role::Admin && v.allowed;
      if (written) {
        EXPECT_EQ(reply, kOk) << v.name;
      } else if (caller.role == core::Role::Admin) {
        EXPECT_EQ(reply["error"], fmt::format("Command {} is not allowed through proposeCommand", v.name));
      } else {
        EXPECT_EQ(reply["success"], false) << v.name;
        // The role is judged before the command: a Viewer or Operator gets the same denial for
        // KvPut as for AddTrustPolicy, and so does not learn which commands are allowed.
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Permission denied")) << reply.dump();
      }
    }
  }
  // Three callers sent this policy and one row exists. A write by a denied caller would have made
  // the Admin's own command fail as a duplicate.
  EXPECT_EQ(rows("SELECT fingerprint FROM trust_policies"), std::vector<std::string>{"fp-1"});
  // The annotation carries the Admin, not the actor it named.
  EXPECT_EQ(rows("SELECT author_fingerprint FROM annotations"), std::vector<std::string>{callers[2].key});
  EXPECT_TRUE(rows("SELECT key FROM kv_store WHERE key = 'config:session_secret'").empty());
  EXPECT_TRUE(rows("SELECT fingerprint FROM operators").empty());
  EXPECT_TRUE(rows("SELECT module_name FROM capability_overrides").empty());
}

// The second command is well formed and allowed, so it passes the handler and is refused only when
// it is applied, because the fingerprint exists. The expected text shows each layer adding its
// prefix: the handler, the state machine, the operation, then the database.
TEST_F(PolicyMethodsTest, AStateMachineRefusalIsReportedAfterTheCommit) {
  ASSERT_EQ(propose(core::KyrCommand{core::KyrCommand::AddTrustPolicy{policy("fp-1", "a", core::TrustTier::Core, 1)}}), kOk);
  const auto again = propose(core::KyrCommand{core::KyrCommand::AddTrustPolicy{policy("fp-1", "a", core::TrustTier::Core, 1)}});
  EXPECT_EQ(again["error"],
            "Command proposal failed: State machine error: Failed to add trust policy: Database error: Trust policy "
            "already exists: fp-1");
}

// A scripted engine: every write answers with `error`.
class RefusingEngine final : public mesh::RaftHandle {
 public:
  explicit RefusingEngine(mesh::RaftNodeError error) : error_(std::move(error)) {}
  // Ignores both the request id and the command. The same stored error goes out on every call, so
  // a case depends on nothing but the error it was built with.
  boost::asio::awaitable<mesh::RaftNodeResult<mesh::RaftProposal>> client_write(mesh::RequestId,
                                                                               core::KyrCommand) override {
    co_return std::unexpected(error_);
  }
  // Taken from the scripted error, so the engine and the error name the same leader: 2 in the
  // first case below.
  [[nodiscard]] std::uint64_t current_leader() const override { return error_.leader_id(); }
  // This and the next two answers describe an engine in good order, which leaves the refused write
  // as the failure under test.
  [[nodiscard]] std::chrono::milliseconds leaderless_for() const override { return 0ms; }
  [[nodiscard]] bool is_member(std::string_view) const override { return true; }
  [[nodiscard]] std::chrono::milliseconds max_election_timeout() const override { return 600ms; }

 private:
  mesh::RaftNodeError error_;
};

// Uses no fixture: the node is created but not started, and a scripted engine takes the place of a
// real one. That makes errors reachable that a healthy single node would not give on demand.
TEST(PolicyEngineErrors, AFollowerNamesTheLeaderBehindTheEnginePrefix) {
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  ASSERT_TRUE(runtime.start());
  using K = mesh::RaftNodeError::Kind;
  // A leader is named only if its numeric id maps to a node name. Id 2 becomes node-2, id 0 has no
  // mapping and reads as unknown, and NoLeader gives the same text. A timeout is worded
  // differently because the write may still have been committed.
  const struct {
    mesh::RaftNodeError error;
    std::string text;
  } cases[] = {
      {{K::NotLeader, "127.0.0.1:7002", 2}, "Raft error: not leader (leader: node-2)"},
      {{K::NotLeader, "", 0}, "Raft error: not leader (leader: unknown)"},
      {{K::NoLeader}, "Raft error: not leader (leader: unknown)"},
      {{K::Timeout}, "Raft error: Timeout, outcome unknown"},
  };
  for (const auto& c : cases) {
    auto node = mesh::MeshNode::create(mesh::MeshNodeConfig{.node_id = "node-1"}, mesh::MeshNodeParts{.runtime = &runtime});
    // Without this entry the engine's id 2 could not be turned into the name the first case
    // expects.
    node->map_node(2, "node-2");
    // The engine has to be in place before client_write, since the node was not started and has no
    // other.
    node->node_record()->set_raft(std::make_shared<RefusingEngine>(c.error));
    auto written = core::block_on(runtime, node->client_write(core::KyrCommand{core::KyrCommand::MarkNodeHealthy{"n", 1}}));
    ASSERT_FALSE(written);
    // All four errors arrive as the same kind, so a caller can tell them apart only by the
    // message.
    EXPECT_EQ(written.error().kind(), mesh::MeshError::Kind::Consensus);
    EXPECT_EQ(written.error().message(), c.text);
  }
}

// --- capability overrides ---

TEST_F(PolicyMethodsTest, OverridesAreSeenInTheCapabilityList) {
  // The base list is out of order and holds "b" twice on purpose. The listing returns it as
  // registered, while "effective" is sorted by byte value without duplicates, which puts "Z" ahead
  // of "a".
  ASSERT_TRUE(run(registry_->add({"m", "1.0.0", "inst-1"}, {"b", "a", "b", "Z"}, {})).has_value());
  auto list = [&](std::string name) { return call("capabilityList", {{"module_name", name}}); };
  EXPECT_EQ(list("m"), json::parse(R"({"base_capabilities": ["b", "a", "b", "Z"], "effective": ["Z", "a", "b"],
      "error": null, "expires_at": null, "granted": [], "revoked": [], "success": true})"));

  // The repeated "c" is dropped and the order of first appearance stays, so "granted" reads c, a
  // and is not sorted.
  ASSERT_EQ(call("capabilityGrant", {{"module_name", "m"}, {"capabilities", {"c", "a", "c"}}, {"expires", 3600}}), kOk);
  // The revocation joins the existing override and leaves its grants and expiry in place. Base {Z,
  // a, b} plus granted {c, a} minus revoked {b} gives the effective Z, a, c.
  ASSERT_EQ(call("capabilityRevoke", {{"module_name", "m"}, {"capabilities", {"b"}}}), kOk);
  auto after = list("m");
  EXPECT_EQ(after["granted"], json({"c", "a"}));
  EXPECT_EQ(after["revoked"], json({"b"}));
  EXPECT_EQ(after["effective"], json({"Z", "a", "c"}));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The request gives a lifetime in seconds and the stored value is a point in time. Five seconds
  // of slack cover the time between the grant and this reading of the clock.
  EXPECT_NEAR(after["expires_at"].get<double>(), static_cast<double>(now + 3600), 5.0);
  // The actor is the caller, whatever the request says.
  EXPECT_EQ(rows("SELECT actor_fingerprint || ' ' || actor_name FROM capability_overrides"),
            std::vector<std::string>{std::string(64, 'a') + " operator:aaaaaaaa"});

  // The version-bound row is its own; the module-wide one is what a bare name reads.
  ASSERT_EQ(call("capabilityGrant", {{"module_name", "m@1.0.0"}, {"capabilities", {"v"}}}), kOk);
  EXPECT_EQ(list("m@1.0.0")["granted"], json({"v"}));
  EXPECT_EQ(list("m")["granted"], json({"c", "a"}));

  // The refusal comes from the state machine, as its prefix shows, and it names the capability
  // that caused it.
  const auto refused = call("capabilityRevoke", {{"module_name", "m"}, {"capabilities", {"sys.self.info"}}});
  EXPECT_EQ(refused["error"], "Command failed: State machine error: Cannot revoke protected capability: sys.self.info");

  ASSERT_EQ(call("capabilityClear", {{"module_name", "m"}}), kOk);
  EXPECT_EQ(list("m")["granted"], json::array());
  EXPECT_EQ(list("m@1.0.0")["granted"], json({"v"}));
}

TEST_F(PolicyMethodsTest, WildcardGrantsNeedAnAdminAndExpiriesStayInRange) {
  const std::string wildcard_refusal = "Granting wildcard capabilities requires Admin";
  session_.role = core::Role::Operator;
  // One wildcard anywhere refuses the whole list. In the last case "ok" would be fine alone but is
  // not granted either, which the empty table below confirms.
  for (const json& caps : {json{"*"}, json{"storage.*"}, json{"ok", "messaging.*"}}) {
    EXPECT_EQ(call("capabilityGrant", {{"module_name", "m"}, {"capabilities", caps}})["error"], wildcard_refusal) << caps;
  }
  EXPECT_TRUE(rows("SELECT module_name FROM capability_overrides").empty());
  // A full name within the same namespace is no wildcard, so an Operator may grant storage.local
  // although storage.* was refused.
  EXPECT_EQ(call("capabilityGrant", {{"module_name", "m"}, {"capabilities", {"storage.local"}}}), kOk);
  session_.role = core::Role::Admin;
  EXPECT_EQ(call("capabilityGrant", {{"module_name", "w"}, {"capabilities", {"*"}}}), kOk);

  // Three ways out of range: the largest signed value overflows once the current time is added,
  // the largest unsigned value does not fit a signed one at all, and max - 10 fits but still
  // overflows, since the time now is far more than 10 seconds.
  const std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  for (const json& expires : {json(max), json(std::numeric_limits<std::uint64_t>::max()), json(max - 10)}) {
    EXPECT_EQ(call("capabilityGrant", {{"module_name", "x"}, {"capabilities", {"c"}}, {"expires", expires}})["error"],
              "Invalid 'expires' parameter: out of range")
        << expires;
  }
  // What does not count as a lifetime leaves the override without expiry.
  for (const json& expires : {json(-5), json(1.5), json("3600")}) {
    // Negative, fractional and text values are accepted and ignored, not refused. All three grants
    // go to the same module, which ends with a single row.
    ASSERT_EQ(call("capabilityGrant", {{"module_name", "y"}, {"capabilities", {"c"}}, {"expires", expires}}), kOk);
  }
  EXPECT_EQ(rows("SELECT expires_at FROM capability_overrides WHERE module_name = 'y'"), std::vector<std::string>{"NULL"});
  // The out-of-range grants were turned down before anything was stored for "x".
  EXPECT_TRUE(rows("SELECT module_name FROM capability_overrides WHERE module_name = 'x'").empty());
}

// --- trust queries ---

class TrustQueriesTest : public PolicyMethodsTest {
 protected:
  void SetUp() override {
    PolicyMethodsTest::SetUp();
    // A failed ASSERT in the base SetUp does not stop this one. Without the check the proposals
    // below would run with no node behind them.
    if (HasFatalFailure()) return;
    // The added_at values 100, 300, 200 differ from the insertion order, so a query that returned
    // rows as inserted would not pass for newest first. Two names share "acme" for the name
    // search.
    for (auto p : {policy("aa11", "acme-core", core::TrustTier::Core, 100),
                   policy("aa22", "acme-vendor", core::TrustTier::Vendor, 300),
                   policy("bb33", "beta", core::TrustTier::Trusted, 200)}) {
      ASSERT_EQ(propose(core::KyrCommand{core::KyrCommand::AddTrustPolicy{p}}), kOk);
    }
    // Revoking keeps the row and marks it, so bb33 can serve both the show_revoked filter and the
    // lookups of revoked policies.
    ASSERT_EQ(propose(core::KyrCommand{core::KyrCommand::RevokeTrustPolicy{"bb33", "sec"}}), kOk);
  }
  // Keeps the order of the reply, because the tests check sorting as well as filtering.
  std::vector<std::string> fingerprints(const json& request) {
    auto reply = call("queryTrustPolicies", request);
    EXPECT_EQ(reply["success"], true) << reply.dump();
    std::vector<std::string> out;
    for (const auto& p : reply["policies"]) out.push_back(p["fingerprint"]);
    return out;
  }
};

TEST_F(TrustQueriesTest, FiltersAreBoundAndTheTierIsItsJsonText) {
  using V = std::vector<std::string>;
  // Newest first and without revoked policies: 300, then 100. With show_revoked, bb33 appears
  // between them with its 200.
  EXPECT_EQ(fingerprints(json::object()), (V{"aa22", "aa11"}));
  EXPECT_EQ(fingerprints({{"show_revoked", true}}), (V{"aa22", "bb33", "aa11"}));
  // Only a real boolean counts. The text "yes" is treated as if the field were absent.
  EXPECT_EQ(fingerprints({{"show_revoked", "yes"}}), (V{"aa22", "aa11"}));
  EXPECT_EQ(fingerprints({{"tier", "\"Vendor\""}}), (V{"aa22"}));
  // The one Trusted policy is revoked, so the tier filter needs show_revoked beside it to find
  // anything.
  EXPECT_EQ(fingerprints({{"tier", "\"Trusted\""}, {"show_revoked", true}}), (V{"bb33"}));
  EXPECT_EQ(fingerprints({{"tier", "Vendor"}}), (V{"aa22", "aa11"}));  // the bare name is no JSON text
  // Quotes and SQL in the tier never reach the statement.
  EXPECT_EQ(fingerprints({{"tier", "\"Core' OR '1'='1\""}}), (V{"aa22", "aa11"}));

  // Pins every field of a policy, including the null ones. The key is an array of numbers, each
  // 100 because that is this policy's added_at.
  const auto one = call("queryTrustPolicies", {{"tier", "\"Core\""}})["policies"][0];
  EXPECT_EQ(one, json::parse(R"({"added_at": 100, "added_by": "ops", "contact": null, "expires_at": null,
      "fingerprint": "aa11", "name": "acme-core", "notes": null, "on_revoke": "BlockFuture",
      "public_key": [100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,
                     100,100,100,100,100,100,100,100],
      "revoked": false, "revoked_at": null, "revoked_by": null, "tier": "Core"})"));
}

TEST_F(TrustQueriesTest, AKeyFindsByFingerprintThenPrefixThenNewestName) {
  // Gives the fingerprint on a hit and the whole reply otherwise, so one comparison also checks
  // the exact shape of a miss.
  auto find = [&](std::string key) {
    auto reply = call("getTrustPolicy", {{"key", key}});
    return reply["found"] == true ? reply["policy"]["fingerprint"].get<std::string>() : reply.dump();
  };
  EXPECT_EQ(find("bb33"), "bb33");  // revoked ones too
  // No fingerprint equals "bb", so the prefix decides.
  EXPECT_EQ(find("bb"), "bb33");
  // No fingerprint starts with "acme", so the names are searched. Both acme policies match, and
  // 300 beats 100.
  EXPECT_EQ(find("acme"), "aa22");  // the newest of two names
  // Names match without regard to case, and the extra "-C" leaves acme-core as the only candidate.
  EXPECT_EQ(find("ACME-C"), "aa11");
  EXPECT_EQ(find("zz"), R"({"error":null,"found":false,"policy":null})");
  EXPECT_EQ(find("' OR '1'='1"), R"({"error":null,"found":false,"policy":null})");
}

TEST_F(TrustQueriesTest, TheAuditLogListsTrustRowsNewestFirstAndBindsTheKey) {
  auto entries = [&](const json& request) {
    auto reply = call("queryTrustAuditLog", request);
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply["entries"];
  };
  const auto all = entries(json::object());
  // SetUp made three additions and one revocation, and each left one entry.
  ASSERT_EQ(all.size(), 4U);
  std::map<std::string, int> operations;
  for (const auto& e : all) ++operations[e["operation"]];
  EXPECT_EQ(operations, (std::map<std::string, int>{{"Add", 3}, {"Revoke", 1}}));
  // Equal timestamps are allowed, as quick writes can fall within the same tick of the clock.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1]["timestamp"], all[i]["timestamp"]);
  for (const auto& e : all) {
    if (e["operation"] == "Revoke") {
      EXPECT_EQ(e["fingerprint"], "bb33");
      EXPECT_EQ(e["timestamp"], all[0]["timestamp"]);  // the newest
    }
  }

  // A key selects every entry about that policy: for bb33 its addition and its revocation.
  EXPECT_EQ(entries({{"key", "bb33"}}).size(), 2U);
  // Zero is a valid limit and returns nothing. A negative or fractional limit is ignored, so all
  // four entries come back.
  EXPECT_EQ(entries({{"limit", 0}}).size(), 0U);
  EXPECT_EQ(entries({{"limit", 1}}).size(), 1U);
  EXPECT_EQ(entries({{"limit", -1}}).size(), 4U);
  EXPECT_EQ(entries({{"limit", 2.5}}).size(), 4U);
  for (const char* hostile : {"' OR '1'='1", "bb33' --", "x'; DROP TABLE audit_entries; --"}) {
    EXPECT_EQ(entries({{"key", hostile}}), json::array()) << hostile;
  }
  // The entries are still there after the DROP TABLE text, which was handled as a key that matches
  // nothing.
  EXPECT_EQ(entries(json::object()).size(), 4U);
}

// --- labels ---

TEST_F(PolicyMethodsTest, ALabelChangeReachesMemoryFileAndAudit) {
  const auto file = data_.path() / "node_labels.json";
  // A change is merged into the current labels: rack is new, zone goes from "a" to "b", and the
  // platform label stays. An empty key with an empty value is accepted.
  const auto set = call("setNodeLabels", {{"labels", {{"rack", "r1"}, {"zone", "b"}, {"", ""}}}});
  const json expected = {{"", ""}, {"kyr.io/platform", "linux-x86_64"}, {"rack", "r1"}, {"zone", "b"}};
  EXPECT_EQ(set, (json{{"labels", expected}, {"success", true}}));
  EXPECT_EQ(call("getNodeLabels"), (json{{"labels", expected}, {"node_id", "node-1"}, {"success", true}}));
  // The file leaves out the reserved platform label, although the reply and memory show it. Keys
  // are sorted, the indent is two spaces and no newline ends the file.
  EXPECT_EQ(core::read_file<std::string>(file).value(), "{\n  \"\": \"\",\n  \"rack\": \"r1\",\n  \"zone\": \"b\"\n}");

  struct Case {
    const char* method;
    json request;
    std::string error;
  };
  // A single reserved key refuses the whole request. The first and last cases pair it with an
  // ordinary key, and the labels compared afterwards show that "ok" was not set and rack was not
  // removed.
  const Case refusals[] = {
      {"setNodeLabels", {{"labels", {{"ok", "1"}, {"kyr.io/platform", "x"}}}},
       "Configuration error: Cannot set reserved label 'kyr.io/platform': labels with prefix 'kyr.io/' are managed by "
       "the system"},
      {"setNodeLabels", {{"labels", {{"kyr.io/", "x"}}}},
       "Configuration error: Cannot set reserved label 'kyr.io/': labels with prefix 'kyr.io/' are managed by the system"},
      {"removeNodeLabels", {{"keys", {"rack", "kyr.io/platform"}}},
       "Configuration error: Cannot remove reserved label 'kyr.io/platform': labels with prefix 'kyr.io/' are managed "
       "by the system"},
  };
  for (const auto& c : refusals) EXPECT_EQ(call(c.method, c.request)["error"], c.error) << c.method;
  EXPECT_EQ(call("getNodeLabels")["labels"], expected);
  // The prefix without its slash is an ordinary key.
  ASSERT_EQ(call("setNodeLabels", {{"labels", {{"kyr.io", "x"}}}})["success"], true);

  // Removing a key that is not there is no error; the others in the same request are still
  // removed.
  const auto removed = call("removeNodeLabels", {{"keys", {"rack", "absent", "kyr.io"}}});
  EXPECT_EQ(removed["labels"], (json{{"", ""}, {"kyr.io/platform", "linux-x86_64"}, {"zone", "b"}}));
  EXPECT_EQ(core::read_file<std::string>(file).value(), "{\n  \"\": \"\",\n  \"zone\": \"b\"\n}");

  // Ordered by id to follow the order of writing. ifnull is needed because joining a NULL
  // actor_name with || would turn the whole row into NULL.
  const auto audit = rows(
      "SELECT operation || '|' || target_type || '|' || target_id || '|' || actor_fingerprint || '|' || "
      "ifnull(actor_name, 'NULL') || '|' || details_json FROM audit_entries WHERE operation LIKE 'node.labels%' "
      "ORDER BY id");
  const std::string who = "node.labels_set|node|node-1|" + std::string(64, 'a') + "|NULL|";
  // Two successful sets and one removal make three rows. The refused requests left none.
  ASSERT_EQ(audit.size(), 3U);
  // The entry holds the full label set after the change, so the platform label appears although
  // the request did not send it.
  EXPECT_EQ(audit[0], who + R"({"labels_set":{"":"","kyr.io/platform":"linux-x86_64","rack":"r1","zone":"b"},)"
                             R"("node_id":"node-1"})");
  // keys_removed repeats the request, including the key that did not exist, while remaining_labels
  // shows the result.
  EXPECT_EQ(audit[2], "node.labels_remove|node|node-1|" + std::string(64, 'a') +
                          R"(|NULL|{"keys_removed":["rack","absent","kyr.io"],"node_id":"node-1",)"
                          R"("remaining_labels":{"":"","kyr.io/platform":"linux-x86_64","zone":"b"}})");
}

TEST_F(PolicyMethodsTest, RacingLabelChangesLeaveTheFileWithTheLatestLabels) {
  constexpr int kChanges = 24;
  // The handlers hold the requests by reference until they end.
  std::vector<json> requests;
  // Each change adds a key of its own and also overwrites the shared "last". A lost update would
  // show as a missing key and an old snapshot as a stale "last".
  for (int i = 0; i < kChanges; ++i) {
    requests.push_back({{"labels", {{fmt::format("k{}", i), "v"}, {"last", std::to_string(i)}}}});
  }
  std::vector<std::future<json>> replies;
  // Spawning waits until the vector is complete, since a growing vector could move its elements
  // away from handlers that refer to them.
  for (const auto& request : requests) {
    // The handler is spawned directly because awaiting each call in turn would leave nothing to
    // race.
    replies.push_back(boost::asio::co_spawn(runtime_.executor(),
                                            find_admin_method("setNodeLabels")(request, session_, context_),
                                            boost::asio::use_future));
  }
  // Every change has to be finished before memory and file are compared. An earlier look could
  // catch a write in progress.
  for (auto& r : replies) ASSERT_EQ(r.get()["success"], true);
  auto labels = node_->labels();
  // The reserved label is kept out of the file, so it is taken out of the copy from memory as
  // well.
  labels.erase("kyr.io/platform");
  EXPECT_EQ(json::parse(core::read_file<std::string>(data_.path() / "node_labels.json").value()), json(labels));
}

TEST_F(PolicyMethodsTest, PeersHearOfTheNewLabels) {
  // A bare transport stands in for the peer and records what it is told.
  mesh::TransportConfig config;
  config.node_id = "node-2";
  config.bind_addr = test::free_loopback_endpoint();
  // Matches the fixture's node, which runs with TLS disabled.
  config.plaintext = true;
  auto peer = mesh::CapnpTransport::create(config);
  ASSERT_TRUE(run(peer->start_transport()));
  // The handler runs on the runtime's threads while the test thread polls, so both take this lock
  // to touch "heard".
  std::mutex mutex;
  std::vector<std::pair<std::string, mesh::LabelUpdate>> heard;
  auto handler = std::make_shared<const mesh::MessageHandler>(
      [&](mesh::ServiceRequest request, std::string sender) -> boost::asio::awaitable<std::expected<mesh::ServiceResult, std::string>> {
        auto update = mesh::read_label_update(request.message.payload);
        {
          std::lock_guard lock(mutex);
          // A payload that cannot be decoded is not recorded but is still acknowledged, so it
          // would show up as a wait that fails.
          if (update) heard.emplace_back(sender, *update);
        }
        co_return mesh::system_message_ack();
      });
  peer->register_handler(std::string(mesh::kLabelUpdateMessage), handler);
  ASSERT_TRUE(run(node_->capnp_transport()->connect_peer("node-2", *peer->bound_addr())));
  // The connection alone is not relied on: the node is also told to count node-2 among its peers
  // before the labels change.
  node_->add_peer("node-2");

  ASSERT_EQ(call("setNodeLabels", {{"labels", {{"gpu", "yes"}}}})["success"], true);
  // Polls because the reply to setNodeLabels is not taken as proof that the peer has already
  // heard.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return !heard.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard[0].first, "node-1");
  EXPECT_EQ(heard[0].second.node_id, "node-1");
  // The update carries the whole label set and not just the change, so the peer receives gpu
  // together with the platform label.
  EXPECT_EQ(heard[0].second.labels.at("gpu"), "yes");
  EXPECT_EQ(heard[0].second.labels.at("kyr.io/platform"), "linux-x86_64");
  (void)run(peer->shutdown_transport());
}

}  // namespace kyr::host::admin_policy_test
