// The operator client's cluster verbs against three real kyr-host processes forming one
// mesh (mutual TLS, a proxy on every link): what each member answers, the refusal of a
// follower naming the leader, labels, and a member taken out and put back. Ids and ports vary from run to run, so replies are checked by
// their members, not by their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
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

// One cluster for the suite: three hosts take long to start under the sanitizers. The
// operator's identity is every host's first Admin (RBAC on), so each verb passes the
// real role checks. The lowest id bootstraps and leads.
class KyrMeshVerbsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<core::TempDir>(core::TempDir::create("kyr-mesh-verbs-").value());
    const auto identity = test::run_kyr_process(home_->path(), home_->path(), {"identity", "init"});
    ASSERT_EQ(identity.status, 0) << identity.err;
    cluster_ = std::make_unique<test::MeshHostCluster>(test::MeshHostCluster::Options{
        .ids = {"node-a", "node-b", "node-c"},
        .args = {},
        .env = {"KYR_ENABLE_RBAC=true", "HOME=" + home_->path().native()},
        .ready_limit = std::chrono::seconds(120)});
    started_ = cluster_->start_all();
  }
  static void TearDownTestSuite() {
    cluster_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << "the cluster did not start"; }

  static test::MeshHostCluster& cluster() { return *cluster_; }

  // kyr with `args` on the host `id`.
  static KyrRun kyr(const std::string& id, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", cluster_->data_dir(id).native()});
    return test::run_kyr_process(home_->path(), home_->path(), std::move(args), {"NO_COLOR=1"});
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
  static std::string outputs() {
    std::string all;
    for (const auto& id : cluster_->ids()) all += "--- " + id + "\n" + cluster_->host(id).out() + cluster_->host(id).err();
    return all;
  }

  static inline std::unique_ptr<core::TempDir> home_;
  static inline std::unique_ptr<test::MeshHostCluster> cluster_;
  static inline bool started_ = false;
};

const std::string kLeader = "node-a";

// cluster status, validate and metrics: each member answers with its own role, the
// same leader, three members, an intact database and a registry matching it.
TEST_F(KyrMeshVerbsTest, EveryMemberReportsTheSameClusterOfThree) {
  for (const auto& id : cluster().ids()) {
    SCOPED_TRACE(id);
    const auto status = kyr_json(id, {"cluster", "status"});
    const auto& node = status["nodeStatus"];
    EXPECT_EQ(node["node_id"], id);
    EXPECT_EQ(node["leader_id"], kLeader);
    EXPECT_EQ(node["role"], id == kLeader ? "Leader" : "Follower") << node;
    EXPECT_EQ(node["peers"].size(), 3u) << node;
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
  const std::string follower = "node-b";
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
  const std::string member = "node-c";
  auto members_on = [&](const std::string& id) {
    return kyr_json(id, {"cluster", "status"})["clusterInfo"]["nodes"].size();
  };
  const auto removed = kyr(kLeader, {"node", "remove", member});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err << outputs();
  for (const auto& id : {kLeader, std::string("node-b")}) {
    EXPECT_TRUE(test::eventually([&] { return members_on(id) == 2u; }, 30s)) << id;
  }
  // Removal is the leader's: a follower refuses it and names the leader.
  const auto refused = kyr("node-b", {"node", "remove", kLeader});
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
