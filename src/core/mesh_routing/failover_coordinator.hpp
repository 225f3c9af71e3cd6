#pragma once
// Acting on failed nodes: the coordinator takes node ids from the failure channel one at a
// time and re-places the node's modules (through replicated commands when the cluster has
// a distributed registry, else in the cluster's module table); the reporting loop puts
// every node the cluster manager holds failed into the channel.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/common/result.hpp"
#include "core/mesh/cluster/cluster_manager.hpp"
#include "core/mesh_routing/mesh_metrics.hpp"
#include "core/mesh_routing/node_health_monitor.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core::registry {
class DistributedRegistry;
}

namespace kyr::core::mesh_routing {

inline constexpr std::string_view kFailureReason = "Health check failure detected";

// What the replicated re-placement reads and writes of the registry.
class FailoverRegistry {
 public:
  virtual ~FailoverRegistry() = default;
  // The error's display text on failure.
  virtual boost::asio::awaitable<ResultOf<void, std::string>> submit(KyrCommand command) = 0;
  [[nodiscard]] virtual std::vector<std::pair<ModuleId, std::uint32_t>> modules_placed_on(
      const std::string& node_id) const = 0;
  // The nodes of the module's placements, in list order.
  [[nodiscard]] virtual std::vector<std::string> placement_nodes(const ModuleId& module_id) const = 0;
  // The registry's active nodes, in table order.
  [[nodiscard]] virtual std::vector<std::string> active_nodes() const = 0;
  // Whether another node could start the module: it has a bundle to fetch. A module
  // loaded from a directory, or built into the host, runs only where it is.
  [[nodiscard]] virtual bool movable(const ModuleId& module_id) const {
    (void)module_id;
    return true;
  }
};

[[nodiscard]] std::shared_ptr<FailoverRegistry> failover_registry(std::shared_ptr<registry::DistributedRegistry> registry);

// Marks the node failed (while the registry lists it active) and adds one placement to each
// of its modules that lacks placements. The error is a configuration error's display text.
boost::asio::awaitable<ResultOf<void, std::string>> handle_node_failure(std::shared_ptr<FailoverRegistry> registry,
                                                                         std::string node_id, std::string reason);

struct FailoverContext {
  // The replicated path when set.
  std::shared_ptr<FailoverRegistry> registry;
  // The local path: re-places the dead node's instances in the module table.
  std::function<boost::asio::awaitable<mesh::MeshResult<void>>(std::string node_id)> reschedule;
  // Instances the module table still holds on the node.
  std::function<std::size_t(const std::string& node_id)> instances_on;
  std::shared_ptr<MeshMetrics> metrics;
  std::shared_ptr<FailoverLedger> ledger;
  std::shared_ptr<Clock> clock;
};

// One failover of `node_id`, timed and recorded in the metrics. A failover that did not
// succeed releases the node's claim so that a later report tries again.
boost::asio::awaitable<mesh::MeshResult<void>> run_failover(FailoverContext context, std::string node_id);

// Until `token` is cancelled; a closed channel leaves only the wait for it.
boost::asio::awaitable<void> run_failover_coordinator(CancellationToken token, FailureReceiver failures,
                                                      FailoverContext context);

// Every `period` (first at once): each node the cluster manager holds failed and not yet
// reported for this failure goes into the channel.
boost::asio::awaitable<void> run_node_health_monitoring(CancellationToken token,
                                                        std::shared_ptr<mesh::ClusterManager> cluster_manager,
                                                        FailureSender failures, std::shared_ptr<FailoverLedger> ledger,
                                                        std::shared_ptr<Clock> clock,
                                                        std::chrono::milliseconds period = std::chrono::seconds(5));

// One tick of the reporting loop.
void report_failed_nodes(mesh::ClusterManager& cluster_manager, const FailureSender& failures, FailoverLedger& ledger);

}  // namespace kyr::core::mesh_routing
