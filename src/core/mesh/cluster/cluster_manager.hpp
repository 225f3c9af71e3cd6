#pragma once
// The node table of a process's cluster: the node handles, one NodeInfo per node, whether
// the active voters form a quorum, and the leader found when the cluster formed. Locks are
// held only to copy or change the table, never across a wait.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/mesh/cluster/mesh_config.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/storage/mesh_records.hpp"

namespace kyr::core::mesh {

// The node states the table sets.
inline constexpr std::uint32_t kNodeActive = 3;
inline constexpr std::uint32_t kNodeFailed = 5;

struct ClusterState {
  std::optional<std::string> leader_id;
  std::optional<std::chrono::steady_clock::time_point> formed_at;
  std::map<std::string, NodeInfo> nodes;  // state 3 active, 5 failed
  bool has_quorum = false;
};

// More than half of the configured voters are active. Voters: the control-plane count,
// else every node; a single node is its own voter.
[[nodiscard]] bool quorum_of(std::size_t active_voters, const MeshConfig& config);

class ClusterManager {
 public:
  explicit ClusterManager(MeshConfig config) : config_(std::move(config)) {}

  // Records the node as started (state 3), replacing an entry of the same id.
  void store_node(const std::shared_ptr<MeshNode>& node);
  // A member that runs in another process: listed active (no handle) unless the table
  // has it already, so its health is watched and its failure recorded like a local one.
  void track_peer(const std::string& node_id);
  [[nodiscard]] std::vector<std::shared_ptr<MeshNode>> all_nodes() const;
  [[nodiscard]] std::map<std::string, NodeInfo> nodes_snapshot() const;
  [[nodiscard]] ClusterState state() const;

  // Configuration "Node {} not found in cluster state" when absent.
  MeshResult<void> mark_node_failed(const std::string& node_id);
  // A failed node seen again; Configuration "Node {} not found in cluster state" when absent.
  MeshResult<void> mark_node_active(const std::string& node_id);

  // Until exactly one of `nodes` leads and more than half of them are active, polling
  // every `poll`; Configuration "Cluster formation timeout" after `timeout`.
  boost::asio::awaitable<MeshResult<void>> wait_for_formation(std::map<std::string, std::shared_ptr<MeshNode>> nodes,
                                                              std::chrono::milliseconds timeout,
                                                              std::chrono::milliseconds poll = std::chrono::milliseconds(500));

  // Shuts every node down in id order; the first failure ends it with the table as it
  // was. Afterwards the table is empty and no leader or quorum is left; the handles stay.
  boost::asio::awaitable<MeshResult<void>> shutdown();

 private:
  void recompute_quorum_locked();
  [[nodiscard]] static NodeInfo info_of(const MeshNode& node, std::uint32_t state);

  const MeshConfig config_;
  // Taken first when both are held.
  mutable std::mutex nodes_mutex_;
  std::map<std::string, std::shared_ptr<MeshNode>> nodes_;
  mutable std::mutex state_mutex_;
  ClusterState state_;
  std::set<std::string> workers_;  // not counted towards the quorum
};

}  // namespace kyr::core::mesh
