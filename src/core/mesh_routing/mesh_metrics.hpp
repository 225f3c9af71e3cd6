#pragma once
// The cluster's metrics: routing (fed by the router), failover (fed by the coordinator),
// registry, raft (read from the node when a snapshot is taken) and node counts.
// Counters are atomics; a snapshot may mix values of slightly different moments.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mesh/cluster/cluster_metrics_collector.hpp"

namespace kyr::core::mesh_routing {

struct RoutingMetricsSnapshot {
  std::uint64_t total_requests = 0;
  std::uint64_t local_requests = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint64_t local_avg_latency_us = 0;
  std::uint64_t remote_avg_latency_us = 0;
  bool operator==(const RoutingMetricsSnapshot&) const = default;
};

struct FailoverMetricsSnapshot {
  std::uint64_t total_failovers = 0;
  std::uint64_t successful_failovers = 0;
  std::uint64_t failed_failovers = 0;
  std::uint64_t avg_failover_time_ms = 0;
  std::uint64_t last_failover_time_ms = 0;
  std::uint64_t failed_nodes_count = 0;
  std::uint64_t modules_rescheduled = 0;
  bool operator==(const FailoverMetricsSnapshot&) const = default;
};

struct RegistryMetricsSnapshot {
  std::uint64_t total_modules = 0;
  std::uint64_t total_services = 0;
  std::uint64_t total_registrations = 0;
  std::uint64_t total_deregistrations = 0;
  std::uint64_t total_lookups = 0;
  std::uint64_t failed_operations = 0;
  std::uint64_t avg_operation_time_us = 0;
  std::uint64_t replication_lag_ms = 0;
  std::uint64_t replication_errors = 0;
  bool operator==(const RegistryMetricsSnapshot&) const = default;
};

struct RaftMetricsSnapshot {
  std::uint64_t leader_elections = 0;
  std::uint64_t current_term = 0;
  bool is_leader = false;
  std::uint64_t log_entries_committed = 0;
  std::uint64_t log_entries_pending = 0;
  std::uint64_t log_size_bytes = 0;
  std::uint64_t avg_commit_latency_ms = 0;
  std::uint64_t total_proposals = 0;
  std::uint64_t failed_proposals = 0;
  bool operator==(const RaftMetricsSnapshot&) const = default;
};

struct NodeMetricsSnapshot {
  std::uint64_t healthy_nodes = 0;
  std::uint64_t unhealthy_nodes = 0;
  std::uint64_t total_nodes = 0;
  std::uint64_t nodes_with_modules = 0;
  bool operator==(const NodeMetricsSnapshot&) const = default;
};

struct MeshMetricsSnapshot {
  RoutingMetricsSnapshot routing;
  FailoverMetricsSnapshot failover;
  RegistryMetricsSnapshot registry;
  RaftMetricsSnapshot raft;
  NodeMetricsSnapshot node;
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// What the node's Raft engine reports; read once per snapshot.
struct RaftFigures {
  std::uint64_t leader_elections = 0;
  std::uint64_t current_term = 0;
  bool is_leader = false;
  std::uint64_t log_entries_committed = 0;
  std::uint64_t log_entries_pending = 0;
  std::uint64_t log_size_bytes = 0;
  std::uint64_t commit_latency_sum_ms = 0;
  std::uint64_t commit_latency_samples = 0;
  std::uint64_t total_proposals = 0;
  std::uint64_t failed_proposals = 0;
};
using RaftFiguresSource = std::function<RaftFigures()>;
// The cluster's shape as the node sees it at a snapshot: its Raft membership and how
// many nodes its registry places modules on. None: not known (no engine, no registry).
struct MembershipFigures {
  std::optional<std::uint64_t> members;
  std::optional<std::uint64_t> nodes_with_modules;
};
using MembershipSource = std::function<MembershipFigures()>;

class MeshMetrics final : public mesh::ClusterMetricsCollector {
 public:
  // One routed request: where it went, whether it succeeded and how long it took.
  void record_route(bool local, bool success, std::chrono::microseconds latency);
  // A failure counts as failed and adds no latency sample.
  void record_route_failure();

  void record_failover(const std::string& node_id, std::uint64_t duration_ms, std::uint64_t modules_rescheduled,
                       bool success);

  void set_healthy_nodes(std::uint64_t count) { healthy_nodes_.store(count); }
  void set_unhealthy_nodes(std::uint64_t count) { unhealthy_nodes_.store(count); }
  void set_total_nodes(std::uint64_t count) { total_nodes_.store(count); }
  // How many modules a node hosts; 0 removes the node from the count.
  void set_node_modules(const std::string& node_id, std::uint64_t modules);

  // Read at each snapshot; none: the raft group reports zeros.
  void set_raft_source(RaftFiguresSource source);
  // Read at each snapshot; its `nodes_with_modules`, when known, wins over the
  // per-node counts given to set_node_modules.
  void set_membership_source(MembershipSource source);

  [[nodiscard]] MeshMetricsSnapshot snapshot() const;

  // --- mesh::ClusterMetricsCollector ---
  void set_node_counts(std::uint64_t healthy, std::uint64_t unhealthy, std::uint64_t total) override;
  [[nodiscard]] std::optional<std::uint64_t> member_count() const override;
  [[nodiscard]] nlohmann::json snapshot_json() const override;

 private:
  std::atomic<std::uint64_t> total_requests_{0}, local_requests_{0}, remote_requests_{0}, failed_requests_{0};
  std::atomic<std::uint64_t> local_latency_us_{0}, remote_latency_us_{0};

  std::atomic<std::uint64_t> total_failovers_{0}, successful_failovers_{0}, failed_failovers_{0};
  std::atomic<std::uint64_t> failover_time_sum_ms_{0}, last_failover_ms_{0}, modules_rescheduled_{0};
  mutable std::shared_mutex failed_nodes_mutex_;
  std::vector<std::string> failed_nodes_;

  std::atomic<std::uint64_t> healthy_nodes_{0}, unhealthy_nodes_{0}, total_nodes_{0};
  mutable std::shared_mutex node_map_mutex_;
  std::map<std::string, std::uint64_t> node_modules_;

  mutable std::mutex raft_mutex_;
  RaftFiguresSource raft_source_;
  MembershipSource membership_source_;
  [[nodiscard]] MembershipFigures membership() const;
};

}  // namespace kyr::core::mesh_routing
