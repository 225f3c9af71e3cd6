#pragma once
// Watches when each node of the cluster was last seen. A node not seen within the failure
// timeout misses a check; at the threshold the leader declares it failed, marks it so in
// the cluster manager and puts its id into the failure channel for the failover
// coordinator. A node seen again recovers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/async/bounded_channel.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/mesh/cluster/cluster_manager.hpp"

namespace kyr::core::mesh_routing {

using FailureSender = BoundedSender<std::string>;
using FailureReceiver = BoundedReceiver<std::string>;

// The nodes whose failure has been put into the channel and not yet resolved: one failover
// per failure, whichever producer saw it first. A claim ends when the node leaves the
// failed state or its failover did not succeed (so that a later report tries again).
class FailoverLedger {
 public:
  // False when the node is already claimed.
  bool claim(const std::string& node_id);
  void release(const std::string& node_id);
  // Drops the claims of nodes not in `failed`.
  void retain(const std::set<std::string>& failed);
  [[nodiscard]] bool holds(const std::string& node_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> claimed_;
};

struct HealthMonitorConfig {
  std::chrono::milliseconds check_interval{2000};
  std::chrono::milliseconds failure_timeout{5000};
  std::uint32_t failure_threshold = 3;
};

struct MonitoredNode {
  Clock::TimePoint last_seen;
  std::optional<Clock::TimePoint> last_failover_attempt;
  std::uint32_t failure_count = 0;
  bool failover_triggered = false;
  std::uint32_t state = mesh::kNodeActive;
};

struct HealthMonitorStats {
  std::uint64_t checks_performed = 0;
  std::uint64_t failures_detected = 0;
  std::uint64_t reschedules_completed = 0;
  std::uint64_t reschedule_failures = 0;
  std::uint64_t avg_detection_ms = 0;
  std::uint64_t min_detection_ms = 0;
  std::uint64_t max_detection_ms = 0;
  std::uint64_t queue_full_count = 0;
  std::uint64_t retry_dropped_count = 0;
};

struct NodeHealthHooks {
  // Only the Raft leader declares failures; none: this process decides alone.
  std::function<bool()> is_leader;
  // Asks a quiet node for a sign of life (a `__ping` request through its transport);
  // true when any reply came. None: no pings.
  std::function<boost::asio::awaitable<bool>(std::string node_id)> ping;
  // Before each sweep: brings members of other processes into the cluster manager's
  // table. None: the table holds every node.
  std::function<void()> refresh_members;
  // A failed node was seen again (submits `MarkNodeHealthy`). None: nothing is sent.
  std::function<boost::asio::awaitable<void>(std::string node_id)> recovered;
};

class NodeHealthMonitor : public std::enable_shared_from_this<NodeHealthMonitor> {
 public:
  NodeHealthMonitor(HealthMonitorConfig config, std::shared_ptr<mesh::ClusterManager> cluster_manager,
                    FailureSender failures, std::shared_ptr<FailoverLedger> ledger, std::shared_ptr<Clock> clock,
                    NodeHealthHooks hooks = {});

  // One record per node of the cluster manager's table, as seen now.
  void track_cluster_nodes();

  // A sign of life: any frame from the node. Nodes without a record are ignored.
  void note_seen(const std::string& node_id);

  // One sweep: records follow the cluster manager's table, then every node is checked.
  // Pings of quiet nodes run on `executor`.
  void sweep(const boost::asio::any_io_executor& executor);

  // The check loop on `executor` until `token` is cancelled; the first sweep at once.
  void start(const boost::asio::any_io_executor& executor, CancellationToken token);

  // Advanced by the re-placement.
  void note_reschedule_completed();
  void note_reschedule_failure();

  [[nodiscard]] const HealthMonitorConfig& config() const { return config_; }
  [[nodiscard]] std::map<std::string, MonitoredNode> records() const;
  [[nodiscard]] HealthMonitorStats stats() const;

 private:
  boost::asio::awaitable<void> run(CancellationToken token);
  void check_node(const std::string& node_id, const boost::asio::any_io_executor& executor);
  void ping_quiet_nodes(const boost::asio::any_io_executor& executor);
  void declare_failed(const std::string& node_id, Clock::TimePoint now, Clock::Duration elapsed);
  void follow_cluster_table(Clock::TimePoint now);

  const HealthMonitorConfig config_;
  const std::shared_ptr<mesh::ClusterManager> cluster_manager_;
  FailureSender failures_;
  const std::shared_ptr<FailoverLedger> ledger_;
  const std::shared_ptr<Clock> clock_;
  const NodeHealthHooks hooks_;

  mutable std::mutex nodes_mutex_;  // taken before stats_mutex_, never with the manager's
  std::map<std::string, MonitoredNode> nodes_;
  std::set<std::string> pinging_;
  mutable std::mutex stats_mutex_;
  HealthMonitorStats stats_;
};

}  // namespace kyr::core::mesh_routing
