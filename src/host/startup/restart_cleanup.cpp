/*
 * Clears what an earlier run of a mesh node left in the registry and on disk. Both coroutines do
 * nothing without a registry and a mesh cluster, and both start from the registry's module list;
 * when that list cannot be read they end without removing anything. One drops the event
 * subscriptions recorded for this node, the other gives a blocking-pool job the directory names to
 * keep.
 */
#include "host/startup/restart_cleanup.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/log/log.hpp"
#include "core/services/sqlite_local_store.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kTarget = "kyr_host";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> forget_node_subscriptions(std::shared_ptr<HostRuntime> host) {
  if (!host->registry || !host->mesh_cluster) co_return;
  auto modules = co_await host->registry->list_modules();
  if (!modules) co_return;
  const auto& node = host->config().node_id;
  std::size_t removed = 0;
  for (const auto& id : *modules) {
    auto subscriptions = co_await host->registry->list_module_subscriptions(id);
    // A module whose list cannot be read is passed over, so the others are still cleared.
    if (!subscriptions) continue;
    for (const auto& subscription : *subscriptions) {
      // The registry also holds subscriptions of other nodes, which must stay.
      if (subscription.node_id != node) continue;
      const core::Uuid sub_id(subscription.id);
      if (auto gone = co_await host->registry->unregister_event_subscription(sub_id); !gone) {
        KYR_LOG_WARN(kTarget, fmt::format("Failed to remove subscription {} of {}: {}", sub_id.to_string(),
                                          id.to_string(), gone.error().to_string()));
        continue;
      }
      ++removed;
    }
  }
  if (removed > 0) {
    KYR_LOG_INFO(kTarget, fmt::format("Removed {} event subscription(s) held by this node's modules before the restart",
                                      removed));
  }
}

boost::asio::awaitable<void> collect_unregistered_local_stores(std::shared_ptr<HostRuntime> host,
                                                               std::filesystem::path local_dir) {
  if (!host->registry || !host->mesh_cluster || host->blocking_pool == nullptr) co_return;
  auto modules = co_await host->registry->list_modules();
  if (!modules) co_return;  // nothing is removed on a guess
  std::set<std::string> kept;
  // Name and version both go into the directory name, so an old version's store can go while a
  // newer one of the same module stays.
  for (const auto& id : *modules) kept.insert(core::services::local_store_dir_name(id.name, id.version));
  // The job owns copies of both values, because it runs on a pool thread.
  auto job = [local_dir, kept] { return core::services::collect_local_stores(local_dir, kept); };
  auto removed = co_await core::run_blocking(*host->blocking_pool, std::move(job));
  if (!removed || removed->empty()) co_return;
  KYR_LOG_INFO(kTarget, fmt::format("Removed the local stores of {} module version(s) no longer registered: {}",
                                    removed->size(), joined(*removed)));
}

}  // namespace kyr::host
