#pragma once
// The cluster's failover task and node health loop. For now the failover task only
// records the failures the health monitor reports; re-placing a dead node's modules comes
// with the router.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/async/cancellation.hpp"
#include "core/mesh/cluster/cluster_manager.hpp"
#include "core/mesh_routing/node_health_monitor.hpp"

namespace kyr::core::mesh_routing {

class FailoverCoordinator {
 public:
  // Receives failure notifications until `token` is cancelled or every sender is gone;
  // each is logged and the node is marked failed in the node table when it is there.
  static boost::asio::awaitable<void> run(CancellationToken token, FailureReceiver failures,
                                          std::shared_ptr<mesh::ClusterManager> cluster_manager);
};

// Every `period`: each node of this process that runs counts as seen by the monitor.
boost::asio::awaitable<void> run_node_health_monitoring(CancellationToken token,
                                                        std::shared_ptr<mesh::ClusterManager> cluster_manager,
                                                        std::shared_ptr<NodeHealthMonitor> monitor,
                                                        std::chrono::milliseconds period);

}  // namespace kyr::core::mesh_routing
