#include "core/mesh_routing/node_health_monitor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/log/log.hpp"

namespace kyr::core::mesh_routing {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::health_monitor";
}  // namespace

NodeHealthMonitor::NodeHealthMonitor(NodeHealthMonitorSettings settings,
                                     std::shared_ptr<mesh::ClusterManager> cluster_manager, FailureSender failures)
    : settings_(settings), cluster_manager_(std::move(cluster_manager)), failures_(std::move(failures)) {}

void NodeHealthMonitor::start(const boost::asio::any_io_executor& executor, CancellationToken token) {
  const auto now = std::chrono::steady_clock::now();
  const auto snapshot = cluster_manager_->nodes_snapshot();
  std::size_t tracked = 0;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, info] : snapshot) table_[id] = NodeHealthEntry{.last_seen = now, .state = info.state};
    tracked = table_.size();
  }
  KYR_LOG_INFO(kTarget, fmt::format("Initialized health tracking for {} nodes", tracked));
  boost::asio::co_spawn(executor, run(std::move(token)), boost::asio::detached);
  KYR_LOG_INFO(kTarget, fmt::format("NodeHealthMonitor started with {} second failure timeout",
                                    std::chrono::duration_cast<std::chrono::seconds>(settings_.failure_timeout).count()));
}

void NodeHealthMonitor::record_seen(const std::string& node_id, std::uint32_t state,
                                    std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto& entry = table_[node_id];
  entry = NodeHealthEntry{.last_seen = now, .state = state};
}

bool NodeHealthMonitor::check(std::chrono::steady_clock::time_point now) {
  std::vector<NodeFailureNotification> due;
  {
    const std::lock_guard lock(mutex_);
    ++stats_.checks;
    for (auto& [id, entry] : table_) {
      if (now - entry.last_seen <= settings_.failure_timeout) continue;
      ++entry.missed_checks;
      if (entry.missed_checks < settings_.missed_checks_threshold) continue;
      if (!entry.reported) {
        entry.reported = true;
        entry.failed_at = now;
        entry.next_resend = now + settings_.first_resend_delay;
        due.push_back({id, entry.missed_checks, 1});
      } else if (entry.resends < settings_.max_resends && now >= entry.next_resend) {
        ++entry.resends;
        // The delay doubles with each re-send, up to its cap.
        auto delay = settings_.first_resend_delay;
        for (std::uint32_t i = 0; i < entry.resends && delay < settings_.max_resend_delay; ++i) delay *= 2;
        entry.next_resend = now + std::min(delay, settings_.max_resend_delay);
        due.push_back({id, entry.missed_checks, entry.resends + 1});
      }
    }
  }
  for (auto& notification : due) {
    const std::string id = notification.node_id;
    auto sent = failures_.try_send(std::move(notification));
    const std::lock_guard lock(mutex_);
    if (sent) {
      ++stats_.notifications_sent;
      KYR_LOG_WARN(kTarget, fmt::format("Node {} missed {} health checks, reported as failed", id,
                                        settings_.missed_checks_threshold));
      continue;
    }
    ++stats_.notifications_dropped;
    if (sent.error().kind == SendError<NodeFailureNotification>::Kind::Closed) {
      KYR_LOG_WARN(kTarget, "Failover channel closed - health monitor shutting down");
      return false;
    }
    KYR_LOG_ERROR(kTarget, "Failover queue full - system overloaded, dropping notification");
  }
  return true;
}

boost::asio::awaitable<void> NodeHealthMonitor::run(CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!token.is_cancelled()) {
    timer.expires_after(settings_.health_check_interval);
    auto woke = co_await (timer.async_wait(boost::asio::use_awaitable) || token.cancelled());
    if (woke.index() == 1) break;
    if (!check(std::chrono::steady_clock::now())) break;
  }
}

std::map<std::string, NodeHealthEntry> NodeHealthMonitor::health_table() const {
  const std::lock_guard lock(mutex_);
  return table_;
}

NodeHealthStats NodeHealthMonitor::stats() const {
  const std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace kyr::core::mesh_routing
