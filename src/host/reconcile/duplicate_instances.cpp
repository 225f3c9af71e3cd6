#include "host/reconcile/duplicate_instances.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "core/log/log.hpp"
#include "host/deploy/node_instances.hpp"
#include "host/host_runtime.hpp"
#include "host/reconcile/reconcile_cycle.hpp"

namespace kyr::host {

boost::asio::awaitable<std::vector<core::ModuleId>> remove_duplicate_instances(std::shared_ptr<HostRuntime> host,
                                                                               std::vector<core::ModuleId> placed) {
  std::vector<core::ModuleId> removed;
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  for (const auto& id : placed) ++counts[{id.name, id.version}];
  const auto scope = instance_scope(*host);
  for (const auto& [key, count] : counts) {
    if (count < 2) continue;
    auto instances = co_await registered_instances(scope, key.first, key.second);
    std::vector<const RegisteredInstance*> here;
    for (const auto& instance : instances) {
      if (instance.placed_here) here.push_back(&instance);
    }
    const auto* kept = instance_to_keep(here, scope.node_id);
    if (kept == nullptr) continue;
    for (const auto* instance : here) {
      if (instance == kept) continue;
      KYR_LOG_WARN(kReconcileCycleTarget,
                   fmt::format("Duplicate instance of {}@{} on this node: keeping {}, removing {}", key.first,
                               key.second, kept->id.instance, instance->id.instance),
                   {{"kept", kept->id.to_string()}, {"removed", instance->id.to_string()}, {"node", scope.node_id}});
      if (auto provider = holding_runtime(scope, instance->id)) {
        if (auto stopped = co_await provider->unload_module(instance->id); !stopped) {
          KYR_LOG_WARN(kReconcileCycleTarget, "Failed to stop duplicate instance",
                       {{"module", instance->id.to_string()}, {"error", stopped.error().to_string()}});
        }
      }
      if (auto gone = co_await scope.registry->unregister_module(instance->id); !gone) {
        KYR_LOG_WARN(kReconcileCycleTarget, "Failed to unregister duplicate instance",
                     {{"module", instance->id.to_string()}, {"error", gone.error().to_string()}});
        continue;
      }
      removed.push_back(instance->id);
    }
  }
  co_return removed;
}

}  // namespace kyr::host
