#pragma once
// The single-node module registry: everything in memory, each table behind its own
// asynchronous reader-writer lock. No lock is ever held across a call into another
// component (listeners, the endpoint registry, configuration validation), and at most
// one lock is held at a time except where a comment says otherwise. Where two are held,
// the capabilities lock is taken first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/async_rwlock.hpp"
#include "core/registry/module_registry.hpp"
#include "core/registry/provider_resolution.hpp"

namespace kyr::core::registry {

// The subscription directory's topic rule: equal texts, or a pattern "p.*" against a
// topic whose first dot-separated segment is p. Not the event bus's rule.
[[nodiscard]] bool subscription_matches(std::string_view pattern, std::string_view topic);

class InMemoryRegistry final : public ModuleRegistry, private ProviderLookup {
 public:
  // Empty tables, node id "local", no endpoint registry. Cannot fail.
  static std::shared_ptr<InMemoryRegistry> create() { return std::make_shared<InMemoryRegistry>(); }
  InMemoryRegistry() = default;

  [[nodiscard]] const std::string& node_id() const { return node_id_; }

  // Enters the manifest of a loaded module under its full id, replacing an earlier one;
  // unregister_module removes it again.
  boost::asio::awaitable<void> register_manifest(ModuleId module_id, tarn::TarnManifest manifest) override;

  Task<void> register_module(ModuleId module_id, ModuleCapabilities capabilities, ModuleMetadata metadata) override;
  Task<void> unregister_module(ModuleId module_id) override;
  Task<std::vector<ModuleId>> find_providers(std::string pattern) override;
  Task<std::vector<ProviderNode>> find_provider_nodes(std::string pattern) override;
  Task<bool> check_capability(ModuleId module_id, std::string name) override;
  Task<std::vector<ModuleId>> select_instance(MessageTarget target) override;
  // A service's next provider, round robin over the healthy ones, without a list.
  Task<std::optional<ModuleId>> select_one(MessageTarget target) override;
  std::optional<Result<std::optional<ModuleId>>> select_one_now(const MessageTarget& target) override;
  Task<std::vector<ModuleId>> select_instance_for_session(MessageTarget target,
                                                          std::optional<RoutingSession> session) override;
  Task<void> resolve_dependencies(ModuleId module_id) override;
  Task<void> update_health(ModuleId module_id, HealthStatus status) override;
  Task<HealthStatus> get_health(ModuleId module_id) override;
  Task<void> add_change_listener(std::shared_ptr<RegistryListener> listener) override;
  Task<std::vector<ModuleId>> list_modules() override;
  Task<std::optional<ModuleCapabilities>> get_capabilities(ModuleId module_id) override;
  Task<std::optional<ModuleMetadata>> get_module(ModuleId module_id) override;
  Task<std::unordered_map<ModuleId, HealthStatus>> list_health() override;
  Task<ModuleRequirements> get_requirements(ModuleId module_id) override;
  MeshTask<std::vector<std::pair<ModuleId, ExtensionValue>>> find_modules_by_extension(std::string key) override;
  MeshTask<void> register_deployment(DeploymentConfig config) override;
  MeshTask<std::optional<ExtensionValue>> get_module_extension(ModuleId module_id, std::string key) override;
  MeshTask<ProviderSelections> find_providers_by_version(std::vector<ServiceRequirement> requirements) override;
  Task<std::vector<ModuleId>> list_module_versions(std::string service_pattern,
                                                   std::optional<semver::VersionReq> requirement) override;
  MeshTask<ProviderSelections> select_provider(tarn::TarnManifest manifest) override;
  MeshTask<ProviderSelections> find_provider(std::vector<ServiceRequirement> requirements) override;
  Task<Uuid> register_event_subscription(ModuleId module_id, std::string topic_pattern) override;
  Task<void> unregister_event_subscription(Uuid subscription_id) override;
  Task<std::vector<SubscriptionMetadata>> find_event_subscribers(std::string topic) override;
  Task<std::vector<SubscriptionMetadata>> list_module_subscriptions(ModuleId module_id) override;
  Task<std::vector<std::pair<Uuid, std::string>>> list_event_subscriptions() override;
  Task<void> store_config_schema(std::string module_key, config::ConfigSchema schema) override;
  Task<std::optional<config::ConfigSchema>> get_config_schema(std::string module_key) override;
  Task<void> store_deployment_config(std::string module_key, DeploymentRecord record) override;
  Task<std::optional<DeploymentRecord>> get_deployment_config(std::string module_key) override;
  void set_endpoint_registry(std::shared_ptr<endpoints::EndpointRegistry> registry) override;

  // The shared round-robin counter, for tests.
  [[nodiscard]] std::uint64_t selection_counter() const { return selection_counter_.load(); }
  // A copy of the pattern index, which no query reads; tests check it against the
  // subscriptions.
  Task<std::map<std::string, std::set<Uuid>>> topic_index_snapshot();

 private:
  using CapabilityMap = std::unordered_map<ModuleId, ModuleCapabilities>;
  using DeploymentKey = std::pair<std::string, std::string>;  // name, version

  boost::asio::awaitable<void> call_listeners(RegistryEvent event) const;
  Task<std::vector<ModuleId>> provider_versions(std::string pattern,
                                                std::optional<semver::VersionReq> requirement) override;
  boost::asio::awaitable<std::optional<std::string>> provider_version_text(ModuleId provider) override;
  [[nodiscard]] std::shared_ptr<endpoints::EndpointRegistry> endpoint_registry() const;
  // The providers of `service` as of the current capabilities, when they were looked up
  // before; null otherwise.
  [[nodiscard]] std::shared_ptr<const std::vector<ModuleId>> cached_providers(std::string_view service) const;
  void store_providers(std::string_view service, std::uint64_t generation,
                       std::shared_ptr<const std::vector<ModuleId>> providers) const;

  const std::string node_id_ = "local";
  AsyncRwLock<CapabilityMap> capabilities_{};
  // Bumped under the write lock of capabilities_ by every change to them: a service's
  // providers cached at an older count are stale.
  std::atomic<std::uint64_t> capabilities_generation_{0};
  struct ProviderEntry {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::vector<ModuleId>> providers;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Service names come from senders: past kProviderCacheLimit entries the cache starts over.
  static constexpr std::size_t kProviderCacheLimit = 4096;
  mutable std::mutex provider_cache_mutex_;
  mutable std::unordered_map<std::string, ProviderEntry, TextHash, std::equal_to<>> provider_cache_;
  AsyncRwLock<std::unordered_map<ModuleId, ModuleMetadata>> metadata_{};
  AsyncRwLock<std::unordered_map<ModuleId, HealthStatus>> health_{};
  std::atomic<std::uint64_t> selection_counter_{0};
  AsyncRwLock<std::vector<std::shared_ptr<RegistryListener>>> listeners_{};
  AsyncRwLock<std::unordered_map<ModuleId, tarn::TarnManifest>> manifests_{};
  AsyncRwLock<std::map<DeploymentKey, DeploymentRecord>> deployments_{};
  AsyncRwLock<std::unordered_map<std::string, config::ConfigSchema>> config_schemas_{};
  AsyncRwLock<std::map<Uuid, SubscriptionMetadata>> subscriptions_{};
  // Lock order when both are held: subscriptions_, then topic_index_.
  AsyncRwLock<std::unordered_map<std::string, std::set<Uuid>>> topic_index_{};
  // Set once; a plain mutex because it is only touched for a pointer copy.
  mutable std::mutex endpoint_mutex_;
  std::shared_ptr<endpoints::EndpointRegistry> endpoint_registry_;
};

}  // namespace kyr::core::registry
