// The cluster methods and nodeStatus on a host without a mesh, on a node without Raft,
// on a single-node mesh, and on the leader and a follower of a three-node mesh in this
// process on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/mesh/cluster/cluster_manager.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh_routing/local_mesh_cluster.hpp"
#include "core/registry/distributed_registry.hpp"
#include "host/admin/admin_dispatch.hpp"
#include "host/admin/methods_fixture.hpp"
#include "support/eventually.hpp"
#include "support/sample_commands.hpp"
#include "support/short_mesh_settings.hpp"
#include "support/standin_mesh.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::host::admin_cluster_test {

using admin_methods_testing::AdminMethodsFixture;
using admin_methods_testing::json;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mesh = core::mesh;
namespace routing = core::mesh_routing;

// Replies are compared as whole JSON objects, so a handler that adds a key to its error reply, or
// leaves out "success", fails the tests that use this.
json failure(const std::string& text) { return json{{"error", text}, {"success", false}}; }

// Takes the address from the node's own configuration, because the ports are picked at run time.
// The tests use it both as the address expected in replies and as the address to pass when adding
// a node that is already a member.
std::string address_of(const mesh::MeshNode& node) { return mesh::endpoint_text(node.config().listen_addr); }

// One host's view of an in-process cluster: its "own" node is the one given, the rest
// (node table, metrics) is the cluster's.
class HostView final : public mesh::MeshCluster {
 public:
  // Both pointers are shared, so a view stored in the context keeps its cluster and node alive
  // until the next view replaces it or TearDown resets it.
  HostView(std::shared_ptr<routing::LocalMeshCluster> cluster, std::shared_ptr<mesh::MeshNode> own)
      : cluster_(std::move(cluster)), own_(std::move(own)) {}
  // This is the one answer that differs between views of the same cluster. Swapping views in the
  // context puts the same request first to the leader and then to a follower, without starting a
  // second cluster.
  boost::asio::awaitable<std::shared_ptr<mesh::RuntimeMesh>> first_node() override { co_return own_; }
  boost::asio::awaitable<std::vector<mesh::ClusterNodeRecord>> node_records() override {
    co_return co_await cluster_->node_records();
  }
  // Does nothing, because a view does not own the cluster's lifetime. The fixture holds each
  // cluster in clusters_ and shuts it down in TearDown, after the views are done.
  void force_shutdown() override {}
  [[nodiscard]] std::optional<std::uint32_t> configured_size() const override { return cluster_->configured_size(); }
  boost::asio::awaitable<std::uint64_t> active_node_count() override { co_return co_await cluster_->active_node_count(); }
  [[nodiscard]] std::shared_ptr<mesh::ClusterMetricsCollector> metrics_collector() const override {
    return cluster_->metrics_collector();
  }

 private:
  std::shared_ptr<routing::LocalMeshCluster> cluster_;
  std::shared_ptr<mesh::MeshNode> own_;
};

class ClusterMethodsTest : public AdminMethodsFixture {
 protected:
  // The order matters. The context lets go of its cluster or view first, then each cluster is shut
  // down, and the base fixture comes last because the clusters were created with a pointer to its
  // runtime_. Shutdown also runs on clusters whose node has already left through nodeLeave.
  void TearDown() override {
    context_->mesh_cluster.reset();
    for (auto& cluster : clusters_) run(cluster->shutdown());
    AdminMethodsFixture::TearDown();
  }

  // Starts a cluster of `size` nodes on loopback and returns it once its nodes are listed, or null
  // if creation failed. The ASSERT macros need a function returning void, so failures here are
  // only recorded. That is why each caller has to check the pointer with ASSERT_TRUE before using
  // it.
  std::shared_ptr<routing::LocalMeshCluster> make_cluster(std::uint32_t size) {
    const auto base = test::free_loopback_ports(static_cast<std::uint16_t>(size));
    EXPECT_NE(base, 0) << "no free ports";
    // The directory is numbered by the clusters made so far, mesh-0 for the first and mesh-1 for
    // the second, so two clusters in one test would not share files.
    auto config =
        core::testing::loopback_cluster_config(data_.path() / fmt::format("mesh-{}", clusters_.size()), base, size);
    auto o = core::testing::short_cluster_options(&runtime_, data_.path() / "tmp");
    auto made = run(routing::create_cluster(std::move(config), std::move(o)));
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    if (!made) return nullptr;
    // Stored before the wait below, so that TearDown shuts the cluster down whatever happens
    // afterwards.
    clusters_.push_back(*made);
    // As the host does before it serves: the registry lists the nodes active.
    run((*made)->nodes_listed());
    return *made;
  }

  // The rows of the node's own audit trail for `operation`: (target, result, details).
  std::vector<std::tuple<std::string, std::string, std::string>> audit_rows(mesh::MeshNode& node,
                                                                          const std::string& operation) {
    using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;
    // Captures the operation by value, since the closure is moved into the storage call and should
    // not depend on a reference to the caller's string.
    auto body = [operation](mesh::MeshConnection& c) -> core::StorageResult<Rows> {
      // Ordering by id lets callers pick entries by position: index 0 is the row with the lowest
      // id, and index 1 the one after it.
      auto s = c.cache.prepare(c.db,
                               "SELECT target_id, result, details_json FROM audit_entries WHERE operation = ?1 "
                               "ORDER BY id");
      if (!s) return std::unexpected(mesh::db_error(std::move(s.error())));
      (void)(*s)->bind_text(1, operation);
      Rows rows;
      while (true) {
        auto row = (*s)->step();
        if (!row || !*row) break;
        rows.emplace_back((*s)->column_text(0), (*s)->column_text(1), (*s)->column_text(2));
      }
      return rows;
    };
    // Reads from the storage of the given node alone, so a test can tell what the follower
    // recorded from what the leader did. A failed read is recorded as a test failure and gives an
    // empty list, which the callers' size checks then stop on.
    auto rows = run(node.storage()->run<Rows>("audit read: {}", nullptr, std::move(body)));
    EXPECT_TRUE(rows);
    return rows ? *rows : Rows{};
  }

  // Owns the clusters until TearDown, and its size also supplies the number in the next cluster's
  // directory name.
  std::vector<std::shared_ptr<routing::LocalMeshCluster>> clusters_;
};

TEST_F(ClusterMethodsTest, NodeStatusOfAStandaloneHost) {
  auto reply = call("nodeStatus");
  // The uptime changes from run to run, so it is only checked for not being negative and is then
  // erased. The rest of the reply can be compared exactly.
  EXPECT_GE(reply["uptime_seconds"].get<std::int64_t>(), 0);
  reply.erase("uptime_seconds");
  EXPECT_EQ(reply, json::parse(R"({"healthy": true, "leader_id": null, "node_id": "node-t", "peers": [],
      "role": "Standalone", "success": true})"));
}

// A node without a Raft engine (nor a database): what each method makes of it, and of a
// cluster with no node at all.
TEST_F(ClusterMethodsTest, ANodeWithoutRaftAndAClusterWithoutNodes) {
  auto node = std::make_shared<test::StandInNode>("node-1");
  node->leader_id.reset();
  node->leader = false;
  context_->mesh_cluster = std::make_shared<test::StandInCluster>(node);
  const std::string no_storage = "Storage error: mesh storage not available on this node";
  struct Case {
    const char* method;
    json request;
    json reply;
  };
  // Whole replies are expected here. clusterValidate lists three errors, so a failed check does
  // not stop the ones after it, and "success" stays true because the validation itself ran. The
  // membership methods have nothing to report without Raft and answer with a failure instead.
  const Case cases[] = {
      {"clusterInfo", {}, json::parse(R"({"cluster_id": "default-cluster", "has_quorum": false, "leader_id": null,
          "nodes": [], "quorum_size": 1, "success": true})")},
      {"clusterHealth", {}, json::parse(R"({"healthy": false, "healthy_nodes": 0, "success": true, "total_nodes": 1,
          "unhealthy_nodes": [], "warnings": ["No leader elected - cluster may be partitioned"]})")},
      {"clusterValidate", {},
       json{{"errors", {"Raft node not initialized", "Mesh database check failed: " + no_storage,
                        "Registry check failed: " + no_storage}},
            {"kv_consistent", false},
            {"raft_logs_ok", false},
            {"registry_consistent", false},
            {"success", true},
            {"warnings", {"No leader elected - cannot perform cross-node validation"}}}},
      {"addNode", {{"node_id", "node-2"}, {"address", "127.0.0.1:1"}},
       failure("Failed to add node: Configuration error: Raft node not initialized")},
      {"removeNode", {{"node_id", "node-2"}}, failure("Failed to remove node: Configuration error: Raft node not initialized")},
      {"nodeLeave", {}, failure("Failed to leave cluster: Configuration error: Raft node not initialized")},
      {"clusterMetrics", {}, failure("Failed to serialize metrics: the cluster keeps no metrics")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.request), c.reply) << c.method;
  // With a mesh node present but no Raft, the role is "Unknown" and the host is unhealthy. A host
  // with no mesh at all reports "Standalone" and healthy, as the test above expects.
  auto status = call("nodeStatus");
  status.erase("uptime_seconds");
  EXPECT_EQ(status, json::parse(R"({"healthy": false, "leader_id": null, "node_id": "node-t", "peers": [],
      "role": "Unknown", "success": true})"));

  // The cluster now exists but holds no node. nodeLeave words this differently from the other
  // methods: its reply carries the configuration error behind a "Failed to get mesh" prefix, so it
  // is checked apart from the loop.
  context_->mesh_cluster = std::make_shared<test::StandInCluster>(nullptr);
  EXPECT_EQ(call("nodeLeave"), failure("Failed to get mesh: Configuration error: No nodes available in cluster"));
  for (const char* method : {"nodeStatus", "clusterInfo", "clusterHealth", "clusterValidate"}) {
    EXPECT_EQ(call(method), failure("Mesh cluster has no available nodes")) << method;
  }
  EXPECT_EQ(call("addNode", {{"node_id", "n"}, {"address", "a"}}), failure("Mesh cluster has no available nodes"));
  EXPECT_EQ(call("removeNode", {{"node_id", "n"}}), failure("Mesh cluster has no available nodes"));
}

// One node leads itself: every reply from the real engine, the checks of its database,
// hostile membership requests, and the leave that shuts the node down.
TEST_F(ClusterMethodsTest, ASingleNodeMesh) {
  auto cluster = make_cluster(1);
  ASSERT_TRUE(cluster);
  context_->mesh_cluster = cluster;
  auto node = cluster->first_real_node();
  ASSERT_TRUE(node);

  // The node itself is no peer of its own.
  auto status = call("nodeStatus");
  status.erase("uptime_seconds");
  // "node_id" is the host's own name, node-t, while "leader_id" is a mesh node's id, node-0. The
  // two differ even though this host's node is the leader, so comparing them does not tell who
  // leads. The empty list is written as json::array() because bare braces would make a null.
  EXPECT_EQ(status, (json{{"healthy", true}, {"leader_id", "node-0"}, {"node_id", "node-t"}, {"peers", json::array()},
                          {"role", "Leader"}, {"success", true}}));
  // A majority of one is one (1 / 2 + 1 = 1), so the node has quorum alone. The three-node test
  // below expects 3 / 2 + 1 = 2.
  EXPECT_EQ(call("clusterInfo"), (json{{"cluster_id", "default-cluster"},
                                       {"has_quorum", true},
                                       {"leader_id", "node-0"},
                                       {"nodes", {{{"address", address_of(*node)}, {"node_id", "node-0"}, {"role", "Leader"},
                                                   {"status", "Healthy"}}}},
                                       {"quorum_size", 1},
                                       {"success", true}}));
  EXPECT_EQ(call("clusterHealth"), json::parse(R"({"healthy": true, "healthy_nodes": 1, "success": true,
      "total_nodes": 1, "unhealthy_nodes": [], "warnings": []})"));
  EXPECT_EQ(call("clusterValidate"), json::parse(R"({"errors": [], "kv_consistent": true, "raft_logs_ok": true,
      "registry_consistent": true, "success": true, "warnings": []})"));

  // Hostile or impossible membership requests reach the node unchanged and are refused there.
  struct Case {
    const char* method;
    json request;
    std::string error;
  };
  // A DNS label holds at most 63 characters, so an id of 300 letters is refused for its length
  // alone, while "Node-A" below is short enough and is refused all the same.
  const std::string long_id(300, 'a');
  const Case cases[] = {
      {"addNode", {{"node_id", "../../etc"}, {"address", "127.0.0.1:1"}},
       "Failed to add node: Configuration error: Node ID '../../etc' is not a DNS label"},
      {"addNode", {{"node_id", ""}, {"address", ""}}, "Failed to add node: Configuration error: Node ID '' is not"},
      {"addNode", {{"node_id", long_id}, {"address", "x"}}, "Failed to add node: Configuration error: Node ID '" + long_id},
      {"addNode", {{"node_id", "Node-A"}, {"address", "127.0.0.1:1"}}, "Failed to add node: Configuration error: Node ID 'Node-A'"},
      {"removeNode", {{"node_id", "node-0"}},
       "Failed to remove node: Configuration error: Cannot remove the last node from cluster. At least one node must "
       "remain."},
  };
  // The table holds the beginnings of the messages, so each error is matched by prefix. The
  // expected text for the empty id stops at "is not", for example, and leaves the rest of the
  // wording open.
  for (const auto& c : cases) {
    const auto reply = call(c.method, c.request);
    EXPECT_EQ(reply["success"], false) << c.method;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << reply.dump();
  }
  // Asks the engine rather than the reply: a request that was answered with an error but still
  // changed the membership would show up here as a size other than 1.
  EXPECT_EQ(run(node->raft_status())->membership.size(), 1U) << "nothing was added";

  const auto metrics = call("clusterMetrics");
  EXPECT_EQ(metrics["success"], true);
  // A successful reply still carries the "error" key, with null as its value, like the replies of
  // addNode and removeNode.
  EXPECT_EQ(metrics["error"], nullptr);
  EXPECT_EQ(metrics["metrics"]["node"], json::parse(R"({"healthy_nodes": 1, "nodes_with_modules": 0,
      "total_nodes": 1, "unhealthy_nodes": 0})"));
  for (const char* group : {"routing", "failover", "registry", "raft", "timestamp"}) {
    EXPECT_TRUE(metrics["metrics"].contains(group)) << group;
  }

  // Must stay the last call of this test, because it shuts the node down. The removeNode case
  // above was refused for this same last member, yet leaving succeeds, so a leave does not simply
  // pass on that refusal.
  EXPECT_EQ(call("nodeLeave"),
            (json{{"message", "Successfully left cluster. Node will shutdown gracefully."}, {"success", true}}));
  EXPECT_EQ(node->state(), mesh::MeshNodeState::Failed) << "the last node shut down, its database closed";
}

// A false check is reported as such, with an error naming what differs.
TEST_F(ClusterMethodsTest, ValidateReportsADamagedDatabaseAndARegistryDrift) {
  auto cluster = make_cluster(1);
  ASSERT_TRUE(cluster);
  context_->mesh_cluster = cluster;
  auto node = cluster->first_real_node();
  ASSERT_TRUE(node);

  // A row the registry never applied: the database holds a module the view does not.
  const core::ModuleId stray{"stray", "0.1.0", "i-1"};
  // Written straight to the node's storage, without submitting a command through the registry,
  // which is what leaves the registry's view without the module.
  ASSERT_TRUE(run(node->storage()->register_module(stray, "node-0", core::samples::minimal_metadata(), 0)));
  auto reply = call("clusterValidate");
  EXPECT_EQ(reply["registry_consistent"], false);
  EXPECT_EQ(reply["kv_consistent"], true);
  EXPECT_EQ(reply["errors"], json::array({"Registry and database hold different modules: only in registry [], only in "
                                          "database [stray@0.1.0/i-1]"}));

  // A row that breaks a CHECK constraint, written past the constraint.
  auto damage = [](mesh::MeshConnection& c) -> core::StorageResult<void> {
    // All three statements run on the same connection in this order. The first lets the row with
    // the result 'bogus' past the CHECK constraint, and the last turns the constraints back on, so
    // that later writes on this connection are checked again.
    for (const char* sql : {"PRAGMA ignore_check_constraints = ON",
                            "INSERT INTO audit_entries (raft_index, raft_term, timestamp, operation, result) "
                            "VALUES (0, 0, 0, 'x', 'bogus')",
                            "PRAGMA ignore_check_constraints = OFF"}) {
      auto s = c.cache.prepare(c.db, sql);
      if (!s) return std::unexpected(mesh::db_error(std::move(s.error())));
      if (auto ok = (*s)->run(); !ok) return std::unexpected(mesh::db_error(std::move(ok.error())));
    }
    return {};
  };
  ASSERT_TRUE(run(node->storage()->run<void>("damage: {}", nullptr, damage)));
  reply = call("clusterValidate");
  EXPECT_EQ(reply["kv_consistent"], false);
  // Two errors, because the stray module from the first half is still in the database. The
  // database check is reported first and the registry drift second, the same order as for the node
  // without Raft, so index 0 is the damage.
  ASSERT_EQ(reply["errors"].size(), 2U) << reply.dump();
  const auto text = reply["errors"][0].get<std::string>();
  EXPECT_TRUE(text.starts_with("Mesh database check failed: ")) << text;
  EXPECT_NE(text.find("audit_entries"), std::string::npos) << text;
  // "success" says that the validation ran, not that it found the cluster in order. A caller has
  // to look at the separate flags or the error list.
  EXPECT_EQ(reply["success"], true);
}

// Three nodes in this process: the leader and a follower each answer from their own
// engine; a member marked failed is unhealthy; membership changes refuse on the follower
// and a leave is audited with what it came to.
TEST_F(ClusterMethodsTest, TheLeaderAndAFollowerOfThreeNodes) {
  auto cluster = make_cluster(3);
  ASSERT_TRUE(cluster);
  const auto nodes = cluster->real_nodes();
  ASSERT_EQ(nodes.size(), 3U);
  const auto& leader = nodes[0];
  const auto& follower = nodes[1];
  ASSERT_TRUE(run(leader->is_leader()));
  // The leader is already known when the cluster is returned, but a follower learns of it a little
  // later. Without this wait and the next one, the exact replies below could be compared while the
  // follower still lacks a leader or some of the members.
  ASSERT_TRUE(test::eventually([&] { return run(follower->get_leader_id()) == std::optional<std::string>("node-0"); }));
  ASSERT_TRUE(test::eventually([&] {
    auto s = run(follower->raft_status());
    return s && s->membership.size() == 3 && s->state == mesh::RaftServerState::Follower;
  }));

  // The members in the order of their Raft ids, which is not that of their names.
  auto by_raft_id = nodes;
  // Sorts a copy, since `leader` and `follower` are references to the first two elements of
  // `nodes` and must keep naming the same nodes.
  std::sort(by_raft_id.begin(), by_raft_id.end(),
            [](const auto& a, const auto& b) { return mesh::raft_node_id_of(a->id()) < mesh::raft_node_id_of(b->id()); });

  // Each member by its id, at the address its transport listens on, with its role.
  for (const auto& [own, role] : {std::pair{leader, "Leader"}, std::pair{follower, "Follower"}}) {
    SCOPED_TRACE(own->id());
    context_->mesh_cluster = std::make_shared<HostView>(cluster, own);
    json peers = json::array();
    // The expected list opens with the host's own node, and the loop below appends the others by
    // Raft id. Since the replies are compared exactly, this order is part of what the test fixes.
    json want_nodes = json::array(
        {{{"address", address_of(*own)}, {"node_id", own->id()}, {"role", role}, {"status", "Healthy"}}});
    for (const auto& other : by_raft_id) {
      // A node is not its own peer, and it already stands at the head of the expected list.
      if (other == own) continue;
      peers.push_back(other->id());
      want_nodes.push_back({{"address", address_of(*other)},
                            {"node_id", other->id()},
                            {"role", other == leader ? "Leader" : "Follower"},
                            {"status", "Healthy"}});
    }
    auto status = call("nodeStatus");
    status.erase("uptime_seconds");
    EXPECT_EQ(status, (json{{"healthy", true}, {"leader_id", "node-0"}, {"node_id", "node-t"}, {"peers", peers},
                            {"role", role}, {"success", true}}));
    const auto info = call("clusterInfo");
    EXPECT_EQ(info, (json{{"cluster_id", "default-cluster"}, {"has_quorum", true}, {"leader_id", "node-0"},
                          {"nodes", want_nodes}, {"quorum_size", 2}, {"success", true}}));
    EXPECT_EQ(call("clusterHealth"), json::parse(R"({"healthy": true, "healthy_nodes": 3, "success": true,
        "total_nodes": 3, "unhealthy_nodes": [], "warnings": []})"));
  }

  // A member the replicated state holds failed, on every node's view.
  auto registry = std::dynamic_pointer_cast<core::registry::DistributedRegistry>(leader->registry());
  ASSERT_TRUE(registry);
  // Only the replicated state changes: node-2 goes on running, so the replies that follow must
  // come from that state and not from whether the node can be reached.
  ASSERT_TRUE(run(registry->submit_command(core::KyrCommand{core::KyrCommand::MarkNodeFailed{"node-2", "test", 1}})));
  // The command went in at the leader and reaches the follower's state later, hence the wait. A
  // failed read counts as an empty set and is simply tried again.
  ASSERT_TRUE(test::eventually([&] { return run(follower->failed_nodes()).value_or(std::set<std::string>{}).size() == 1; }));
  for (const auto& own : {leader, follower}) {
    context_->mesh_cluster = std::make_shared<HostView>(cluster, own);
    // The cluster stays healthy with one member failed: two healthy nodes of three still make up
    // the quorum of 2.
    EXPECT_EQ(call("clusterHealth"), json::parse(R"({"healthy": true, "healthy_nodes": 2, "success": true,
        "total_nodes": 3, "unhealthy_nodes": ["node-2"], "warnings": []})")) << own->id();
    const auto info = call("clusterInfo");
    for (const auto& member : info["nodes"]) {
      EXPECT_EQ(member["status"], member["node_id"] == "node-2" ? "Unhealthy" : "Healthy") << own->id() << member;
    }
  }
  // Undoes the mark, so that in the replicated state no member is failed when the metrics are
  // checked below.
  ASSERT_TRUE(run(registry->submit_command(core::KyrCommand{core::KyrCommand::MarkNodeHealthy{"node-2", 2}})));
  context_->mesh_cluster = std::make_shared<HostView>(cluster, leader);
  EXPECT_EQ(call("clusterHealth")["unhealthy_nodes"], json::array());

  // The metrics: node counts overwritten from the node table; the nodes with modules
  // counted from the registry's placements (none here), not from the collector's table.
  auto collector = std::dynamic_pointer_cast<routing::MeshMetrics>(cluster->metrics_collector());
  ASSERT_TRUE(collector);
  // Deliberately wrong values. If the reply took the collector's own figures, the counts would
  // read 99, and node-1 with its two modules would make "nodes_with_modules" 1 instead of 0.
  collector->set_node_counts(99, 99, 99);
  collector->set_node_modules("node-1", 2);
  // This marks node-2 in the cluster manager and not in the replicated state, where it was just
  // set healthy again. The metrics count it as unhealthy, which shows that they read the node
  // table: 3 nodes in total, 2 healthy, 1 not.
  ASSERT_TRUE(cluster->cluster_manager()->mark_node_failed("node-2"));
  EXPECT_EQ(call("clusterMetrics")["metrics"]["node"], json::parse(R"({"healthy_nodes": 2, "nodes_with_modules": 0,
      "total_nodes": 3, "unhealthy_nodes": 1})"));

  // The follower refuses membership changes; its leave is audited as failed.
  context_->mesh_cluster = std::make_shared<HostView>(cluster, follower);
  EXPECT_EQ(call("addNode", {{"node_id", "node-7"}, {"address", "127.0.0.1:1"}}),
            failure("Failed to add node: Consensus error: Cannot add node: this node is not the leader. Contact the "
                    "leader to add nodes."));
  EXPECT_EQ(call("removeNode", {{"node_id", "node-2"}}),
            failure("Failed to remove node: Consensus error: Cannot remove node: this node is not the leader. Contact "
                    "the leader to remove nodes."));
  // The leave gives the same reason as removeNode, since leaving means being removed from the
  // membership and only the leader may do that. The follower stays in the cluster, and the later
  // steps rely on it.
  EXPECT_EQ(call("nodeLeave"),
            failure("Failed to leave cluster: Consensus error: Cannot remove node: this node is not the leader. "
                    "Contact the leader to remove nodes."));
  // The attempt is recorded in the follower's own database although it was refused, with the
  // result "failed" and the node itself as the target.
  const auto follower_leave = audit_rows(*follower, "cluster.node_leave");
  ASSERT_EQ(follower_leave.size(), 1U);
  EXPECT_EQ(follower_leave[0], std::make_tuple(std::string("node-1"), std::string("failed"),
                                               std::string(R"({"node":"node-1","reason":"voluntary_leave","was_leader":false})")));

  // On the leader: adding a member twice at its address and removing a stranger succeed
  // unchanged, adding it at another address is refused; its leave removes it.
  context_->mesh_cluster = std::make_shared<HostView>(cluster, leader);
  // Removing an id that was never a member gets the usual success message, so a repeated removal
  // does no harm but also does not reveal a mistyped id.
  EXPECT_EQ(call("removeNode", {{"node_id", "node-9"}}),
            (json{{"error", nullptr}, {"message", "Node node-9 successfully removed from cluster"}, {"success", true}}));
  const auto existing = call("addNode", {{"node_id", "node-1"}, {"address", address_of(*follower)}});
  EXPECT_EQ(existing, (json{{"error", nullptr}, {"message", "Node node-1 successfully added to cluster"}, {"success", true}}));
  EXPECT_EQ(call("addNode", {{"node_id", "node-1"}, {"address", address_of(*follower)}}), existing);
  // Same id, different address: the request is refused and not treated as a change of address, and
  // the message names both the known address and the one asked for.
  EXPECT_EQ(call("addNode", {{"node_id", "node-1"}, {"address", "127.0.0.1:1"}}),
            failure("Failed to add node: Configuration error: Node node-1 is already a member of the cluster at " +
                    address_of(*follower) + "; remove it before adding it at 127.0.0.1:1"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("nodeLeave"),
            (json{{"message", "Successfully left cluster. Node will shutdown gracefully."}, {"success", true}}));
  // The time is taken around the whole call, and the leader's leave must not be answered in under
  // a second. The steady clock keeps a change of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  const auto leader_leave = audit_rows(*leader, "cluster.node_leave");
  ASSERT_EQ(leader_leave.size(), 2U) << "the removal's own entry, then the leave's";
  EXPECT_EQ(leader_leave[1], std::make_tuple(std::string("node-0"), std::string("success"),
                                             std::string(R"({"node":"node-0","reason":"voluntary_leave","was_leader":true})")));
  // The remaining two nodes must settle by themselves: the follower has to see a membership of 2
  // and know of some leader. Which node leads is left open, as that depends on the election.
  EXPECT_TRUE(test::eventually([&] {
    auto s = run(follower->raft_status());
    return s && s->membership.size() == 2 && run(follower->get_leader_id()).has_value();
  }));
}

// The dispatcher decides before a handler runs: a Viewer changes no membership, and a
// delegated method's reply passes through as the handler made it.
TEST_F(ClusterMethodsTest, RolesAreCheckedBeforeTheHandlerAndDelegatedRepliesPassUnchanged) {
  int handled = 0;
  // A static variable can be used in a lambda without being captured, so the handler needs no
  // captures. In a coroutine lambda these would live in the closure and not in the coroutine, and
  // would be gone if the closure were destroyed first.
  static int* counter = nullptr;
  // Assigned on its own line because a static is initialised only once, while `handled` is a new
  // variable each time the test body runs, for example when the tests are repeated.
  counter = &handled;
  // Returns the same handler for every method name, so the outcome depends on the dispatcher's
  // decision and not on what the real method does. The unusual key in its reply would show if the
  // dispatcher rebuilt or filtered the reply.
  auto lookup = [](std::string_view) -> AdminMethodHandler {
    return [](const json&, const AdminSession&, std::shared_ptr<AdminContext>) -> boost::asio::awaitable<json> {
      ++*counter;
      co_return json{{"odd_key", {1, 2}}, {"success", true}};
    };
  };
  session_.public_key = admin_methods_testing::fresh_key();
  context_->trust_store.reset();  // the session's role decides
  struct Case {
    core::Role role;
    const char* method;
    bool runs;
  };
  // The cases cover both sides of the limits: sendMessage is denied to a Viewer but runs for an
  // Operator, and capabilityClear is denied even to an Operator. Of the cluster methods,
  // clusterMetrics is open to a Viewer while clusterValidate is not.
  const Case cases[] = {{core::Role::Viewer, "addNode", false},        {core::Role::Viewer, "removeNode", false},
                        {core::Role::Viewer, "nodeLeave", false},      {core::Role::Viewer, "clusterValidate", false},
                        {core::Role::Viewer, "sendMessage", false},    {core::Role::Operator, "capabilityClear", false},
                        {core::Role::Viewer, "capabilityList", true},  {core::Role::Viewer, "clusterMetrics", true},
                        {core::Role::Operator, "sendMessage", true}};
  for (const auto& c : cases) {
    session_.role = c.role;
    // Reset for each case, so that the count below is 1 or 0 for this request alone.
    handled = 0;
    const auto reply = run(handle_admin_request(json{{"method", c.method}}, session_, context_, lookup));
    // For a denied case, the count of 0 is the real proof: the reply alone could not tell a
    // refusal before the handler from one made after it had already run.
    EXPECT_EQ(handled, c.runs ? 1 : 0) << c.method;
    if (c.runs) {
      EXPECT_EQ(reply, (json{{"odd_key", {1, 2}}, {"success", true}})) << c.method;
    } else {
      EXPECT_EQ(reply, failure(fmt::format("Permission denied: operation '{}' requires higher privileges", c.method)));
    }
  }
}

}  // namespace kyr::host::admin_cluster_test
