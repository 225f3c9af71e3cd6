// The operator's membership verbs against three real kyr-host processes: `kyr node add`
// of a node that never comes up leaves nothing behind (no learner the leader would
// replicate to for ever, no member counted in the quorum or the health), an existing
// member cannot be moved to another address by adding it again, `kyr node leave` on a
// follower points at the removal on the leader, and `kyr cluster status` names the
// members by their ids with their addresses, roles and health.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "support/eventually.hpp"
#include "support/golden_file.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::host::mesh_membership_ops_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::KyrRun;

struct Roles {
  std::string leader;
  std::vector<std::string> followers;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One cluster for the suite (three hosts start slowly under the sanitizers); the
// operator is every host's first Admin.
class MeshMembershipOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mesh_ = std::make_unique<test::OperatorMesh>();
    mesh_->form();
    started_ = mesh_->cluster().start_all();
  }
  static void TearDownTestSuite() { mesh_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << "the cluster did not start"; }

  static KyrRun kyr(const std::string& id, std::vector<std::string> args) { return mesh_->kyr(id, std::move(args)); }
  static json status_of(const std::string& id) { return mesh_->status_of(id); }
  // The roles once every member names the same leader.
  static Roles current_roles() {
    Roles roles{.leader = mesh_->agreed_leader(), .followers = {}};
    EXPECT_FALSE(roles.leader.empty()) << "the members do not agree on a leader";
    for (const auto& id : mesh_->cluster().ids()) {
      if (id != roles.leader) roles.followers.push_back(id);
    }
    return roles;
  }
  // The member ids clusterInfo lists on `id`, with their roles.
  static std::map<std::string, std::string> members_on(const std::string& id) {
    std::map<std::string, std::string> out;
    for (const auto& node : status_of(id).value("clusterInfo", json::object()).value("nodes", json::array())) {
      out[node.value("node_id", "")] = node.value("role", "");
    }
    return out;
  }
  static std::string outputs() { return mesh_->cluster().outputs(); }

  static inline std::unique_ptr<test::OperatorMesh> mesh_;
  static inline bool started_ = false;
};

// A node that is not up: the add fails and takes it out again, so the leader stops
// replicating to it, the members count three voters, and removing it answers at once.
TEST_F(MeshMembershipOpsTest, AnUnreachableNodeIsNotLeftBehindByAFailedAdd) {
  const auto roles = current_roles();
  const auto nowhere = test::free_loopback_endpoint();
  const std::string address = nowhere.address().to_string() + ":" + std::to_string(nowhere.port());
  const auto added = kyr(roles.leader, {"node", "add", "node-d", address});
  EXPECT_EQ(added.status, 1) << added.out << added.err;
  EXPECT_NE(added.err.find("Failed to add node"), std::string::npos) << added.err;

  const std::map<std::string, std::string> three{{"node-a", ""}, {"node-b", ""}, {"node-c", ""}};
  const auto ids_of = [](std::map<std::string, std::string> m) {
    for (auto& [id, role] : m) role.clear();
    return m;
  };
  for (const auto& id : mesh_->cluster().ids()) {
    EXPECT_TRUE(test::eventually([&] { return ids_of(members_on(id)) == three; }, 30s))
        << id << ": " << json(members_on(id)).dump();
  }
  const auto status = status_of(roles.leader);
  EXPECT_EQ(status["clusterInfo"]["quorum_size"], 2) << status;
  EXPECT_EQ(status["clusterHealth"]["total_nodes"], 3) << status;
  EXPECT_EQ(status["clusterHealth"]["healthy_nodes"], 3) << status;

  // Nothing is sent towards it any more: the leader's output stops naming it.
  std::this_thread::sleep_for(2s);
  const auto before = count_of(mesh_->cluster().host(roles.leader).out(), "node-d");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_of(mesh_->cluster().host(roles.leader).out(), "node-d"), before)
      << mesh_->cluster().host(roles.leader).out().substr(0, 4000);

  const auto removed = kyr(roles.leader, {"node", "remove", "node-d"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(ids_of(members_on(roles.leader)), three);
}

// Adding a member again: at the address it has, an idempotent success; at another, a
// refusal that says why, and the member keeps its place and address.
TEST_F(MeshMembershipOpsTest, AnExistingMemberIsNotAddedAgainAtAnotherAddress) {
  const auto roles = current_roles();
  const auto& member = roles.followers.front();
  const auto address_on_leader = [&] {
    const auto status = status_of(roles.leader);
    for (const auto& node : status.value("clusterInfo", json::object()).value("nodes", json::array())) {
      if (node["node_id"] == member) return node.value("address", "");
    }
    return std::string();
  };
  const std::string known = address_on_leader();
  ASSERT_FALSE(known.empty());
  const auto elsewhere = test::free_loopback_endpoint();
  const std::string other = elsewhere.address().to_string() + ":" + std::to_string(elsewhere.port());
  const struct {
    const char* what;
    std::string address;
    int status;
    std::string said;
  } cases[] = {
      {"same address", known, 0, "Node " + member + " successfully added to cluster"},
      {"another address", other, 1,
       "Node " + member + " is already a member of the cluster at " + known + "; remove it before adding it at " + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = kyr(roles.leader, {"node", "add", member, c.address});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    EXPECT_EQ(address_on_leader(), known);
    EXPECT_EQ(members_on(roles.leader).size(), 3u);
  }
}

// On a follower the leave is refused, and the client names the command that does it on
// the leader: removing this node there, not leaving there (which would take the leader
// out).
TEST_F(MeshMembershipOpsTest, LeaveOnAFollowerPointsAtRemovalOnTheLeader) {
  const auto roles = current_roles();
  const auto& follower = roles.followers.front();
  const auto run = kyr(follower, {"node", "leave"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("this node is not the leader"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("run `kyr node remove " + follower + "` on the leader " + roles.leader), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("run the command on its host"), std::string::npos) << run.err;
  EXPECT_EQ(members_on(roles.leader).size(), 3u);
}

// The printed status on the leader, ids and ports masked: every member by its id, its
// address, its role and its health; the quorum of the three voters; nodeStatus lists the
// two others as peers.
TEST_F(MeshMembershipOpsTest, ClusterStatusNamesEveryMember) {
  const auto roles = current_roles();
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto s = status_of(roles.leader);
        return s.value("clusterHealth", json::object()).value("healthy_nodes", 0) == 3;
      },
      30s))
      << status_of(roles.leader).dump();
  const auto printed = kyr(roles.leader, {"cluster", "status"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  std::string masked = std::regex_replace(printed.out, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:<port>");
  masked = std::regex_replace(masked, std::regex(R"(Uptime:( +).*)"), "Uptime:$1<uptime>");
  masked = std::regex_replace(masked, std::regex(roles.leader), "<lead>");
  for (const auto& f : roles.followers) masked = std::regex_replace(masked, std::regex(f), "<peer>");
  test::expect_golden(fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "host" / "membership" / "cluster_status.txt",
                      masked);

  const auto peers = status_of(roles.leader).value("nodeStatus", json::object()).value("peers", json::array());
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()),
            std::set<std::string>(roles.followers.begin(), roles.followers.end()))
      << peers;
}

}  // namespace
}  // namespace kyr::host::mesh_membership_ops_test
