#pragma once
// The cluster of mesh nodes a host takes part in, as the host's start-up, deployment and
// shutdown see it. The mesh builds the cluster; the host gets it from a factory.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/cluster/cluster_metrics_collector.hpp"
#include "core/mesh/cluster/mesh_config.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/cluster/runtime_mesh.hpp"

namespace kyr::core::mesh {

class MeshCluster {
 public:
  virtual ~MeshCluster() = default;
  // The first of the cluster's real nodes in ascending numeric order of node id; null
  // when it has none.
  virtual boost::asio::awaitable<std::shared_ptr<RuntimeMesh>> first_node() { co_return nullptr; }
  // The first available node, or Configuration "No nodes available in cluster".
  virtual boost::asio::awaitable<MeshResult<std::shared_ptr<RuntimeMesh>>> any_node() {
    auto node = co_await first_node();
    if (!node) co_return std::unexpected(MeshError::configuration("No nodes available in cluster"));
    co_return node;
  }
  // Every node of the cluster manager's table. Default: none.
  virtual boost::asio::awaitable<std::vector<ClusterNodeRecord>> node_records() { co_return std::vector<ClusterNodeRecord>{}; }
  // The ordered stop: the cluster's background tasks (2 s each, then aborted), then every
  // node (10 s in all). Logs and passes over every failure.
  virtual boost::asio::awaitable<void> shutdown() { co_return; }
  // Starts the cluster's failover task and node health loop when its creation left them
  // to the host (a node of a multi-process cluster, once it runs). Default: nothing.
  virtual boost::asio::awaitable<void> start_failover_tasks() { co_return; }
  // Returns once the registry lists this host's active nodes as active (a replicated
  // write that goes on in the background while the host starts). Default: at once.
  virtual boost::asio::awaitable<void> nodes_listed() { co_return; }
  // Cancels the cluster's background work without waiting for it. Never fails, never
  // blocks; safe from any thread.
  virtual void force_shutdown() = 0;

  // Cluster administration.
  // The number of nodes the cluster was created with; none when it carries none.
  [[nodiscard]] virtual std::optional<std::uint32_t> configured_size() const { return std::nullopt; }
  // How many nodes of the cluster manager's table are active. Default: those of
  // node_records() in state 3.
  virtual boost::asio::awaitable<std::uint64_t> active_node_count() {
    std::uint64_t active = 0;
    for (const auto& record : co_await node_records()) active += record.state == 3 ? 1 : 0;
    co_return active;
  }
  // The cluster's metrics collector; null when it keeps none.
  [[nodiscard]] virtual std::shared_ptr<ClusterMetricsCollector> metrics_collector() const { return nullptr; }
};

// Creates the cluster with this host's real node started, or a mesh error.
using MeshClusterFactory =
    std::function<boost::asio::awaitable<MeshResult<std::shared_ptr<MeshCluster>>>(MeshConfig config)>;

}  // namespace kyr::core::mesh
