/*
 * Accumulates routing, failover and node figures as running totals and turns them into averages
 * when a snapshot is taken. The recording methods add to atomics without a common lock, while the
 * failed-node list, the per-node module counts and the two source callbacks each sit behind a
 * mutex. Taking a snapshot loads the counters, then calls the callbacks for figures held
 * elsewhere; the JSON methods only reshape its result. Sources may be set at any time, and until
 * then their figures stay at zero or unknown.
 */
#include "core/mesh_routing/mesh_metrics.hpp"

#include <algorithm>
#include <mutex>

namespace kyr::core::mesh_routing {

namespace {
// Integer division drops the fraction, so a sum of 1000 over 3 samples gives 333; no samples gives
// 0 instead of a division by zero.
std::uint64_t average(std::uint64_t sum, std::uint64_t count) { return count == 0 ? 0 : sum / count; }
}  // namespace

// Each request ends in exactly one of the local, remote or failed counters, so once concurrent
// calls have finished the total equals their sum. A failed request loses its local or remote side
// as well as its latency.
void MeshMetrics::record_route(bool local, bool success, std::chrono::microseconds latency) {
  total_requests_.fetch_add(1);
  if (!success) {
    failed_requests_.fetch_add(1);
    return;
  }
  // A negative duration becomes 0 here; cast directly to unsigned it would wrap to a huge value
  // and ruin the latency sum.
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count()));
  if (local) {
    local_requests_.fetch_add(1);
    local_latency_us_.fetch_add(us);
  } else {
    remote_requests_.fetch_add(1);
    remote_latency_us_.fetch_add(us);
  }
}

void MeshMetrics::record_route_failure() {
  total_requests_.fetch_add(1);
  failed_requests_.fetch_add(1);
}

void MeshMetrics::record_failover(const std::string& node_id, std::uint64_t duration_ms,
                                  std::uint64_t modules_rescheduled, bool success) {
  total_failovers_.fetch_add(1);
  last_failover_ms_.store(duration_ms);
  // Failed failovers add their duration too, matching the average's divisor, which is the count of
  // all failovers.
  failover_time_sum_ms_.fetch_add(duration_ms);
  if (success) {
    successful_failovers_.fetch_add(1);
    modules_rescheduled_.fetch_add(modules_rescheduled);
  } else {
    failed_failovers_.fetch_add(1);
  }
  const std::unique_lock lock(failed_nodes_mutex_);
  // The list holds each node once, whatever the outcome: two failovers of one node raise the total
  // by 2 but the failed-node count by 1. Nothing removes an entry, so a node that recovers still
  // counts.
  if (std::find(failed_nodes_.begin(), failed_nodes_.end(), node_id) == failed_nodes_.end()) {
    failed_nodes_.push_back(node_id);
  }
}

void MeshMetrics::set_node_modules(const std::string& node_id, std::uint64_t modules) {
  const std::unique_lock lock(node_map_mutex_);
  if (modules == 0) {
    // A stored zero would still be counted, because the snapshot reports the size of this map as
    // the number of nodes with modules.
    node_modules_.erase(node_id);
  } else {
    node_modules_[node_id] = modules;
  }
}

void MeshMetrics::set_raft_source(RaftFiguresSource source) {
  const std::lock_guard lock(raft_mutex_);
  // A snapshot that has already copied the previous source may still call it after this returns,
  // so what that source captures must stay valid until then.
  raft_source_ = std::move(source);
}

void MeshMetrics::set_membership_source(MembershipSource source) {
  const std::lock_guard lock(raft_mutex_);
  membership_source_ = std::move(source);
}

MembershipFigures MeshMetrics::membership() const {
  MembershipSource source;
  {
    const std::lock_guard lock(raft_mutex_);
    // The copy lets the source run after the lock is released, so a slow one doesn't hold up the
    // setters and one that calls back into this object doesn't deadlock on the non-recursive
    // mutex.
    source = membership_source_;
  }
  return source ? source() : MembershipFigures{};
}

std::optional<std::uint64_t> MeshMetrics::member_count() const { return membership().members; }

MeshMetricsSnapshot MeshMetrics::snapshot() const {
  MeshMetricsSnapshot s;
  // Loaded once so that the reported count and the divisor of the average are the same number. A
  // request recorded in between can still add its latency to the sum without being in the count.
  const auto local = local_requests_.load();
  const auto remote = remote_requests_.load();
  // The values are matched by position, so their order must follow the field order of the struct;
  // all are integers, and a swap would compile unnoticed.
  s.routing = {total_requests_.load(), local, remote, failed_requests_.load(),
               average(local_latency_us_.load(), local), average(remote_latency_us_.load(), remote)};

  const auto failovers = total_failovers_.load();
  s.failover.total_failovers = failovers;
  s.failover.successful_failovers = successful_failovers_.load();
  s.failover.failed_failovers = failed_failovers_.load();
  s.failover.avg_failover_time_ms = average(failover_time_sum_ms_.load(), failovers);
  s.failover.last_failover_time_ms = last_failover_ms_.load();
  {
    const std::shared_lock lock(failed_nodes_mutex_);
    s.failover.failed_nodes_count = failed_nodes_.size();
  }
  s.failover.modules_rescheduled = modules_rescheduled_.load();

  RaftFiguresSource source;
  {
    const std::lock_guard lock(raft_mutex_);
    source = raft_source_;
  }
  if (source) {
    // Called without the lock, as in membership(). One call supplies the whole group, so its
    // figures come from a single reading.
    const RaftFigures r = source();
    // Positional again. The latency sum and sample count collapse into one average: 90 ms over 4
    // samples is reported as 22.
    s.raft = {r.leader_elections,      r.current_term,   r.is_leader,
              r.log_entries_committed, r.log_entries_pending, r.log_size_bytes,
              average(r.commit_latency_sum_ms, r.commit_latency_samples), r.total_proposals, r.failed_proposals};
  }

  s.node.healthy_nodes = healthy_nodes_.load();
  s.node.unhealthy_nodes = unhealthy_nodes_.load();
  s.node.total_nodes = total_nodes_.load();
  // A known count of 0 also wins, since the test is whether the optional holds a value; the local
  // map is only the fallback.
  if (const auto placed = membership().nodes_with_modules) {
    s.node.nodes_with_modules = *placed;
  } else {
    const std::shared_lock lock(node_map_mutex_);
    s.node.nodes_with_modules = node_modules_.size();
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  s.secs_since_epoch = static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs.count()));
  // The part left after whole seconds, below one billion and so within 32 bits: 1.5 s after the
  // epoch gives 1 and 500000000. A clock set before the epoch gives 0 for both.
  s.nanos_since_epoch = static_cast<std::uint32_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count()));
  return s;
}

nlohmann::ordered_json MeshMetricsSnapshot::to_json() const {
  nlohmann::ordered_json j;
  // The library reads a braced list as an object only while every element is a pair starting with
  // a string; an entry of another shape would turn the group into an array.
  j["routing"] = {{"total_requests", routing.total_requests},
                  {"local_requests", routing.local_requests},
                  {"remote_requests", routing.remote_requests},
                  {"failed_requests", routing.failed_requests},
                  {"local_avg_latency_us", routing.local_avg_latency_us},
                  {"remote_avg_latency_us", routing.remote_avg_latency_us}};
  j["failover"] = {{"total_failovers", failover.total_failovers},
                   {"successful_failovers", failover.successful_failovers},
                   {"failed_failovers", failover.failed_failovers},
                   {"avg_failover_time_ms", failover.avg_failover_time_ms},
                   {"last_failover_time_ms", failover.last_failover_time_ms},
                   {"failed_nodes_count", failover.failed_nodes_count},
                   {"modules_rescheduled", failover.modules_rescheduled}};
  j["registry"] = {{"total_modules", registry.total_modules},
                   {"total_services", registry.total_services},
                   {"total_registrations", registry.total_registrations},
                   {"total_deregistrations", registry.total_deregistrations},
                   {"total_lookups", registry.total_lookups},
                   {"failed_operations", registry.failed_operations},
                   {"avg_operation_time_us", registry.avg_operation_time_us},
                   {"replication_lag_ms", registry.replication_lag_ms},
                   {"replication_errors", registry.replication_errors}};
  j["raft"] = {{"leader_elections", raft.leader_elections},
               {"current_term", raft.current_term},
               {"is_leader", raft.is_leader},
               {"log_entries_committed", raft.log_entries_committed},
               {"log_entries_pending", raft.log_entries_pending},
               {"log_size_bytes", raft.log_size_bytes},
               {"avg_commit_latency_ms", raft.avg_commit_latency_ms},
               {"total_proposals", raft.total_proposals},
               {"failed_proposals", raft.failed_proposals}};
  j["node"] = {{"healthy_nodes", node.healthy_nodes},
               {"unhealthy_nodes", node.unhealthy_nodes},
               {"total_nodes", node.total_nodes},
               {"nodes_with_modules", node.nodes_with_modules}};
  j["timestamp"] = {{"secs_since_epoch", secs_since_epoch}, {"nanos_since_epoch", nanos_since_epoch}};
  return j;
}

void MeshMetrics::set_node_counts(std::uint64_t healthy, std::uint64_t unhealthy, std::uint64_t total) {
  // Three separate stores, so a concurrent snapshot can pair the new healthy count with the old
  // total.
  set_healthy_nodes(healthy);
  set_unhealthy_nodes(unhealthy);
  set_total_nodes(total);
}

// Converting to the plain json type gives up the insertion order kept by to_json(); its keys come
// out sorted, with "failover" first.
nlohmann::json MeshMetrics::snapshot_json() const { return nlohmann::json(snapshot().to_json()); }

}  // namespace kyr::core::mesh_routing
