#include "core/mesh_routing/failover_coordinator.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <string_view>

#include "core/log/log.hpp"

namespace kyr::core::mesh_routing {

namespace {
constexpr std::string_view kFailoverTarget = "kyr_core::mesh::failover";
constexpr std::string_view kHealthTarget = "kyr_core::mesh::health_monitor";
}  // namespace

boost::asio::awaitable<void> FailoverCoordinator::run(CancellationToken token, FailureReceiver failures,
                                                      std::shared_ptr<mesh::ClusterManager> cluster_manager) {
  using namespace boost::asio::experimental::awaitable_operators;
  KYR_LOG_INFO(kFailoverTarget, "Failover coordinator started");
  while (!token.is_cancelled()) {
    auto got = co_await (failures.recv() || token.cancelled());
    if (got.index() == 1) break;
    auto& received = std::get<0>(got);
    if (!received) break;  // every sender is gone
    const auto& failure = *received;
    KYR_LOG_WARN(kFailoverTarget, fmt::format("Node {} failed: {} missed health checks (report {})", failure.node_id,
                                              failure.missed_checks, failure.attempt));
    if (cluster_manager->nodes_snapshot().contains(failure.node_id)) {
      (void)cluster_manager->mark_node_failed(failure.node_id);
    }
  }
  KYR_LOG_INFO(kFailoverTarget, "Failover coordinator stopped");
}

boost::asio::awaitable<void> run_node_health_monitoring(CancellationToken token,
                                                        std::shared_ptr<mesh::ClusterManager> cluster_manager,
                                                        std::shared_ptr<NodeHealthMonitor> monitor,
                                                        std::chrono::milliseconds period) {
  using namespace boost::asio::experimental::awaitable_operators;
  KYR_LOG_DEBUG(kHealthTarget, "Node health loop started");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!token.is_cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& node : cluster_manager->all_nodes()) {
      if (node->state() == mesh::MeshNodeState::Started) {
        monitor->record_seen(node->id(), static_cast<std::uint32_t>(node->state()), now);
      }
    }
    timer.expires_after(period);
    auto woke = co_await (timer.async_wait(boost::asio::use_awaitable) || token.cancelled());
    if (woke.index() == 1) break;
  }
}

}  // namespace kyr::core::mesh_routing
