#pragma once
// Watches when each node was last seen and reports a node that has missed too many checks
// on the failure-notification channel, whose receiving end feeds the failover task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/bounded_channel.hpp"
#include "core/async/cancellation.hpp"
#include "core/mesh/cluster/cluster_manager.hpp"

namespace kyr::core::mesh_routing {

struct NodeFailureNotification {
  std::string node_id;
  std::uint32_t missed_checks = 0;
  std::uint32_t attempt = 1;  // 1 for the first report, then one per re-send
};

using FailureSender = BoundedSender<NodeFailureNotification>;
using FailureReceiver = BoundedReceiver<NodeFailureNotification>;

struct NodeHealthMonitorSettings {
  std::optional<std::size_t> channel_capacity;
  std::chrono::milliseconds health_check_interval{2000};
  std::chrono::milliseconds failure_timeout{5000};
  std::chrono::milliseconds first_resend_delay{500};
  std::chrono::milliseconds max_resend_delay{30000};
  std::uint32_t missed_checks_threshold = 3;
  std::uint32_t max_resends = 3;
  bool enabled = true;
};

struct NodeHealthEntry {
  std::chrono::steady_clock::time_point last_seen;
  std::optional<std::chrono::steady_clock::time_point> failed_at;
  std::uint32_t missed_checks = 0;
  bool reported = false;
  std::uint32_t state = 3;
  std::uint32_t resends = 0;
  std::chrono::steady_clock::time_point next_resend{};
};

struct NodeHealthStats {
  std::uint64_t checks = 0;
  std::uint64_t notifications_sent = 0;
  std::uint64_t notifications_dropped = 0;
};

class NodeHealthMonitor : public std::enable_shared_from_this<NodeHealthMonitor> {
 public:
  NodeHealthMonitor(NodeHealthMonitorSettings settings, std::shared_ptr<mesh::ClusterManager> cluster_manager,
                    FailureSender failures);

  // Every node of the table as seen now, then the loop on `executor` until `token` is
  // cancelled or the channel closes.
  void start(const boost::asio::any_io_executor& executor, CancellationToken token);

  // A sign of life of `node_id` (an unknown node is added).
  void record_seen(const std::string& node_id, std::uint32_t state, std::chrono::steady_clock::time_point now);

  // One sweep at `now`: counts a missed check for each node not seen within the failure
  // timeout and reports those past the threshold. False once the channel is closed.
  bool check(std::chrono::steady_clock::time_point now);

  [[nodiscard]] const NodeHealthMonitorSettings& settings() const { return settings_; }
  [[nodiscard]] std::map<std::string, NodeHealthEntry> health_table() const;
  [[nodiscard]] NodeHealthStats stats() const;

 private:
  boost::asio::awaitable<void> run(CancellationToken token);

  const NodeHealthMonitorSettings settings_;
  const std::shared_ptr<mesh::ClusterManager> cluster_manager_;
  FailureSender failures_;
  mutable std::mutex mutex_;
  std::map<std::string, NodeHealthEntry> table_;
  NodeHealthStats stats_;
};

}  // namespace kyr::core::mesh_routing
