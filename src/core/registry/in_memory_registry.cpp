// Modules, capability declarations, health and change listeners.
#include "core/registry/in_memory_registry.hpp"

#include <fmt/format.h>

#include "core/registry/service_match.hpp"

namespace kyr::core::registry {

namespace {

CoreError not_registered(const ModuleId& id) {
  return CoreError::configuration(fmt::format("Module {} is not registered", id.to_string()));
}

}  // namespace

boost::asio::awaitable<void> InMemoryRegistry::register_manifest(ModuleId module_id, tarn::TarnManifest manifest) {
  auto manifests = co_await manifests_.write();
  manifests->insert_or_assign(std::move(module_id), std::move(manifest));
}

Task<void> InMemoryRegistry::register_module(ModuleId module_id, ModuleCapabilities capabilities,
                                             ModuleMetadata metadata) {
  {
    // The duplicate scan and the insert share one write lock, so two concurrent
    // registrations of the same name and version cannot both pass.
    auto caps = co_await capabilities_.write();
    capabilities_generation_.fetch_add(1);
    for (const auto& [key, _] : *caps) {
      // The same instance again updates its record: a restart reuses its instance.
      if (key.name == module_id.name && key.version == module_id.version && key.instance != module_id.instance) {
        co_return fail(CoreError::configuration(fmt::format(
            "Module {}@{} is already registered with instance {}. To reload, unregister the existing module first.",
            module_id.name, module_id.version, key.instance)));
      }
    }
    caps->insert_or_assign(module_id, capabilities);
  }
  {
    auto meta = co_await metadata_.write();
    meta->insert_or_assign(module_id, std::move(metadata));
  }
  {
    auto health = co_await health_.write();
    health->insert_or_assign(module_id, HealthStatus::unknown());
  }
  {
    // An unregistration that ran between the inserts above may have missed the
    // metadata and health entries; drop them so they do not outlive the module.
    bool still_registered = false;
    {
      auto caps = co_await capabilities_.read();
      still_registered = caps->contains(module_id);
    }
    if (!still_registered) {
      {
        auto meta = co_await metadata_.write();
        meta->erase(module_id);
      }
      auto health = co_await health_.write();
      health->erase(module_id);
    }
  }
  // No storage backend yet: nothing after this point can fail, so a failed
  // registration never leaves entries behind.
  RegistryEvent event = ModuleRegistered{std::move(module_id), std::move(capabilities)};
  co_await call_listeners(std::move(event));
  co_return Result<void>{};
}

Task<void> InMemoryRegistry::unregister_module(ModuleId module_id) {
  {
    // One lock for the check and the erase: of two concurrent unregistrations only one
    // succeeds and announces it.
    auto caps = co_await capabilities_.write();
    capabilities_generation_.fetch_add(1);
    if (caps->erase(module_id) == 0) co_return fail(not_registered(module_id));
  }
  {
    auto meta = co_await metadata_.write();
    meta->erase(module_id);
  }
  {
    auto health = co_await health_.write();
    health->erase(module_id);
  }
  {
    auto manifests = co_await manifests_.write();
    manifests->erase(module_id);
  }
  {
    auto subs = co_await subscriptions_.write();
    auto index = co_await topic_index_.write();
    for (auto it = subs->begin(); it != subs->end();) {
      if (it->second.module_id != module_id) {
        ++it;
        continue;
      }
      if (auto entry = index->find(it->second.topic_pattern); entry != index->end()) {
        entry->second.erase(it->first);
        if (entry->second.empty()) index->erase(entry);
      }
      it = subs->erase(it);
    }
  }
  RegistryEvent event = ModuleUnregistered{std::move(module_id)};
  co_await call_listeners(std::move(event));
  co_return Result<void>{};
}

Task<bool> InMemoryRegistry::check_capability(ModuleId module_id, std::string name) {
  auto caps = co_await capabilities_.read();
  auto it = caps->find(module_id);
  if (it == caps->end()) co_return fail(not_registered(module_id));
  for (const auto& entry : it->second.provides) {
    if (pattern_admits(entry, name)) co_return true;
  }
  co_return false;
}

Task<void> InMemoryRegistry::update_health(ModuleId module_id, HealthStatus status) {
  {
    // The registration check and the write share the capabilities lock, so an
    // unregistration cannot slip in between and leave a ghost health entry.
    auto caps = co_await capabilities_.read();
    if (!caps->contains(module_id)) co_return fail(not_registered(module_id));
    auto health = co_await health_.write();
    health->insert_or_assign(module_id, status);
  }
  RegistryEvent event = HealthChanged{std::move(module_id), std::move(status)};
  co_await call_listeners(std::move(event));
  co_return Result<void>{};
}

Task<HealthStatus> InMemoryRegistry::get_health(ModuleId module_id) {
  auto health = co_await health_.read();
  auto it = health->find(module_id);
  if (it == health->end()) co_return fail(not_registered(module_id));
  co_return it->second;
}

Task<std::unordered_map<ModuleId, HealthStatus>> InMemoryRegistry::list_health() {
  auto health = co_await health_.read();
  co_return *health;
}

Task<void> InMemoryRegistry::add_change_listener(std::shared_ptr<RegistryListener> listener) {
  auto listeners = co_await listeners_.write();
  listeners->push_back(std::move(listener));
  co_return Result<void>{};
}

Task<std::vector<ModuleId>> InMemoryRegistry::list_modules() {
  auto caps = co_await capabilities_.read();
  std::vector<ModuleId> out;
  out.reserve(caps->size());
  for (const auto& [id, _] : *caps) out.push_back(id);
  co_return out;
}

Task<std::optional<ModuleCapabilities>> InMemoryRegistry::get_capabilities(ModuleId module_id) {
  auto caps = co_await capabilities_.read();
  auto it = caps->find(module_id);
  if (it == caps->end()) co_return std::optional<ModuleCapabilities>{};
  co_return it->second;
}

Task<std::optional<ModuleMetadata>> InMemoryRegistry::get_module(ModuleId module_id) {
  auto meta = co_await metadata_.read();
  auto it = meta->find(module_id);
  if (it == meta->end()) co_return std::optional<ModuleMetadata>{};
  co_return it->second;
}

Task<ModuleRequirements> InMemoryRegistry::get_requirements(ModuleId module_id) {
  auto caps = co_await capabilities_.read();
  auto it = caps->find(module_id);
  if (it == caps->end()) co_return fail(not_registered(module_id));
  co_return ModuleRequirements{it->second.qos, it->second.resources};
}

void InMemoryRegistry::set_endpoint_registry(std::shared_ptr<endpoints::EndpointRegistry> registry) {
  std::lock_guard lock(endpoint_mutex_);
  if (!endpoint_registry_) endpoint_registry_ = std::move(registry);
}

std::shared_ptr<endpoints::EndpointRegistry> InMemoryRegistry::endpoint_registry() const {
  std::lock_guard lock(endpoint_mutex_);
  return endpoint_registry_;
}

boost::asio::awaitable<void> InMemoryRegistry::call_listeners(RegistryEvent event) const {
  std::vector<std::shared_ptr<RegistryListener>> copy;
  {
    auto listeners = co_await listeners_.read();
    copy = *listeners;
  }
  // Called with no lock held: a listener may call back into the registry.
  for (const auto& listener : copy) listener->on_registry_event(event);
}

}  // namespace kyr::core::registry
