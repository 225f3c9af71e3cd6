/*
 * Keeps the cluster's node table and derives the quorum flag from it. Storing, tracking or marking
 * a node changes the table under the state mutex and then recounts the active voters, so the flag
 * and the table change together. Formation polls the given nodes without holding a lock and
 * records the result once it is reached. Shutdown works from a copy of the handles and empties the
 * table only after every node has stopped.
 */
#include "core/mesh/cluster/cluster_manager.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/log/log.hpp"

namespace kyr::core::mesh {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::cluster";
constexpr std::uint32_t kActive = kNodeActive;
constexpr std::uint32_t kFailed = kNodeFailed;
}  // namespace

// Integer division makes this a strict majority: 3 voters give 1, so 2 must be active; 4 give 2,
// so 3 must be. A cluster size of 0 or 1 overrides the control-plane count and needs one active
// voter.
bool quorum_of(std::size_t active_voters, const MeshConfig& config) {
  std::uint64_t voters = config.control_plane_count.value_or(config.cluster_size);
  if (config.cluster_size <= 1) voters = 1;
  return active_voters > voters / 2;
}

NodeInfo ClusterManager::info_of(const MeshNode& node, std::uint32_t state) {
  const auto& at = node.config().listen_addr;
  return NodeInfo{node.id(), SocketAddr{at.address(), at.port()}, state,
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), node.labels()};
}

// The caller must hold state_mutex_, which also guards workers_. With 3 voters, two active ones
// and an active worker count as 2 and keep the quorum; losing one voter leaves 1, which is not
// more than 1.
void ClusterManager::recompute_quorum_locked() {
  const auto active = static_cast<std::size_t>(std::count_if(state_.nodes.begin(), state_.nodes.end(), [this](const auto& e) {
    return e.second.state == kActive && !workers_.contains(e.first);
  }));
  state_.has_quorum = quorum_of(active, config_);
}

void ClusterManager::store_node(const std::shared_ptr<MeshNode>& node) {
  // Takes both mutexes in one step, so no other thread sees a handle without its table entry.
  const std::scoped_lock lock(nodes_mutex_, state_mutex_);
  nodes_[node->id()] = node;
  state_.nodes[node->id()] = info_of(*node, kActive);
  if (node->is_worker()) {
    workers_.insert(node->id());
  } else {
    // A node stored again under the same id may no longer be a worker. The set must be right
    // before the recount below.
    workers_.erase(node->id());
  }
  recompute_quorum_locked();
  KYR_LOG_DEBUG(kTarget, fmt::format("Stored node {}, has_quorum={}", node->id(), state_.has_quorum));
}

void ClusterManager::track_peer(const std::string& node_id) {
  const std::lock_guard lock(state_mutex_);
  if (state_.nodes.contains(node_id)) return;
  // The address and labels stay empty. The peer counts as a voter unless workers_ already holds
  // its id.
  state_.nodes[node_id] = NodeInfo{node_id, SocketAddr{}, kActive,
                                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), {}};
  recompute_quorum_locked();
  KYR_LOG_DEBUG(kTarget, fmt::format("Tracking peer node {}, has_quorum={}", node_id, state_.has_quorum));
}

// Hands out shared pointers, so callers can wait on nodes after the lock is released and the nodes
// stay alive meanwhile.
std::vector<std::shared_ptr<MeshNode>> ClusterManager::all_nodes() const {
  const std::lock_guard lock(nodes_mutex_);
  std::vector<std::shared_ptr<MeshNode>> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.push_back(node);
  return out;
}

std::map<std::string, NodeInfo> ClusterManager::nodes_snapshot() const {
  const std::lock_guard lock(state_mutex_);
  return state_.nodes;
}

ClusterState ClusterManager::state() const {
  const std::lock_guard lock(state_mutex_);
  return state_;
}

MeshResult<void> ClusterManager::mark_node_active(const std::string& node_id) {
  const std::lock_guard lock(state_mutex_);
  const auto found = state_.nodes.find(node_id);
  if (found == state_.nodes.end()) {
    return std::unexpected(MeshError::configuration(fmt::format("Node {} not found in cluster state", node_id)));
  }
  // Restores only the state: a leader cleared by an earlier failure stays cleared, since only
  // formation sets one.
  found->second.state = kActive;
  recompute_quorum_locked();
  return {};
}

MeshResult<void> ClusterManager::mark_node_failed(const std::string& node_id) {
  const std::lock_guard lock(state_mutex_);
  const auto found = state_.nodes.find(node_id);
  if (found == state_.nodes.end()) {
    return std::unexpected(MeshError::configuration(fmt::format("Node {} not found in cluster state", node_id)));
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("ClusterManager marking node {} as Failed", node_id));
  found->second.state = kFailed;
  // A failed node must not remain listed as leader; another node's leadership is left alone.
  if (state_.leader_id == node_id) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Clearing leader state for failed node {}", node_id));
    state_.leader_id.reset();
  }
  recompute_quorum_locked();
  KYR_LOG_DEBUG(kTarget, fmt::format("After marking node {} as Failed: has_quorum={}", node_id, state_.has_quorum));
  return {};
}

// The map is taken by value so that it lives in the coroutine frame across the waits. An empty map
// never has a leader and ends in the timeout.
boost::asio::awaitable<MeshResult<void>> ClusterManager::wait_for_formation(
    std::map<std::string, std::shared_ptr<MeshNode>> nodes, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::size_t leaders = 0;
    std::size_t active = 0;
    std::optional<std::string> leader;
    for (const auto& [id, node] : nodes) {
      if (co_await node->is_leader()) {
        ++leaders;
        if (!leader) leader = id;
      }
      if (node->state() == MeshNodeState::Started) ++active;
    }
    // Counts every given node, workers included, unlike the voter quorum: 4 nodes need 3 started.
    if (leaders == 1 && active > nodes.size() / 2) {
      // Locked only after the last wait of the round, so the mutex is never held across a
      // suspension.
      const std::lock_guard lock(state_mutex_);
      state_.formed_at = std::chrono::steady_clock::now();
      state_.has_quorum = true;
      state_.leader_id = leader;
      for (const auto& [id, node] : nodes) state_.nodes[id] = info_of(*node, static_cast<std::uint32_t>(node->state()));
      co_return MeshResult<void>{};
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after the poll, so even a zero timeout gets one look at the nodes.
    if (now >= deadline) break;
    // Cuts the last sleep to the time left: with a 1200 ms timeout and 500 ms poll, checks fall at
    // about 0, 500, 1000 and 1200 ms.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return std::unexpected(MeshError::configuration("Cluster formation timeout"));
}

boost::asio::awaitable<MeshResult<void>> ClusterManager::shutdown() {
  for (const auto& node : all_nodes()) {
    auto stopped = co_await shutdown_mesh_node(node);
    // Returns before the table is touched; nodes already stopped stay stopped, and later ones are
    // not asked.
    if (!stopped) co_return stopped;
  }
  const std::lock_guard lock(state_mutex_);
  state_.nodes.clear();
  state_.leader_id.reset();
  state_.has_quorum = false;
  co_return MeshResult<void>{};
}

}  // namespace kyr::core::mesh
