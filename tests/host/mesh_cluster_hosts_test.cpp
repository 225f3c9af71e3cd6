// Three kyr-host processes given each other as seeds form one cluster on loopback over
// mutual TLS (certificates as `kyr mesh` makes them), each link through a proxy: one
// leader, two followers, and the module the leader registers reaches every node's database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/mesh_host_cluster.hpp"

namespace kyr::host::mesh_hosts_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// module_id -> node_id of the registry table of one node's mesh database.
std::set<std::pair<std::string, std::string>> registry_rows(const fs::path& db) {
  std::set<std::pair<std::string, std::string>> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(handle);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT module_id, node_id FROM registry", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

TEST(MeshClusterHosts, ThreeHostsFormOneClusterAndShareTheRegistry) {
  test::MeshHostCluster cluster;
  const auto& ids = cluster.ids();
  ASSERT_TRUE(cluster.start_all());
  std::vector<test::HostProcess*> hosts;
  for (const auto& id : ids) hosts.push_back(&cluster.host(id));
  std::size_t leaders = 0, followers = 0;
  for (const auto& host : hosts) {
    const auto out = host->out();
    if (out.find("Bootstrap node elected as leader") != std::string::npos) ++leaders;
    if (out.find("Cluster membership established, node joined as follower") != std::string::npos) ++followers;
    EXPECT_NE(out.find("FailoverCoordinator started, monitoring for node failures"), std::string::npos);
    EXPECT_EQ(out.find("PlaintextPeerConnection"), std::string::npos) << "peers must talk TLS";
  }
  EXPECT_EQ(leaders, 1u);
  EXPECT_EQ(followers, 2u);
  // The lowest id bootstraps and registers the system module.
  EXPECT_NE(hosts[0]->out().find("Registered sys module"), std::string::npos) << hosts[0]->out();

  // Replication reaches the followers' databases (read while they run, WAL allows it)
  // and stays there after an orderly stop.
  const std::set<std::pair<std::string, std::string>> want{{"sys@v0.1.0+local/builtin", "node-a"}};
  auto db_of = [&](const std::string& id) { return cluster.mesh_db(id); };
  for (const auto& id : ids) {
    EXPECT_TRUE(test::eventually([&] { return registry_rows(db_of(id)) == want; }, 30s)) << id;
  }
  for (auto* host : hosts) ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i]->wait_exit(), 0) << ids[i] << "\n" << hosts[i]->out() << hosts[i]->err();
  }
  for (const auto& id : ids) EXPECT_EQ(registry_rows(db_of(id)), want) << id;
}

struct KyrRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The operator client against one host's data directory, with `home` as HOME.
KyrRun kyr(const fs::path& dir, const fs::path& home, std::vector<std::string> args) {
  test::HostProcess process(dir, std::move(args), {"HOME=" + home.native(), "NO_COLOR=1"}, {},
                            std::string(KYR_BINARY_DIR) + "/src/kyr");
  KyrRun run;
  run.status = process.wait_exit();
  process.wait_for_output(std::string(1, '\0'), 10s);
  run.out = process.out();
  run.err = process.err();
  return run;
}

// A request on one host for a service only another host provides crosses the mesh: the
// followers reach the system module, which only the leader registers, and get its answer.
TEST(MeshClusterHosts, AFollowerReachesTheLeadersSystemModule) {
  // An operator whose identity each host makes its first Admin.
  auto home_dir = core::TempDir::create("kyr-mesh-operator-").value();
  const fs::path home = home_dir.path();
  const auto identity = kyr(home, home, {"identity", "init"});
  ASSERT_EQ(identity.status, 0) << identity.err;
  test::MeshHostCluster cluster({.ids = {"node-a", "node-b", "node-c"},
                                 .args = {},
                                 .env = {"KYR_ENABLE_RBAC=true", "HOME=" + home.native()},
                                 .ready_limit = std::chrono::seconds(120)});
  const auto& ids = cluster.ids();
  ASSERT_TRUE(cluster.start_all());
  ASSERT_NE(cluster.host(ids[0]).out().find("Registered sys module"), std::string::npos);
  for (const auto& id : {ids[1], ids[2]}) {
    KyrRun answer;
    std::set<std::string> refusals;
    // The sys module's registration reaches this node's registry shortly after the leader made it.
    const bool answered = test::eventually(
        [&] {
          answer = kyr(home, home,
                       {"--data-dir", cluster.data_dir(id).native(), "admin", "sendMessage", "--service",
                        "sys.cluster.leader", "--json"});
          if (answer.status != 0) refusals.insert(answer.err);
          return answer.status == 0;
        },
        60s);
    std::string seen;
    for (const auto& r : refusals) seen += r;
    ASSERT_TRUE(answered) << id << ": " << seen << cluster.host(ids[0]).out() << cluster.host(ids[1]).out()
                          << cluster.host(ids[2]).out();
    const auto reply = nlohmann::json::parse(answer.out, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << answer.out;
    EXPECT_EQ(reply.value("success", false), true) << answer.out;
    EXPECT_NE(answer.out.find(ids[0]), std::string::npos) << "the leader names itself: " << answer.out;
  }
}

}  // namespace
}  // namespace kyr::host::mesh_hosts_test
