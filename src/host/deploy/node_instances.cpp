#include "host/deploy/node_instances.hpp"

#include <algorithm>
#include <unordered_set>

#include "host/host_runtime.hpp"

namespace kyr::host {

void mark_deployment(core::registry::ModuleMetadata& metadata, std::string_view deployed_by,
                     std::string_view node_id) {
  metadata.ext[std::string(kDeployedByExt)] = std::vector<std::uint8_t>(deployed_by.begin(), deployed_by.end());
  metadata.ext[std::string(kDeployedOnExt)] = std::vector<std::uint8_t>(node_id.begin(), node_id.end());
}

std::optional<std::string> ext_text(const core::registry::ModuleMetadata& metadata, std::string_view key) {
  auto it = metadata.ext.find(std::string(key));
  if (it == metadata.ext.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

InstanceScope instance_scope(const HostRuntime& host) {
  return {host.registry, host.config().node_id, {host.native_runtime, host.process_provider, host.wasm_provider}};
}

std::shared_ptr<core::runtime::RuntimeProvider> holding_runtime(const InstanceScope& scope, const core::ModuleId& id) {
  for (const auto& provider : scope.runtimes) {
    if (provider && provider->has_module(id)) return provider;
  }
  return nullptr;
}

boost::asio::awaitable<std::vector<RegisteredInstance>> registered_instances(InstanceScope scope, std::string name,
                                                                           std::string version) {
  std::vector<RegisteredInstance> out;
  if (!scope.registry) co_return out;
  auto all = co_await scope.registry->list_modules();
  if (!all) co_return out;
  auto placed = co_await scope.registry->list_all_modules(scope.node_id);
  std::unordered_set<core::ModuleId> here;
  if (placed) {
    here.insert(placed->begin(), placed->end());
    std::unordered_set<core::ModuleId> listed(all->begin(), all->end());
    for (const auto& id : *placed) {
      if (!listed.contains(id)) all->push_back(id);
    }
  }
  for (auto& id : *all) {
    if (!name.empty() && (id.name != name || id.version != version)) continue;
    RegisteredInstance instance;
    instance.placed_here = here.contains(id);
    instance.loaded_here = holding_runtime(scope, id) != nullptr;
    if (auto metadata = co_await scope.registry->get_module(id); metadata && *metadata) {
      instance.deployed_by = ext_text(**metadata, kDeployedByExt);
      instance.deployed_on = ext_text(**metadata, kDeployedOnExt);
    }
    instance.id = std::move(id);
    out.push_back(std::move(instance));
  }
  co_return out;
}

const RegisteredInstance* instance_to_keep(const std::vector<const RegisteredInstance*>& here,
                                           std::string_view node_id) {
  const RegisteredInstance* best = nullptr;
  auto rank = [&](const RegisteredInstance& i) {
    return std::pair{i.loaded_here ? 0 : 1, i.deployed_on && *i.deployed_on == node_id ? 0 : 1};
  };
  for (const auto* candidate : here) {
    if (best == nullptr || rank(*candidate) < rank(*best) ||
        (rank(*candidate) == rank(*best) && candidate->id.instance < best->id.instance)) {
      best = candidate;
    }
  }
  return best;
}

InstanceChoice choose_instance(const std::vector<RegisteredInstance>& instances, std::string_view node_id,
                               bool from_manifest) {
  std::vector<const RegisteredInstance*> here;
  for (const auto& instance : instances) {
    if (instance.placed_here) here.push_back(&instance);
  }
  if (const auto* kept = instance_to_keep(here, node_id)) {
    return {InstanceChoice::Kind::Reuse, kept->id, kept->deployed_by};
  }
  // This node's own declaration, placed on (or moved by a failover to) another node: it
  // runs there.
  if (from_manifest) {
    for (const auto& instance : instances) {
      if (instance.deployed_by == kDeployedByManifest && instance.deployed_on && *instance.deployed_on == node_id) {
        return {InstanceChoice::Kind::PlacedElsewhere, instance.id, instance.deployed_by};
      }
    }
    return {};
  }
  // A deployment through the admin socket takes over the instance an earlier one made,
  // wherever that runs and whichever node took it (this node's first): the cluster places
  // a module, with its replicas, once; the same id keeps the same placement.
  const RegisteredInstance* earlier = nullptr;
  for (const auto& instance : instances) {
    if (instance.deployed_by != kDeployedByAdmin) continue;
    const bool ours = instance.deployed_on && *instance.deployed_on == node_id;
    if (earlier == nullptr || (ours && !(earlier->deployed_on && *earlier->deployed_on == node_id))) earlier = &instance;
  }
  if (earlier != nullptr) return {InstanceChoice::Kind::Reuse, earlier->id, earlier->deployed_by};
  return {};
}

}  // namespace kyr::host
