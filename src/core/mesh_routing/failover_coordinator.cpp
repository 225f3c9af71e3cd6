#include "core/mesh_routing/failover_coordinator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/mesh/registry/rendezvous.hpp"
#include "core/registry/distributed_registry.hpp"

namespace kyr::core::mesh_routing {

namespace {
constexpr std::string_view kFailoverTarget = "kyr_core::mesh::runtime_mesh";
constexpr std::string_view kRegistryTarget = "kyr_core::mesh::distributed_registry";
constexpr std::string_view kHealthTarget = "kyr_core::mesh::runtime_mesh";

std::string configuration_text(std::string_view message) { return fmt::format("Configuration error: {}", message); }

class DistributedFailoverRegistry final : public FailoverRegistry {
 public:
  explicit DistributedFailoverRegistry(std::shared_ptr<registry::DistributedRegistry> registry)
      : registry_(std::move(registry)) {}

  boost::asio::awaitable<ResultOf<void, std::string>> submit(KyrCommand command) override {
    auto submitted = co_await registry_->submit_command(std::move(command));
    if (!submitted) co_return fail(submitted.error().to_string());
    if (const auto* refused = std::get_if<mesh::CommandResponse::Error>(&submitted->value)) {
      co_return fail(refused->text);
    }
    co_return ResultOf<void, std::string>{};
  }

  [[nodiscard]] std::vector<std::pair<ModuleId, std::uint32_t>> modules_placed_on(
      const std::string& node_id) const override {
    return registry_->modules_placed_on(node_id);
  }

  [[nodiscard]] std::vector<std::string> placement_nodes(const ModuleId& module_id) const override {
    std::vector<std::string> nodes;
    const auto placements = registry_->state().placements.get(module_id);
    if (!placements) return nodes;
    for (const auto& p : *placements) nodes.push_back(p.node_id);
    return nodes;
  }

  [[nodiscard]] std::vector<std::string> active_nodes() const override { return registry_->state().active_nodes.keys(); }

  [[nodiscard]] bool movable(const ModuleId& module_id) const override {
    const auto metadata = registry_->state().modules.get(module_id);
    return metadata && metadata->bundle_checksum.has_value();
  }

 private:
  std::shared_ptr<registry::DistributedRegistry> registry_;
};

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::nanoseconds elapsed_since(const Clock& clock, Clock::TimePoint start) {
  const auto now = clock.now();
  return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds(0);
}
}  // namespace

std::shared_ptr<FailoverRegistry> failover_registry(std::shared_ptr<registry::DistributedRegistry> registry) {
  return std::make_shared<DistributedFailoverRegistry>(std::move(registry));
}

boost::asio::awaitable<ResultOf<void, std::string>> handle_node_failure(std::shared_ptr<FailoverRegistry> registry,
                                                                         std::string node_id, std::string reason) {
  KYR_LOG_WARN(kRegistryTarget, "Handling node failure", {{"node_id", node_id}, {"reason", reason}});
  const auto active = registry->active_nodes();
  // A node the registry no longer lists active was already marked: one mark per failure.
  if (std::ranges::find(active, node_id) != active.end()) {
    // Built before the await: a temporary inside a co_await expression is not safe here.
    KyrCommand mark{commands::MarkNodeFailed{node_id, reason, unix_seconds()}};
    auto marked = co_await registry->submit(std::move(mark));
    if (!marked) {
      KYR_LOG_ERROR(kRegistryTarget, "Failed to submit MarkNodeFailed command", {{"error", marked.error()}});
      co_return fail(configuration_text(marked.error()));
    }
  } else {
    KYR_LOG_DEBUG(kRegistryTarget, fmt::format("Node {} is not active in the registry, not marking it again", node_id));
  }

  const auto affected = registry->modules_placed_on(node_id);
  if (affected.empty()) {
    KYR_LOG_INFO(kRegistryTarget, fmt::format("No modules affected by node {} failure", node_id));
    co_return ResultOf<void, std::string>{};
  }
  KYR_LOG_INFO(kRegistryTarget, fmt::format("Found {} modules affected by node {} failure", affected.size(), node_id));

  std::vector<std::string> candidates;
  for (const auto& id : active) {
    if (id != node_id) candidates.push_back(id);
  }
  if (candidates.empty()) {
    KYR_LOG_ERROR(kRegistryTarget, "No healthy nodes available for re-placement!");
    co_return fail(configuration_text("No healthy nodes available for module re-placement"));
  }

  for (const auto& [module_id, factor] : affected) {
    // Moved, it would answer nowhere: no other node could start it.
    if (!registry->movable(module_id)) {
      KYR_LOG_INFO(kRegistryTarget, fmt::format("Module {} has no bundle another node could start; it stays on {}",
                                                module_id.to_string(), node_id));
      continue;
    }
    std::vector<std::string> current;
    for (auto& n : registry->placement_nodes(module_id)) {
      if (n != node_id) current.push_back(std::move(n));
    }
    if (current.size() >= factor) {
      KYR_LOG_DEBUG(kRegistryTarget, fmt::format("Module {} already has {} placements (replication_factor={}), skipping",
                                                 module_id.to_string(), current.size(), factor));
      continue;
    }
    std::vector<std::string> available;
    for (const auto& c : candidates) {
      if (std::ranges::find(current, c) == current.end()) available.push_back(c);
    }
    if (available.empty()) {
      KYR_LOG_WARN(kRegistryTarget,
                   fmt::format("No available nodes for re-placing module {} (all healthy nodes already have placement)",
                               module_id.to_string()));
      continue;
    }
    const auto chosen = mesh::registry::rendezvous_select_nodes(module_id, 1, available);
    const std::string& new_node = chosen.front();
    // One new placement per module per failover; a later failover adds the next.
    KyrCommand replace{commands::ReplaceModulePlacement{module_id, node_id, new_node, candidates}};
    auto replaced = co_await registry->submit(std::move(replace));
    if (replaced) {
      KYR_LOG_INFO(kRegistryTarget,
                   fmt::format("Module {} re-placed: {} -> {}", module_id.to_string(), node_id, new_node));
    } else {
      KYR_LOG_ERROR(kRegistryTarget, "Failed to submit ReplaceModulePlacement command",
                    {{"error", replaced.error()}, {"module_id", module_id.to_string()}});
    }
  }
  co_return ResultOf<void, std::string>{};
}

boost::asio::awaitable<mesh::MeshResult<void>> run_failover(FailoverContext context, std::string node_id) {
  KYR_LOG_WARN(kFailoverTarget, fmt::format("Node failure detected: {}, triggering automatic failover", node_id));
  KYR_LOG_INFO(kFailoverTarget, fmt::format("FAILOVER: Node {} detected as dead, starting module rescheduling", node_id));
  const auto start = context.clock->now();

  mesh::MeshResult<void> outcome;
  try {
    if (context.registry) {
      KYR_LOG_INFO(kFailoverTarget, fmt::format("Using Raft-based re-placement for node {} failure", node_id));
      auto handled = co_await handle_node_failure(context.registry, node_id, std::string(kFailureReason));
      if (!handled) outcome = std::unexpected(mesh::MeshError::configuration(handled.error()));
    } else if (context.reschedule) {
      outcome = co_await context.reschedule(node_id);
    } else {
      outcome = std::unexpected(mesh::MeshError::configuration("No healthy nodes available for rescheduling"));
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(mesh::MeshError::configuration(e.what()));
  }

  const auto elapsed = elapsed_since(*context.clock, start);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto ms = static_cast<std::uint64_t>(whole.count()) * 1000 +
                  static_cast<std::uint64_t>((elapsed - whole).count()) / 1000000;
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;

  if (outcome) {
    KYR_LOG_INFO(kFailoverTarget, fmt::format("Failover completed successfully for node {} in {:.2f}s", node_id, seconds));
    KYR_LOG_INFO(kFailoverTarget,
                 fmt::format("FAILOVER: Successfully rescheduled modules from node {} in {:.2f}s", node_id, seconds));
    const std::size_t left = context.instances_on ? context.instances_on(node_id) : 0;
    if (context.metrics) context.metrics->record_failover(node_id, ms, left, true);
    if (whole.count() > 10) {
      KYR_LOG_WARN(kFailoverTarget, fmt::format("Failover took longer than target (10s): {:.2f}s", seconds));
    }
  } else {
    const auto text = outcome.error().to_string();
    KYR_LOG_ERROR(kFailoverTarget, fmt::format("Failover failed for node {}: {}", node_id, text));
    KYR_LOG_ERROR(kFailoverTarget, fmt::format("FAILOVER ERROR: Failed to reschedule from node {}: {}", node_id, text));
    if (context.metrics) context.metrics->record_failover(node_id, ms, 0, false);
    if (context.ledger) context.ledger->release(node_id);
  }
  co_return outcome;
}

boost::asio::awaitable<void> run_failover_coordinator(CancellationToken token, FailureReceiver failures,
                                                      FailoverContext context) {
  KYR_LOG_INFO(kFailoverTarget, "FailoverCoordinator started, monitoring for node failures");
  bool open = true;
  while (!token.is_cancelled()) {
    if (!open) {
      co_await token.cancelled();
      break;
    }
    auto got = co_await race(failures.recv(), token.cancelled());
    if (got.index() == 1) break;
    auto& received = std::get<0>(got);
    if (!received) {
      open = false;
      continue;
    }
    (void)co_await run_failover(context, *received);
  }
  KYR_LOG_INFO(kFailoverTarget, "FailoverCoordinator shutting down");
  failures.close();
  KYR_LOG_INFO(kFailoverTarget, "FailoverCoordinator stopped");
}

void report_failed_nodes(mesh::ClusterManager& cluster_manager, const FailureSender& failures, FailoverLedger& ledger) {
  std::set<std::string> failed;
  for (const auto& [id, info] : cluster_manager.nodes_snapshot()) {
    if (info.state == mesh::kNodeFailed) failed.insert(id);
  }
  ledger.retain(failed);
  for (const auto& id : failed) {
    KYR_LOG_DEBUG(kHealthTarget, fmt::format("Detected failed node: {}", id));
    // Reported once per failure: the claim holds until the node leaves the failed state
    // or its failover did not succeed.
    if (!ledger.claim(id)) continue;
    auto sent = failures.try_send(id);
    if (sent) {
      KYR_LOG_DEBUG(kHealthTarget, fmt::format("Node failure notification sent for {}", id));
      continue;
    }
    ledger.release(id);
    if (sent.error().kind == SendError<std::string>::Kind::Full) {
      KYR_LOG_ERROR(kHealthTarget,
                    fmt::format("Failover queue full - system overloaded, dropping notification for node {}", id));
    } else {
      KYR_LOG_ERROR(kHealthTarget, fmt::format("Failover channel closed - health monitor shutting down for node {}", id));
    }
  }
}

boost::asio::awaitable<void> run_node_health_monitoring(CancellationToken token,
                                                        std::shared_ptr<mesh::ClusterManager> cluster_manager,
                                                        FailureSender failures, std::shared_ptr<FailoverLedger> ledger,
                                                        std::shared_ptr<Clock> clock, std::chrono::milliseconds period) {
  KYR_LOG_INFO(kHealthTarget, fmt::format("Node health monitoring started, checking every {} seconds",
                                          std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  auto next = clock->now();
  while (!token.is_cancelled()) {
    report_failed_nodes(*cluster_manager, failures, *ledger);
    next += std::max<Clock::Duration>(period, std::chrono::milliseconds(1));
    auto woke = co_await race(clock->sleep_until(next), token.cancelled());
    if (woke.index() == 1) break;
  }
  KYR_LOG_INFO(kHealthTarget, "Health monitoring shutting down");
  KYR_LOG_INFO(kHealthTarget, "Health monitoring stopped");
}

}  // namespace kyr::core::mesh_routing
