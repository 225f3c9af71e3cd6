#include "core/mesh_routing/health_checker.hpp"

namespace kyr::core::mesh_routing {

void HealthChecker::apply(NodeHealth& record, NodeHealthStatus status, Clock::TimePoint now) {
  record.status = status;
  switch (status) {
    case NodeHealthStatus::Healthy:
      record.consecutive_failures = 0;
      record.last_healthy = now;
      break;
    case NodeHealthStatus::Unhealthy:
      record.consecutive_successes = 0;
      record.last_unhealthy = now;
      break;
    case NodeHealthStatus::Unknown:
      record.consecutive_failures = 0;
      record.consecutive_successes = 0;
      break;
  }
}

boost::asio::awaitable<void> HealthChecker::set_node_status(std::string node_id, NodeHealthStatus status) {
  const auto now = clock_->now();
  auto table = co_await node_health_.write();
  apply((*table)[std::move(node_id)], status, now);
}

boost::asio::awaitable<void> HealthChecker::set_status_if_unknown(std::string node_id, NodeHealthStatus status) {
  const auto now = clock_->now();
  auto table = co_await node_health_.write();
  auto [it, created] = table->try_emplace(std::move(node_id));
  if (created) apply(it->second, status, now);
}

boost::asio::awaitable<void> HealthChecker::record_reply(std::string node_id) {
  const auto now = clock_->now();
  auto table = co_await node_health_.write();
  auto& record = (*table)[std::move(node_id)];
  apply(record, NodeHealthStatus::Healthy, now);
  ++record.consecutive_successes;
}

boost::asio::awaitable<void> HealthChecker::record_transport_failure(std::string node_id) {
  const auto now = clock_->now();
  auto table = co_await node_health_.write();
  auto& record = (*table)[std::move(node_id)];
  record.consecutive_successes = 0;
  // Past the threshold every failure restarts the wait before the node is offered again.
  if (++record.consecutive_failures >= kFailuresBeforeUnhealthy) apply(record, NodeHealthStatus::Unhealthy, now);
}

boost::asio::awaitable<std::vector<std::string>> HealthChecker::usable(const std::vector<std::string>& nodes) const {
  std::vector<std::string> kept;
  const auto now = clock_->now();
  auto table = co_await node_health_.read();
  for (const auto& node : nodes) {
    auto it = table->find(node);
    if (it == table->end() || it->second.status != NodeHealthStatus::Unhealthy) {
      kept.push_back(node);
    } else if (it->second.last_unhealthy && now - *it->second.last_unhealthy >= kUnhealthyRetryAfter) {
      kept.push_back(node);
    }
  }
  co_return kept;
}

boost::asio::awaitable<std::optional<NodeHealth>> HealthChecker::health_of(std::string node_id) const {
  auto table = co_await node_health_.read();
  auto it = table->find(node_id);
  if (it == table->end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<std::size_t> HealthChecker::size() const {
  auto table = co_await node_health_.read();
  co_return table->size();
}

}  // namespace kyr::core::mesh_routing
