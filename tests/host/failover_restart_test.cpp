// A node that dies is failed over, and when it comes back its modules are not deployed a
// second time: three kyr-host processes through the link proxies, node-b declaring the
// three examples in its modules.toml.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/process/sandbox.hpp"
#include "support/eventually.hpp"
#include "support/example_modules.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"
#include "support/running_programs.hpp"

namespace kyr::host::failover_restart_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kA = "node-a";
constexpr const char* kB = "node-b";
constexpr const char* kC = "node-c";
const std::vector<std::string> kExamples = {"echo-native", "echo-process", "echo-wasm"};

// One row of a node's module list: what any node agrees on, and whether it runs there.
struct Row {
  std::string instance;
  std::string node;
  bool runs_here = false;
};

class FailoverRestart : public ::testing::Test, protected test::OperatorMesh {
 protected:
  void SetUp() override {
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    form({kA, kB, kC}, [](const std::string& id, const fs::path& data) {
      if (id == kB) test::copy_examples(data);
    });
    ASSERT_TRUE(cluster_->start_all());
    ASSERT_TRUE(cluster_->host(kB).wait_for_output("Successfully bootstrapped 3 module(s)", 60s))
        << cluster_->host(kB).out();
  }

  // The modules `node` lists, by name; nothing when the list cannot be had.
  std::optional<std::map<std::string, std::vector<Row>>> listed(const std::string& node) {
    const auto run = test::kyr_on(*cluster_, home_.path(), node, {"module", "list", "--json"});
    const auto reply = Json::parse(run.out, nullptr, false);
    if (run.status != 0 || reply.is_discarded() || !reply.contains("modules")) return std::nullopt;
    std::map<std::string, std::vector<Row>> rows;
    for (const auto& m : reply["modules"]) {
      rows[m.value("name", "")].push_back(
          Row{m.value("instance", ""), m.value("node", ""), m.contains("state") && !m["state"].is_null()});
    }
    return rows;
  }

  // Every node lists each example exactly once, with the same instance placed on the same
  // single node, the system module once, and nothing else, and each example runs on
  // exactly one node. The failure text when not.
  std::string disagreement() {
    std::map<std::string, std::set<std::string>> placements;  // name: instance@node seen
    for (const auto& id : cluster_->ids()) {
      auto rows = listed(id);
      if (!rows) return id + " did not list its modules";
      if (rows->size() != kExamples.size() + 1 || !rows->contains("sys")) {
        return id + " lists " + std::to_string(rows->size()) + " module names";
      }
      for (const auto& name : kExamples) {
        if (!rows->contains(name) || rows->at(name).size() != 1) return id + " does not list " + name + " once";
        const auto& row = rows->at(name).front();
        if (row.node.find(',') != std::string::npos) return name + " placed on " + row.node;
        placements[name].insert(row.instance + "@" + row.node);
      }
    }
    for (const auto& name : kExamples) {
      if (placements[name].size() != 1) return "nodes disagree on " + name;
    }
    return double_runs(true);
  }

  // A module that runs on more than one node (or, with `exactly`, on none), counted by the
  // runtimes that hold it and, for the process example, by its processes.
  std::string double_runs(bool exactly) {
    std::map<std::string, int> runners;
    for (const auto& id : cluster_->ids()) {
      auto rows = listed(id);
      if (!rows) return id + " did not list its modules";
      for (const auto& [name, list] : *rows) {
        for (const auto& row : list) runners[name] += row.runs_here ? 1 : 0;
      }
    }
    for (const auto& name : kExamples) {
      if (runners[name] > 1 || (exactly && runners[name] != 1)) {
        return name + " runs on " + std::to_string(runners[name]) + " nodes";
      }
    }
    const auto programs = test::programs_running_under(cluster_->dir());
    const int echo = programs.contains("echo") ? programs.at("echo") : 0;
    if (echo > 1 || (exactly && echo != 1)) return "the process example runs " + std::to_string(echo) + " times";
    return {};
  }

  std::string node_of(const std::string& node, const std::string& name) {
    auto rows = listed(node);
    if (!rows || !rows->contains(name) || rows->at(name).empty()) return {};
    return rows->at(name).front().node;
  }

};

// node-b dies and its modules are placed elsewhere; started again twice, it registers
// none of them anew, and every node's registry holds the same single instance of each.
TEST_F(FailoverRestart, ARestartedNodeDoesNotDeployItsFailedOverModulesAgain) {
  std::string why;
  ASSERT_TRUE(test::eventually([&] { return (why = disagreement()).empty(); }, 60s)) << why << cluster_->outputs();
  for (const auto& name : kExamples) EXPECT_EQ(node_of(kA, name), kB) << name;

  cluster_->kill9(kB);
  const bool moved = test::eventually(
      [&] {
        for (const auto& name : kExamples) {
          const auto node = node_of(kA, name);
          if (node.empty() || node == kB) return false;
        }
        return true;
      },
      90s);
  ASSERT_TRUE(moved) << cluster_->outputs();

  for (int restart = 0; restart < 2; ++restart) {
    cluster_->start(kB);
    ASSERT_TRUE(cluster_->wait_ready(kB)) << cluster_->host(kB).out();
    // At no moment does a module run twice.
    for (int look = 0; look < 3; ++look) {
      why = double_runs(false);
      EXPECT_TRUE(why.empty()) << "restart " << restart << ": " << why;
    }
    if (restart == 0) {
      ASSERT_EQ(cluster_->stop(kB), 0) << cluster_->host(kB).out();
    }
  }
  // Once the bundles reach the nodes that took the modules over, each runs once.
  EXPECT_TRUE(test::eventually([&] { return (why = disagreement()).empty(); }, 180s)) << why << cluster_->outputs();
}

}  // namespace
}  // namespace kyr::host::failover_restart_test
