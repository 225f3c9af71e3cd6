/*
 * Turns silence into failure reports with a periodic sweep. Each sweep aligns the records with the
 * cluster manager's table, checks every record against the timeout, then pings nodes that have
 * gone quiet, whose answers count for later sweeps. A declared failure is marked in the manager,
 * claimed in the ledger and sent to the channel, in that order; recovery undoes the mark and the
 * claim. Records and counters have separate mutexes, and calls into the manager are made with
 * neither held.
 */
#include "core/mesh_routing/node_health_monitor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "core/async/race.hpp"
#include "core/common/duration_format.hpp"
#include "core/log/log.hpp"

namespace kyr::core::mesh_routing {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::health_monitor";

// Cuts off fractions of a millisecond and turns a negative duration into 0, which would otherwise
// become a huge unsigned number.
std::uint64_t whole_ms(Clock::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

bool FailoverLedger::claim(const std::string& node_id) {
  const std::lock_guard lock(mutex_);
  // Test and insertion are one step under the lock, so of two producers reporting the same node
  // just one gets true.
  return claimed_.insert(node_id).second;
}

void FailoverLedger::release(const std::string& node_id) {
  const std::lock_guard lock(mutex_);
  claimed_.erase(node_id);
}

void FailoverLedger::retain(const std::set<std::string>& failed) {
  const std::lock_guard lock(mutex_);
  std::erase_if(claimed_, [&](const std::string& id) { return !failed.contains(id); });
}

bool FailoverLedger::holds(const std::string& node_id) const {
  const std::lock_guard lock(mutex_);
  return claimed_.contains(node_id);
}

NodeHealthMonitor::NodeHealthMonitor(HealthMonitorConfig config, std::shared_ptr<mesh::ClusterManager> cluster_manager,
                                     FailureSender failures, std::shared_ptr<FailoverLedger> ledger,
                                     std::shared_ptr<Clock> clock, NodeHealthHooks hooks)
    : config_(config),
      cluster_manager_(std::move(cluster_manager)),
      failures_(std::move(failures)),
      ledger_(std::move(ledger)),
      clock_(std::move(clock)),
      hooks_(std::move(hooks)) {}

void NodeHealthMonitor::track_cluster_nodes() {
  const auto now = clock_->now();
  if (hooks_.refresh_members) hooks_.refresh_members();
  follow_cluster_table(now);
  std::size_t tracked = 0;
  {
    const std::lock_guard lock(nodes_mutex_);
    tracked = nodes_.size();
  }
  KYR_LOG_INFO(kTarget, fmt::format("Initialized health tracking for {} nodes", tracked));
}

void NodeHealthMonitor::follow_cluster_table(Clock::TimePoint now) {
  const auto table = cluster_manager_->nodes_snapshot();  // not under our lock
  const std::lock_guard lock(nodes_mutex_);
  // A node that leaves the table loses its count and state; if it comes back it starts afresh.
  std::erase_if(nodes_, [&](const auto& entry) { return !table.contains(entry.first); });
  for (const auto& [id, info] : table) {
    // Known nodes keep their record, so `last_seen` and the failure count survive each sweep. A
    // new node counts as seen now and has a full timeout before its first miss.
    nodes_.try_emplace(id, MonitoredNode{.last_seen = now, .state = info.state});
  }
}

void NodeHealthMonitor::note_seen(const std::string& node_id) {
  const auto now = clock_->now();
  const std::lock_guard lock(nodes_mutex_);
  const auto found = nodes_.find(node_id);
  // The time was read before the lock was taken, so a slower thread may arrive with an older one;
  // the comparison keeps `last_seen` from moving back.
  if (found != nodes_.end() && found->second.last_seen < now) found->second.last_seen = now;
}

void NodeHealthMonitor::sweep(const boost::asio::any_io_executor& executor) {
  {
    const std::lock_guard lock(stats_mutex_);
    ++stats_.checks_performed;
  }
  if (hooks_.refresh_members) hooks_.refresh_members();
  follow_cluster_table(clock_->now());
  // The ids are copied because `check_node` takes `nodes_mutex_` itself and may change the records
  // between two checks.
  std::vector<std::string> ids;
  {
    const std::lock_guard lock(nodes_mutex_);
    ids.reserve(nodes_.size());
    for (const auto& entry : nodes_) ids.push_back(entry.first);
  }
  for (const auto& id : ids) check_node(id, executor);
  ping_quiet_nodes(executor);
}

void NodeHealthMonitor::ping_quiet_nodes(const boost::asio::any_io_executor& executor) {
  if (!hooks_.ping) return;
  std::vector<std::string> quiet;
  {
    const auto now = clock_->now();
    const std::lock_guard lock(nodes_mutex_);
    // Quiet means silent for more than half the timeout: with 5000 ms, from just over 2500 ms. The
    // insertion into `pinging_` stands last in the condition, so a node that is not yet quiet is
    // never entered there.
    for (const auto& [id, node] : nodes_) {
      // Asked before it can miss a check; one ping in flight per node.
      if (now > node.last_seen && (now - node.last_seen) * 2 > config_.failure_timeout && pinging_.insert(id).second) {
        quiet.push_back(id);
      }
    }
  }
  // Started after the lock is released, as each coroutine takes the same mutex when it finishes.
  for (auto& node_id : quiet) {
    boost::asio::co_spawn(
        executor,
        [self = shared_from_this(), node_id = std::move(node_id)]() -> boost::asio::awaitable<void> {
          bool answered = false;
          // An exception counts as no answer. Catching it lets the code below still erase the id
          // from `pinging_`; an id left there would keep the node from being pinged again.
          try {
            answered = co_await self->hooks_.ping(node_id);
          } catch (const std::exception& e) {
            KYR_LOG_DEBUG(kTarget, fmt::format("Ping of node {} failed: {}", node_id, e.what()));
          }
          if (answered) self->note_seen(node_id);
          // Locked after `note_seen`, which takes this non-recursive mutex itself.
          const std::lock_guard lock(self->nodes_mutex_);
          self->pinging_.erase(node_id);
        },
        boost::asio::detached);
  }
}

void NodeHealthMonitor::check_node(const std::string& node_id, const boost::asio::any_io_executor& executor) {
  std::unique_lock lock(nodes_mutex_);
  const auto found = nodes_.find(node_id);
  if (found == nodes_.end()) return;
  auto& node = found->second;
  const auto now = clock_->now();
  // A sign of life may be stamped later than `now`; that counts as no silence instead of a
  // negative one.
  const Clock::Duration elapsed = now > node.last_seen ? now - node.last_seen : Clock::Duration::zero();

  // Each sweep past the timeout adds one miss. With the default settings and a node last seen at
  // 0, sweeps at 2000 and 4000 ms pass, those at 6000, 8000 and 10000 ms count 1, 2 and 3, and the
  // last one declares the failure.
  if (elapsed > config_.failure_timeout) {
    ++node.failure_count;
    KYR_LOG_DEBUG(kTarget, fmt::format("Node {} hasn't been seen for {}, failure count: {}", node_id,
                                       format_duration_short(elapsed), node.failure_count));
    // The count goes on rising while the node stays silent, so the state test is what prevents a
    // second declaration.
    if (node.failure_count < config_.failure_threshold || node.state == mesh::kNodeFailed) return;
    // Only the leader declares: two nodes must not start two failovers of one failure.
    if (hooks_.is_leader && !hooks_.is_leader()) return;
    KYR_LOG_WARN(kTarget, fmt::format("Node {} detected as FAILED after {} consecutive failures", node_id,
                                      node.failure_count));
    // Set before unlocking, so that a concurrent check already sees the node as failed.
    node.state = mesh::kNodeFailed;
    // `declare_failed` calls the manager and later locks `nodes_mutex_` again.
    lock.unlock();
    declare_failed(node_id, now, elapsed);
    return;
  }

  if (node.failure_count == 0) return;
  KYR_LOG_DEBUG(kTarget, fmt::format("Node {} is responsive, resetting failure count", node_id));
  node.failure_count = 0;
  if (node.state != mesh::kNodeFailed) return;
  KYR_LOG_INFO(kTarget, fmt::format("Node {} has recovered", node_id));
  // Without this reset the node's next failure would stop at the flag in `declare_failed`.
  node.failover_triggered = false;
  node.state = mesh::kNodeActive;
  lock.unlock();
  (void)cluster_manager_->mark_node_active(node_id);
  // Ends the claim of the past failure; if it stayed, the next one would be taken as already
  // pending.
  ledger_->release(node_id);
  if (hooks_.recovered) {
    boost::asio::co_spawn(
        executor,
        [self = shared_from_this(), node_id]() -> boost::asio::awaitable<void> {
          try {
            co_await self->hooks_.recovered(node_id);
          } catch (const std::exception& e) {
            KYR_LOG_ERROR(kTarget, fmt::format("Failed to report recovery of node {}: {}", node_id, e.what()));
          }
        },
        boost::asio::detached);
  }
}

void NodeHealthMonitor::declare_failed(const std::string& node_id, Clock::TimePoint now, Clock::Duration elapsed) {
  const std::uint64_t detection = whole_ms(elapsed);
  {
    const std::lock_guard lock(stats_mutex_);
    // The count before this failure weights the old average: 10000 ms from one failure and then
    // 12000 ms give (10000 * 1 + 12000) / 2 = 11000.
    const std::uint64_t previous = stats_.failures_detected++;
    // A minimum of 0 stands for no measurement yet.
    if (stats_.min_detection_ms == 0 || stats_.min_detection_ms > detection) stats_.min_detection_ms = detection;
    if (detection > stats_.max_detection_ms) stats_.max_detection_ms = detection;
    stats_.avg_detection_ms =
        previous == 0 ? detection : (stats_.avg_detection_ms * previous + detection) / (previous + 1);
  }
  // An error here is logged and the failover still goes ahead.
  if (auto marked = cluster_manager_->mark_node_failed(node_id); !marked) {
    KYR_LOG_ERROR(kTarget, fmt::format("Failed to mark node {} as failed: {}", node_id, marked.error().to_string()));
  }

  const std::lock_guard lock(nodes_mutex_);
  // Looked up afresh, because the lock was free in the meantime and the record may have been
  // removed.
  const auto found = nodes_.find(node_id);
  if (found == nodes_.end() || found->second.failover_triggered) return;
  found->second.failover_triggered = true;
  found->second.last_failover_attempt = now;
  KYR_LOG_INFO(kTarget, fmt::format("Triggering failover for node {}", node_id));
  // Claimed before sending, so that another producer cannot queue the same failure in between.
  if (!ledger_->claim(node_id)) {
    // The reporting loop already put it into the channel.
    KYR_LOG_DEBUG(kTarget, "Failover already pending", {{"node", node_id}});
    return;
  }
  auto sent = failures_.try_send(node_id);
  if (sent) {
    KYR_LOG_DEBUG(kTarget, "Failure notification sent", {{"node", node_id}});
    return;
  }
  // Nothing entered the channel, so the claim is given back and another report can take it.
  ledger_->release(node_id);
  if (sent.error().kind == SendError<std::string>::Kind::Closed) {
    KYR_LOG_ERROR(kTarget, "Failover channel closed - health monitor shutting down", {{"node", node_id}});
    return;
  }
  std::uint64_t full = 0;
  {
    // Nested inside `nodes_mutex_`; code that holds `stats_mutex_` must not ask for
    // `nodes_mutex_`, or the two could deadlock.
    const std::lock_guard stats_lock(stats_mutex_);
    full = ++stats_.queue_full_count;
  }
  KYR_LOG_ERROR(kTarget, "Failover queue full - system overloaded, dropping notification",
                {{"node", node_id}, {"queue_full_count", std::to_string(full)}});
}

void NodeHealthMonitor::start(const boost::asio::any_io_executor& executor, CancellationToken token) {
  // The captured `self` keeps the monitor alive while the loop runs, so the monitor must be owned
  // by a `shared_ptr` before this call.
  boost::asio::co_spawn(executor, [self = shared_from_this(), token = std::move(token)]() mutable {
    return self->run(std::move(token));
  }, boost::asio::detached);
  KYR_LOG_INFO(kTarget, fmt::format("NodeHealthMonitor started with {} second failure timeout",
                                    std::chrono::duration_cast<std::chrono::seconds>(config_.failure_timeout).count()));
}

boost::asio::awaitable<void> NodeHealthMonitor::run(CancellationToken token) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // At least 1 ms, so that an interval of zero does not become a loop without pause.
  const auto period = std::max<Clock::Duration>(config_.check_interval, std::chrono::milliseconds(1));
  auto next = clock_->now();
  while (!token.is_cancelled()) {
    try {
      // An exception costs the rest of this sweep, not the loop.
      sweep(executor);
    } catch (const std::exception& e) {
      KYR_LOG_ERROR(kTarget, fmt::format("Health sweep failed: {}", e.what()));
    }
    // Counted from the planned time, not from the end of the sweep, so the sweep's own duration
    // does not add up: one planned for 2000 ms that takes 300 ms is still followed by one at 4000
    // ms.
    next += period;
    auto woke = co_await race(clock_->sleep_until(next), token.cancelled());
    // Index 1 is the cancellation, which ends the wait without sitting out the period.
    if (woke.index() == 1) break;
  }
}

void NodeHealthMonitor::note_reschedule_completed() {
  const std::lock_guard lock(stats_mutex_);
  ++stats_.reschedules_completed;
}

void NodeHealthMonitor::note_reschedule_failure() {
  const std::lock_guard lock(stats_mutex_);
  ++stats_.reschedule_failures;
}

std::map<std::string, MonitoredNode> NodeHealthMonitor::records() const {
  const std::lock_guard lock(nodes_mutex_);
  return nodes_;
}

HealthMonitorStats NodeHealthMonitor::stats() const {
  const std::lock_guard lock(stats_mutex_);
  return stats_;
}

}  // namespace kyr::core::mesh_routing
