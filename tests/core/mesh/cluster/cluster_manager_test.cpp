/*
 * Checks how the cluster manager derives quorum from the nodes it has stored, how it marks one as
 * failed, and how waiting for formation ends when no leader appears. The nodes are built without
 * any parts and are never started, so the results rest on stored state alone. Snapshots taken
 * before and after a change show what it touched.
 */
#include "core/mesh/cluster/cluster_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kyr::core::mesh::cluster_manager_test {

using namespace std::chrono_literals;

std::shared_ptr<MeshNode> node(const std::string& id, std::uint16_t port, bool worker = false) {
  MeshNodeConfig config;
  config.node_id = id;
  config.listen_addr = {boost::asio::ip::make_address("127.0.0.1"), port};
  config.labels = {{"zone", id}};
  config.is_worker = worker;
  return MeshNode::create(std::move(config), MeshNodeParts{});
}

TEST(ClusterManager, QuorumCountsActiveVotersAgainstTheConfiguredVoters) {
  struct Case {
    std::uint32_t size;
    std::optional<std::uint32_t> control_plane;
    std::size_t active;
    bool quorum;
  };
  // A majority is half the voters, rounded down, plus one: four voters need 3. When a
  // control-plane count is set it replaces the cluster size, so five nodes with 3 voters need only
  // 2.
  const std::vector<Case> cases = {
      {1, std::nullopt, 0, false}, {1, std::nullopt, 1, true}, {3, std::nullopt, 1, false}, {3, std::nullopt, 2, true},
      {4, std::nullopt, 2, false}, {4, std::nullopt, 3, true}, {5, 1u, 1, true},            {5, 3u, 1, false},
      {5, 3u, 2, true},
  };
  for (const auto& c : cases) {
    auto config = MeshConfig::make("/data", 7000);
    config.cluster_size = c.size;
    config.control_plane_count = c.control_plane;
    EXPECT_EQ(quorum_of(c.active, config), c.quorum) << c.size << " nodes, " << c.active << " active";
  }
}

TEST(ClusterManager, StoreAndMarkFailed) {
  auto config = MeshConfig::make("/data", 7000);
  config.cluster_size = 3;
  config.control_plane_count = 2;
  ClusterManager manager(config);
  auto a = node("a", 7000);
  manager.store_node(a);
  manager.store_node(node("w", 7002, true));
  // One of two voters: a worker does not make the quorum.
  EXPECT_FALSE(manager.state().has_quorum);
  auto b = node("b", 7001);
  manager.store_node(b);
  manager.store_node(b);  // stored twice: one entry
  EXPECT_TRUE(manager.state().has_quorum);
  EXPECT_EQ(manager.all_nodes().size(), 3u);
  // Kept as a copy, so that the comparison after the failure can show that last_seen and labels
  // did not change.
  const auto before = manager.nodes_snapshot();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before.at("b").address.port, 7001);

  const auto missing = manager.mark_node_failed("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Configuration error: Node zz not found in cluster state");
  EXPECT_EQ(manager.nodes_snapshot().at("a").state, 3u);

  ASSERT_TRUE(manager.mark_node_failed("a"));
  const auto after = manager.nodes_snapshot();
  EXPECT_EQ(after.at("a").state, 5u);
  EXPECT_EQ(after.at("a").last_seen, before.at("a").last_seen);
  EXPECT_EQ(after.at("a").labels, before.at("a").labels);
  // One active voter of two is left, and two are needed.
  EXPECT_FALSE(manager.state().has_quorum);
}

TEST(ClusterManager, FormationWithoutALeaderTimesOut) {
  ClusterManager manager(MeshConfig::make("/data", 7000));
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, manager.wait_for_formation({{"a", node("a", 7000)}}, 50ms, 10ms),
                                      boost::asio::use_future);
  // Spawning only queues the coroutine. This call runs it on the test's own thread until it
  // finishes, so the future is ready afterwards; calling get() first would wait for ever.
  io.run();
  const auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Configuration error: Cluster formation timeout");
  EXPECT_FALSE(manager.state().formed_at);
}

}  // namespace kyr::core::mesh::cluster_manager_test
