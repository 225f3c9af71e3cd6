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

}  // namespace
}  // namespace kyr::host::mesh_hosts_test
