#pragma once
// The one interface through which the host knows which modules exist, what they
// provide and need, how healthy they are, who subscribes to which topics and how module
// versions are deployed. Implemented by InMemoryRegistry (single node) and by the
// worker's registry client, and on a mesh node by DistributedRegistry.
//
// Every operation but set_endpoint_registry is a coroutine that takes its arguments by
// value, so the pending operation owns them; the caller keeps the registry alive until
// the operation completes. Operations may be called from any task concurrently.
// Errors are CoreError except where the result is MeshResult.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/formats/uuid.hpp"
#include "core/config/schema.hpp"
#include "core/endpoints/endpoint_registry.hpp"
#include "core/mesh/registry/mesh_registry_error.hpp"
#include "core/types/message_target.hpp"
#include "core/tarn/manifest.hpp"
#include "core/registry/registry_records.hpp"
#include "core/types/deployment_config.hpp"
#include "core/types/subscription_metadata.hpp"

namespace kyr::core::registry {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;
template <class T>
using MeshTask = boost::asio::awaitable<mesh::registry::MeshResult<T>>;

using ExtensionValue = std::vector<std::uint8_t>;

// A registration's metadata extension naming the node that keeps a copy of the module's
// bundle when the module itself runs only on the node that registered it.
inline constexpr std::string_view kBundleKeeperExt = "bundle_keeper";

class ModuleRegistry {
 public:
  virtual ~ModuleRegistry() = default;

  // Records the manifest of a loaded module (for deployments and extension queries).
  // Registries that keep no manifests ignore it.
  virtual boost::asio::awaitable<void> register_manifest(ModuleId module_id, tarn::TarnManifest manifest) {
    (void)module_id;
    (void)manifest;
    co_return;
  }
  // 0. Adds a module; a second instance of the same name and version is refused.
  virtual Task<void> register_module(ModuleId module_id, ModuleCapabilities capabilities,
                                     ModuleMetadata metadata) = 0;
  // The same for a module this node declares for itself (its modules.toml): placed here,
  // not where the cluster would choose. By default exactly register_module.
  virtual Task<void> register_module_here(ModuleId module_id, ModuleCapabilities capabilities,
                                          ModuleMetadata metadata) {
    co_return co_await register_module(std::move(module_id), std::move(capabilities), std::move(metadata));
  }
  // 1. Removes a module with its health, manifest and subscriptions.
  virtual Task<void> unregister_module(ModuleId module_id) = 0;
  // 2. Modules whose `provides` entries match the pattern (two-sided wildcard match).
  virtual Task<std::vector<ModuleId>> find_providers(std::string pattern) = 0;
  // 3. The same, with the node of each provider.
  virtual Task<std::vector<ProviderNode>> find_provider_nodes(std::string pattern) = 0;
  // 4. Whether the module's `provides` list admits `name`.
  virtual Task<bool> check_capability(ModuleId module_id, std::string name) = 0;
  // 5. The instances that receive a message for the target.
  virtual Task<std::vector<ModuleId>> select_instance(MessageTarget target) = 0;
  // The first of select_instance's instances, or none; a registry that can pick one
  // without building the list answers this itself (it is on every service request).
  virtual Task<std::optional<ModuleId>> select_one(MessageTarget target) {
    auto instances = co_await select_instance(std::move(target));
    if (!instances) co_return fail(std::move(instances.error()));
    if (instances->empty()) co_return std::optional<ModuleId>{};
    co_return std::optional<ModuleId>{std::move(instances->front())};
  }
  // select_one answered at once where the registry can do so without waiting (what it
  // needs is cached and no writer holds it); nothing where the caller must await it.
  virtual std::optional<Result<std::optional<ModuleId>>> select_one_now(const MessageTarget& target) {
    (void)target;
    return std::nullopt;
  }
  // 6. The session's instance while it is valid and registered, else select_instance.
  virtual Task<std::vector<ModuleId>> select_instance_for_session(MessageTarget target,
                                                                  std::optional<RoutingSession> session) = 0;
  // 7. Every required service has a provider and no dependency cycle exists.
  virtual Task<void> resolve_dependencies(ModuleId module_id) = 0;
  // 8.
  virtual Task<void> update_health(ModuleId module_id, HealthStatus status) = 0;
  // 9.
  virtual Task<HealthStatus> get_health(ModuleId module_id) = 0;
  // 10. The listener is called on every later module change.
  virtual Task<void> add_change_listener(std::shared_ptr<RegistryListener> listener) = 0;
  // 11.
  virtual Task<std::vector<ModuleId>> list_modules() = 0;
  // 12. The modules placed on the node; by default exactly list_modules, the node id
  // ignored (placement comes with the distributed registry).
  virtual Task<std::vector<ModuleId>> list_all_modules(std::string node_id) {
    (void)node_id;
    co_return co_await list_modules();
  }
  // The nodes the module is placed on; none where placement is not kept (one node).
  virtual Task<std::vector<std::string>> placement_nodes(ModuleId module_id) {
    (void)module_id;
    co_return std::vector<std::string>{};
  }
  // 13. Nothing when the module is not registered; never fails for that.
  virtual Task<std::optional<ModuleCapabilities>> get_capabilities(ModuleId module_id) = 0;
  // 14. Nothing when the module is not registered; never fails for that.
  virtual Task<std::optional<ModuleMetadata>> get_module(ModuleId module_id) = 0;
  // 15.
  virtual Task<std::unordered_map<ModuleId, HealthStatus>> list_health() = 0;
  // 16.
  virtual Task<ModuleRequirements> get_requirements(ModuleId module_id) = 0;
  // 17. Modules whose extension table holds the key, with the value.
  virtual MeshTask<std::vector<std::pair<ModuleId, ExtensionValue>>> find_modules_by_extension(std::string key) = 0;
  // 18. Validates and stores a deployment of a registered module version.
  virtual MeshTask<void> register_deployment(DeploymentConfig config) = 0;
  // 19.
  virtual MeshTask<std::optional<ExtensionValue>> get_module_extension(ModuleId module_id, std::string key) = 0;
  // 20. One provider per requirement.
  virtual MeshTask<ProviderSelections> find_providers_by_version(std::vector<ServiceRequirement> requirements) = 0;
  // 21. Providers with a usable version, highest first.
  virtual Task<std::vector<ModuleId>> list_module_versions(std::string service_pattern,
                                                           std::optional<semver::VersionReq> requirement) = 0;
  // 22. Providers for a manifest's required services.
  virtual MeshTask<ProviderSelections> select_provider(tarn::TarnManifest manifest) = 0;
  // 23. Providers, primary service then fallback.
  virtual MeshTask<ProviderSelections> find_provider(std::vector<ServiceRequirement> requirements) = 0;
  // 24.
  virtual Task<Uuid> register_event_subscription(ModuleId module_id, std::string topic_pattern) = 0;
  // 25.
  virtual Task<void> unregister_event_subscription(Uuid subscription_id) = 0;
  // 26. Subscriptions whose pattern matches the topic.
  virtual Task<std::vector<SubscriptionMetadata>> find_event_subscribers(std::string topic) = 0;
  // 27.
  virtual Task<std::vector<SubscriptionMetadata>> list_module_subscriptions(ModuleId module_id) = 0;
  // 28.
  virtual Task<std::vector<std::pair<Uuid, std::string>>> list_event_subscriptions() = 0;
  // 29. Stores a module version's configuration schema under the key as given.
  virtual Task<void> store_config_schema(std::string module_key, config::ConfigSchema schema) = 0;
  // 30. The schema stored under exactly this key text.
  virtual Task<std::optional<config::ConfigSchema>> get_config_schema(std::string module_key) = 0;
  // 31. Stores a deployment configuration under the key "name:version".
  virtual Task<void> store_deployment_config(std::string module_key, DeploymentRecord record) = 0;
  // 32.
  virtual Task<std::optional<DeploymentRecord>> get_deployment_config(std::string module_key) = 0;
  // 33. Synchronous: attaches the endpoint registry once; later calls are ignored.
  virtual void set_endpoint_registry(std::shared_ptr<endpoints::EndpointRegistry> registry) = 0;
};

}  // namespace kyr::core::registry
