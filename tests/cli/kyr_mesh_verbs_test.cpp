// The operator client's cluster verbs against three real kyr-host processes forming one
// mesh (mutual TLS, a proxy on every link): what each member answers, the refusal of a
// follower naming the leader, labels, and a member taken out and put back. Ids and ports vary from run to run, so replies are checked by
// their members, not by their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"

namespace kyr::cli::mesh_verbs_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::KyrRun;

std::string text_of(const boost::asio::ip::tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// Who leads, and the two followers.
struct Roles {
  std::string leader;
  std::string follower;
  std::string other;
};

// One cluster for the suite: three hosts take long to start under the sanitizers. The
// operator's identity is every host's first Admin (RBAC on), so each verb passes the
// real role checks. The lowest id bootstraps and leads first.
class KyrMeshVerbsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mesh_ = std::make_unique<test::OperatorMesh>();
    mesh_->form();
    started_ = mesh_->cluster().start_all();
    // Followers do not register the system module: it reaches them with the leader's
    // registration, which may land after every member said it was ready.
    for (const auto& id : mesh_->cluster().ids()) {
      started_ = started_ && test::eventually([&] { return kyr(id, {"caps", "list", "sys", "--json"}).status == 0; }, 30s);
    }
  }
  static void TearDownTestSuite() { mesh_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(started_) << "the cluster did not start, or a member never listed the system module";
  }

  static test::MeshHostCluster& cluster() { return mesh_->cluster(); }

  // kyr with `args` on the host `id`, as the operator whose identity is in `home`
  // (by default the hosts' first Admin).
  static KyrRun kyr(const std::string& id, std::vector<std::string> args) { return kyr_as(mesh_->home(), id, std::move(args)); }
  static KyrRun kyr_as(const fs::path& home, const std::string& id, std::vector<std::string> args) {
    return test::kyr_on(mesh_->cluster(), home, id, std::move(args));
  }
  // kyr with `args` and --json on the host `id`; the reply, or null (a test failure) when
  // the verb failed or printed no JSON.
  static json kyr_json(const std::string& id, std::vector<std::string> args) {
    args.emplace_back("--json");
    const auto run = kyr(id, args);
    EXPECT_EQ(run.status, 0) << id << " " << args.front() << ": " << run.out << run.err;
    auto reply = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << run.out << run.err;
    return reply.is_discarded() ? json() : reply;
  }
  // The host output, for failure messages.
  static std::string outputs() { return mesh_->cluster().outputs(); }

  static std::vector<std::string> ids() { return mesh_->cluster().ids(); }
  // The node's own status, quietly empty when the verb fails (a member mid-election).
  static json status_of(const std::string& id) { return mesh_->status_of(id).value("nodeStatus", json::object()); }
  // The roles once every member names the same leader: an election on a loaded machine
  // may move leadership away from the bootstrap node between tests.
  static Roles current_roles() {
    Roles roles{.leader = mesh_->agreed_leader(), .follower = {}, .other = {}};
    EXPECT_FALSE(roles.leader.empty()) << "the members do not agree on a leader";
    for (const auto& id : ids()) {
      if (id == roles.leader) continue;
      (roles.follower.empty() ? roles.follower : roles.other) = id;
    }
    return roles;
  }

  static inline std::unique_ptr<test::OperatorMesh> mesh_;
  static inline bool started_ = false;
};

// cluster status, validate and metrics: each member answers with its own role, the
// same leader, three members, an intact database and a registry matching it.
TEST_F(KyrMeshVerbsTest, EveryMemberReportsTheSameClusterOfThree) {
  const auto kLeader = current_roles().leader;
  for (const auto& id : cluster().ids()) {
    SCOPED_TRACE(id);
    const auto status = kyr_json(id, {"cluster", "status"});
    const auto& node = status["nodeStatus"];
    EXPECT_EQ(node["node_id"], id);
    EXPECT_EQ(node["leader_id"], kLeader);
    EXPECT_EQ(node["role"], id == kLeader ? "Leader" : "Follower") << node;
    EXPECT_EQ(node["peers"].size(), 2u) << node;  // the two others, not itself
    EXPECT_EQ(node["healthy"], true);
    const auto& info = status["clusterInfo"];
    EXPECT_EQ(info["leader_id"], kLeader);
    EXPECT_EQ(info["has_quorum"], true);
    EXPECT_EQ(info["quorum_size"], 2);
    ASSERT_EQ(info["nodes"].size(), 3u) << info;
    EXPECT_EQ(info["nodes"][0]["node_id"], id);
    const auto& health = status["clusterHealth"];
    EXPECT_EQ(health["healthy"], true);
    EXPECT_EQ(health["total_nodes"], 3);
    EXPECT_EQ(health["healthy_nodes"], 3);
    EXPECT_EQ(health["unhealthy_nodes"], json::array());

    const auto validate = kyr_json(id, {"cluster", "validate"});
    EXPECT_EQ(validate["kv_consistent"], true) << validate;
    EXPECT_EQ(validate["registry_consistent"], true) << validate;
    EXPECT_EQ(validate["errors"], json::array()) << validate;

    const auto metrics = kyr_json(id, {"cluster", "metrics"});
    EXPECT_EQ(metrics["success"], true) << metrics;
    EXPECT_TRUE(metrics["metrics"].is_object()) << metrics;

    // The printed form names the same leader.
    const auto printed = kyr(id, {"cluster", "status"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_NE(printed.out.find(kLeader), std::string::npos) << printed.out;
  }
}

// A write on a follower is refused with the engine's text naming the leader, and kyr
// prints the leader besides; nothing reaches the log. The same write on the leader is
// replicated and seen in every member's capability list.
TEST_F(KyrMeshVerbsTest, AFollowerRefusesWritesAndNamesTheLeader) {
  const auto roles = current_roles();
  const auto& kLeader = roles.leader;
  const auto& follower = roles.follower;
  const std::string refusal = "Raft error: not leader (leader: " + kLeader + ")";
  const struct {
    const char* what;
    std::vector<std::string> args;
  } writes[] = {
      {"capabilityGrant", {"caps", "grant", "sys", "kv.read"}},
      {"proposeCommand",
       {"admin", "proposeCommand", "--command", R"({"MarkNodeHealthy":{"node_id":"node-c","recovered_at":1}})"}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    const auto run = kyr(follower, w.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(refusal), std::string::npos) << run.out << run.err;
  }
  const auto printed = kyr(follower, {"caps", "grant", "sys", "kv.read"});
  EXPECT_NE(printed.err.find("Leader: " + kLeader), std::string::npos) << printed.err;
  EXPECT_EQ(kyr_json(follower, {"caps", "list", "sys"})["granted"], json::array())
      << "the refused grant must not be written";

  // On the leader (the system module is the one module every member's registry holds):
  // granted, seen everywhere, revoked, gone everywhere.
  const auto granted = kyr(kLeader, {"caps", "grant", "sys", "kv.read"});
  ASSERT_EQ(granted.status, 0) << granted.out << granted.err;
  auto effective_on = [&](const std::string& id) {
    const auto list = kyr_json(id, {"caps", "list", "sys"});
    return list.value("effective", json::array()).dump();
  };
  auto has_grant = [&](const std::string& id) { return effective_on(id).find("\"kv.read\"") != std::string::npos; };
  for (const auto& id : cluster().ids()) {
    EXPECT_TRUE(test::eventually([&] { return has_grant(id); }, 30s)) << id << ": " << effective_on(id);
  }
  const auto revoked = kyr(kLeader, {"caps", "revoke", "sys", "kv.read"});
  ASSERT_EQ(revoked.status, 0) << revoked.out << revoked.err;
  for (const auto& id : cluster().ids()) {
    EXPECT_TRUE(test::eventually([&] { return !has_grant(id); }, 30s)) << id << ": " << effective_on(id);
  }

  // The trust policies a follower reads are the replicated ones: none yet, same on all.
  for (const auto& id : cluster().ids()) {
    const auto policies = kyr_json(id, {"policy", "list"});
    EXPECT_EQ(policies["success"], true) << policies;
    EXPECT_EQ(policies["policies"], json::array()) << policies;
  }
}

// An operator with its own identity in a fresh home, not yet known to any host.
struct Identity {
  core::TempDir home = core::TempDir::create("kyr-mesh-verbs-op-").value();
  std::string key;
};
Identity make_identity() {
  Identity id;
  const auto init = test::run_kyr_process(id.home.path(), id.home.path(), {"identity", "init"});
  EXPECT_EQ(init.status, 0) << init.err;
  const auto show = test::run_kyr_process(id.home.path(), id.home.path(), {"identity", "show", "--format", "hex"});
  EXPECT_EQ(show.status, 0) << show.err;
  id.key = show.out.substr(0, show.out.find('\n'));
  return id;
}

// Role checks on every member: a Viewer and an Operator the Admin added to each host are
// refused what their roles do not allow, and even the Admin is refused the raw commands
// that would replace the session secret or add an operator of the cluster. Nothing
// refused is written on any member.
TEST_F(KyrMeshVerbsTest, EveryMemberChecksRolesAndWritesNothingRefused) {
  const auto roles = current_roles();
  const Identity viewer = make_identity();
  const Identity op = make_identity();
  for (const auto& id : ids()) {
    for (const auto& [who, role] : {std::pair{&viewer, "viewer"}, std::pair{&op, "operator"}}) {
      const auto added = kyr(id, {"trust", "add", who->key, "--role", role});
      ASSERT_EQ(added.status, 0) << id << ": " << added.out << added.err;
    }
  }
  const std::string kSecretRows = "SELECT module_id, key, hex(value) FROM kv_store WHERE key = 'config:session_secret'";
  std::map<std::string, std::vector<std::string>> secrets;
  for (const auto& id : ids()) {
    secrets[id] = cluster().mesh_rows(id, kSecretRows);
    EXPECT_EQ(secrets[id].size(), 1u) << id;
  }

  const std::string kv_put =
      R"({"KvPut":{"module_id":"mesh","key":"config:session_secret","value":[1,2,3],"timestamp":1}})";
  const std::string add_operator =
      R"({"AddOperator":{"operator":{"fingerprint":"intruder","name":"intruder","public_key_pem":"p",)"
      R"("capabilities":["*"],"created_at":1,"updated_at":1}}})";
  const std::string mark_healthy = R"({"MarkNodeHealthy":{"node_id":"node-c","recovered_at":1}})";
  const struct {
    const char* who;
    const fs::path* home;
    std::vector<std::string> args;
    std::string refusal;
  } refused[] = {
      {"viewer", &viewer.home.path(), {"caps", "grant", "sys", "kv.read"},
       "Permission denied: operation 'capabilityGrant' requires higher privileges"},
      {"operator", &op.home.path(), {"admin", "proposeCommand", "--command", mark_healthy},
       "Permission denied: operation 'proposeCommand' requires higher privileges"},
      {"operator", &op.home.path(), {"trust", "add", viewer.key, "--role", "admin"},
       "Permission denied: operation 'trustAdd' requires higher privileges"},
      {"operator", &op.home.path(), {"caps", "grant", "sys", "*"}, "Granting wildcard capabilities requires Admin"},
      {"operator", &op.home.path(), {"caps", "grant", "sys", "kv.read", "sys.*"},
       "Granting wildcard capabilities requires Admin"},
      {"admin", &mesh_->home(), {"admin", "proposeCommand", "--command", kv_put},
       "Command KvPut is not allowed through proposeCommand"},
      {"admin", &mesh_->home(), {"admin", "proposeCommand", "--command", add_operator},
       "Command AddOperator is not allowed through proposeCommand"},
  };
  for (const auto& id : ids()) {
    for (const auto& c : refused) {
      SCOPED_TRACE(id + ": " + c.who + " " + c.args[0] + " " + c.args[1]);
      const auto run = kyr_as(*c.home, id, c.args);
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_NE((run.out + run.err).find(c.refusal), std::string::npos) << run.out << run.err;
    }
  }

  // The Operator's own rights stand: a plain grant on the leader is written. Once a
  // member shows it, that member has applied the log past every refusal above.
  // A leader elected since the roles were read (a loaded machine) names itself in the
  // refusal; the grant goes there.
  auto leader = roles.leader;
  auto granted = kyr_as(op.home.path(), leader, {"caps", "grant", "sys", "kv.read"});
  for (int hop = 0; hop < 3 && granted.status != 0; ++hop) {
    const std::string said = granted.out + granted.err;
    const std::string marker = "not leader (leader: ";
    const auto at = said.find(marker);
    if (at == std::string::npos) break;
    const auto end = said.find(')', at + marker.size());
    if (end == std::string::npos) break;
    leader = said.substr(at + marker.size(), end - at - marker.size());
    granted = kyr_as(op.home.path(), leader, {"caps", "grant", "sys", "kv.read"});
  }
  ASSERT_EQ(granted.status, 0) << granted.out << granted.err;
  auto granted_on = [&](const std::string& id) { return kyr_json(id, {"caps", "list", "sys"})["granted"].dump(); };
  for (const auto& id : ids()) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(test::eventually([&] { return granted_on(id) == R"(["kv.read"])"; }, 30s)) << granted_on(id);
    EXPECT_EQ(cluster().mesh_rows(id, kSecretRows), secrets[id]);
    EXPECT_EQ(cluster().mesh_rows(id, "SELECT fingerprint FROM operators"), std::vector<std::string>{});
  }
  const auto revoked = kyr_as(op.home.path(), leader, {"caps", "revoke", "sys", "kv.read"});
  ASSERT_EQ(revoked.status, 0) << revoked.out << revoked.err;
  for (const auto& id : ids()) {
    EXPECT_TRUE(test::eventually([&] { return granted_on(id) == "[]"; }, 30s)) << id << ": " << granted_on(id);
  }
}

// Labels are each node's own: set on one, read back there, absent on another, removed.
TEST_F(KyrMeshVerbsTest, LabelsAreSetReadAndRemovedOnTheirNode) {
  const std::string id = "node-c";
  ASSERT_EQ(kyr(id, {"labels", "set", "zone=eu-1", "tier=gold"}).status, 0);
  auto labels = kyr_json(id, {"labels", "get"})["labels"];
  EXPECT_EQ(labels.value("zone", ""), "eu-1") << labels;
  EXPECT_EQ(labels.value("tier", ""), "gold") << labels;
  EXPECT_FALSE(kyr_json("node-b", {"labels", "get"})["labels"].contains("zone"));

  ASSERT_EQ(kyr(id, {"labels", "remove", "zone"}).status, 0);
  labels = kyr_json(id, {"labels", "get"})["labels"];
  EXPECT_FALSE(labels.contains("zone")) << labels;
  EXPECT_EQ(labels.value("tier", ""), "gold") << labels;
}

// A real member taken out and put back: the leader removes it (the others then count
// two), then adds it at its address again (three again).
TEST_F(KyrMeshVerbsTest, AMemberIsRemovedAndAddedBack) {
  const auto roles = current_roles();
  const auto& kLeader = roles.leader;
  const auto& member = roles.other;
  auto members_on = [&](const std::string& id) {
    return kyr_json(id, {"cluster", "status"})["clusterInfo"]["nodes"].size();
  };
  const auto removed = kyr(kLeader, {"node", "remove", member});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err << outputs();
  for (const auto& id : {kLeader, roles.follower}) {
    EXPECT_TRUE(test::eventually([&] { return members_on(id) == 2u; }, 30s)) << id;
  }
  // Removal is the leader's: a follower refuses it and names the leader.
  const auto refused = kyr(roles.follower, {"node", "remove", kLeader});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Leader: " + kLeader), std::string::npos) << refused.err;

  const auto added = kyr(kLeader, {"node", "add", member, text_of(cluster().listen_addr(member))});
  ASSERT_EQ(added.status, 0) << added.out << added.err << outputs();
  for (const auto& id : cluster().ids()) {
    EXPECT_TRUE(test::eventually([&] { return members_on(id) == 3u; }, 60s)) << id << outputs();
  }
}

}  // namespace
}  // namespace kyr::cli::mesh_verbs_test
