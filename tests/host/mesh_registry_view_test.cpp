// The registry's view of the cluster through kyr-host processes: a view rebuilt at a
// restart still lists the live nodes (a failover right after it re-places modules), and
// every host reports the replicated cluster in its metrics.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"
#include "support/test_paths.hpp"

namespace kyr::host::mesh_registry_view_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Three hosts and an operator identity that `kyr admin` runs as; signatures not required
// so the example bundle deploys as it is built.
class RegistryViewHosts : public test::OperatorMesh {
 public:
  RegistryViewHosts() { form(); }

  std::optional<nlohmann::json> admin(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), "admin");
    args.push_back("--json");
    const auto run = test::kyr_on(*cluster_, home_.path(), node, std::move(args));
    auto reply = nlohmann::json::parse(run.out, nullptr, false);
    if (run.status != 0 || reply.is_discarded() || !reply.value("success", false)) {
      ADD_FAILURE() << node << ": " << run.err << run.out;
      return std::nullopt;
    }
    return reply;
  }

  std::vector<std::string> echo_rows(const std::string& node) {
    return cluster_->mesh_rows(node, "SELECT module_id FROM registry WHERE module_id LIKE 'echo-wasm@%'");
  }

  // The nodes `node`'s registry places each module on, by module id text.
  std::map<std::string, std::set<std::string>> placements(const std::string& node) {
    std::map<std::string, std::set<std::string>> out;
    const auto run = test::kyr_on(*cluster_, home_.path(), node, {"admin", "listModules", "--json"});
    const auto reply = nlohmann::json::parse(run.out, nullptr, false);
    if (run.status != 0 || reply.is_discarded() || !reply.contains("modules")) {
      ADD_FAILURE() << node << ": " << run.err << run.out;
      return out;
    }
    for (const auto& m : reply["modules"]) {
      const auto id = m.value("name", "") + "@" + m.value("version", "") + "/" + m.value("instance", "");
      auto& nodes = out[id];
      const std::string text = m["node"].is_string() ? m["node"].get<std::string>() : std::string();
      for (std::size_t begin = 0; begin < text.size();) {
        auto end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) nodes.insert(text.substr(begin, end - begin));
        begin = end + 1;
      }
    }
    return out;
  }

  // Deploys the echo bundle through `node`; the registry's id text of the new module.
  std::optional<std::string> deploy_echo(const std::string& node) {
    const auto before = echo_rows(node);
    const auto bundle = fs::path(KYR_BINARY_DIR) / "examples" / "echo-wasm.kyrz";
    if (!admin(node, {"registerModule", "--bundle_path", bundle.native()})) return std::nullopt;
    for (const auto& row : echo_rows(node)) {
      if (std::find(before.begin(), before.end(), row) == before.end()) return row;
    }
    ADD_FAILURE() << node << " registered no new module";
    return std::nullopt;
  }

};

// Every host is restarted on its data (the leader among them); within 5 s of its start a
// node that runs a module dies. Whoever leads then fails it over from a view rebuilt from
// its database, which must still list the live nodes to re-place the module.
TEST(MeshRegistryView, AFailoverRightAfterALeaderRestartRePlacesTheModules) {
  RegistryViewHosts hosts;
  auto& cluster = hosts.cluster();
  ASSERT_TRUE(cluster.start_all());
  const auto moved = hosts.deploy_echo("node-c");
  ASSERT_TRUE(moved);
  // The node the module runs on dies; the other two stay.
  const auto placed = hosts.placements("node-a")[*moved];
  ASSERT_EQ(placed.size(), 1u);
  const std::string victim = *placed.begin();
  std::vector<std::string> survivors;
  for (const auto& id : cluster.ids()) {
    if (id != victim) survivors.push_back(id);
  }
  for (const auto& id : cluster.ids()) {
    ASSERT_TRUE(test::eventually([&] { return hosts.echo_rows(id).size() == 1; }, 30s)) << id;
  }
  // The health marks of the start are committed before the restart.
  ASSERT_TRUE(test::eventually(
      [&] {
        return cluster.mesh_rows("node-a", "SELECT key FROM kv_store WHERE module_id = '__nodes__'").size() == 3;
      },
      30s))
      << cluster.outputs();

  for (const auto& id : cluster.ids()) EXPECT_EQ(cluster.stop(id), 0) << id;
  for (const auto& id : cluster.ids()) cluster.start(id);
  for (const auto& id : cluster.ids()) ASSERT_TRUE(cluster.wait_ready(id)) << id << cluster.outputs();
  const auto restarted = std::chrono::steady_clock::now();
  cluster.kill9(victim);
  ASSERT_LT(std::chrono::steady_clock::now() - restarted, 5s);

  const std::string replaced = "Module " + *moved + " re-placed: " + victim + " -> ";
  EXPECT_TRUE(test::eventually(
      [&] {
        return std::ranges::any_of(survivors, [&](const std::string& id) {
          return cluster.host(id).out().find(replaced) != std::string::npos;
        });
      },
      60s))
      << replaced << cluster.outputs();
  for (const auto& id : survivors) {
    EXPECT_EQ(cluster.host(id).out().find("No healthy nodes available for module re-placement"), std::string::npos)
        << id << cluster.host(id).out();
  }
}

// clusterMetrics on each host of a formed cluster: one leader, one term, three members,
// and the nodes that run modules as the replicated registry places them.
TEST(MeshRegistryView, EveryHostReportsTheReplicatedClusterInItsMetrics) {
  RegistryViewHosts hosts;
  auto& cluster = hosts.cluster();
  ASSERT_TRUE(cluster.start_all());
  ASSERT_TRUE(hosts.deploy_echo("node-b"));
  std::set<std::string> placed;
  for (const auto& [id, nodes] : hosts.placements("node-a")) placed.insert(nodes.begin(), nodes.end());
  ASSERT_FALSE(placed.empty());

  std::map<std::string, nlohmann::json> metrics;
  // The counts follow the replicated writes: polled until every host has applied them.
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& id : cluster.ids()) {
          auto reply = hosts.admin(id, {"clusterMetrics"});
          if (!reply) return false;
          metrics[id] = (*reply)["metrics"];
          if (metrics[id]["node"]["nodes_with_modules"] != placed.size()) return false;
          if (metrics[id]["node"]["healthy_nodes"] != 3) return false;
        }
        return true;
      },
      30s))
      << nlohmann::json(metrics).dump(2);
  std::size_t leaders = 0;
  std::set<std::uint64_t> terms;
  for (const auto& [id, m] : metrics) {
    SCOPED_TRACE(id);
    leaders += m["raft"]["is_leader"].get<bool>() ? 1 : 0;
    terms.insert(m["raft"]["current_term"].get<std::uint64_t>());
    EXPECT_EQ(m["node"]["total_nodes"], 3);
    EXPECT_EQ(m["node"]["healthy_nodes"], 3);
    EXPECT_EQ(m["node"]["unhealthy_nodes"], 0);
  }
  EXPECT_EQ(leaders, 1u);
  EXPECT_TRUE(metrics.at("node-a")["raft"]["is_leader"].get<bool>()) << "the lowest id forms and leads";
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_GT(*terms.begin(), 0u);
}

}  // namespace
}  // namespace kyr::host::mesh_registry_view_test
