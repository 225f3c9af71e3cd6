#pragma once
// RegistryClient: the registry of a worker node, which runs no consensus. Reads are
// answered from a cache of module records fetched from the control plane on demand
// (each usable for 5 s); registrations, removals and health reports are forwarded to
// the control plane with retries; the writes only the control plane may make are
// refused; configuration schemas stay on this node.
//
// The two callbacks that reach the control plane are installed after construction
// (by the worker's start) and may be replaced at any time; an operation keeps the
// callback it loaded. Time and the retry jitter come from injected sources.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/clock.hpp"
#include "core/async/sharded_map.hpp"
#include "core/mesh/transport/circuit_breaker.hpp"
#include "core/registry/module_registry.hpp"
#include "core/registry/provider_resolution.hpp"
#include "core/registry/registry_write_operation.hpp"

namespace kyr::core::registry {

class RegistryClient final : public ModuleRegistry, private ProviderLookup {
 public:
  // A module record from the control plane, none when no peer has it.
  using QueryCallback = std::function<boost::asio::awaitable<mesh::registry::MeshResult<std::optional<core::ModuleMetadata>>>(
      ModuleId)>;
  // One attempt at a write text; the failure's text.
  using WriteCallback = std::function<boost::asio::awaitable<ResultOf<void, std::string>>(std::string)>;
  // A uniform integer in [0, max].
  using Random = std::function<std::uint64_t(std::uint64_t max)>;

  static constexpr std::string_view kBreakerName = "__control_plane__";

  struct Options {
    std::string node_id;
    // The control-plane nodes, in configured order.
    std::vector<std::string> control_plane_peers;
    std::shared_ptr<Clock> clock = steady_clock();
    Random random;  // none: the thread's generator
    std::chrono::milliseconds cache_ttl{5000};
    std::size_t cache_capacity = 2500;
    std::chrono::milliseconds retry_base_delay{100};
    std::uint32_t max_attempts = 3;
    double jitter_factor = 0.2;
  };

  struct Counters {
    std::uint64_t forwarded = 0;
    std::uint64_t retries = 0;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    bool operator==(const Counters&) const = default;
  };

  explicit RegistryClient(Options options);

  void set_query_callback(QueryCallback callback);
  void set_write_callback(WriteCallback callback);

  [[nodiscard]] Counters counters() const;
  [[nodiscard]] const std::string& node_id() const { return options_.node_id; }
  [[nodiscard]] const mesh::CircuitBreaker& breaker() const { return breaker_; }
  [[nodiscard]] std::size_t cache_size() const { return cache_.size(); }

  // get_module's hit without the coroutine: the live cached record, or none (absent or
  // expired; get_module then asks the control plane). For callers that hold the client
  // itself and look modules up on a hot path.
  [[nodiscard]] std::optional<ModuleMetadata> cached_module(const ModuleId& module_id) const;

  // The write path of register_module, unregister_module and update_health.
  Task<void> forward_write(WriteOperation operation);

  Task<void> register_module(ModuleId module_id, ModuleCapabilities capabilities, ModuleMetadata metadata) override;
  Task<void> unregister_module(ModuleId module_id) override;
  Task<std::vector<ModuleId>> find_providers(std::string pattern) override;
  Task<std::vector<ProviderNode>> find_provider_nodes(std::string pattern) override;
  Task<bool> check_capability(ModuleId module_id, std::string name) override;
  Task<std::vector<ModuleId>> select_instance(MessageTarget target) override;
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

 private:
  // The cache's key: the id with its hash, so that a lookup hashes the id once, not once
  // for the shard and again for the bucket. Lookups use a KeyRef, which copies nothing.
  struct CacheKey : ModuleId {
    std::size_t hash = 0;
  };
  struct KeyRef {
    const ModuleId& id;
    std::size_t hash;
    friend bool operator==(const CacheKey& key, const KeyRef& ref) {
      return key.hash == ref.hash && static_cast<const ModuleId&>(key) == ref.id;
    }
  };
  // Not noexcept, so that the map keeps each node's hash and compares it before the texts.
  struct CacheKeyHash {
    using is_transparent = void;
    std::size_t operator()(const CacheKey& key) const { return key.hash; }
    std::size_t operator()(const KeyRef& ref) const { return ref.hash; }
  };
  [[nodiscard]] static KeyRef key_ref(const ModuleId& id) { return KeyRef{id, std::hash<ModuleId>{}(id)}; }
  [[nodiscard]] static CacheKey cache_key(const ModuleId& id) { return CacheKey{{id}, std::hash<ModuleId>{}(id)}; }
  [[nodiscard]] bool cached(const ModuleId& id) const {
    const auto ref = key_ref(id);
    return cache_.visit(ref, [&](const auto& map) { return map.find(ref) != map.end(); });
  }

  struct CachedModule {
    core::ModuleMetadata metadata;
    // The registry's form of `metadata`, made once at insertion so a hit only copies it.
    ModuleMetadata record;
    Clock::TimePoint expires_at;
  };

  Task<std::vector<ModuleId>> provider_versions(std::string pattern,
                                                std::optional<semver::VersionReq> requirement) override;
  boost::asio::awaitable<std::optional<std::string>> provider_version_text(ModuleId provider) override;

  [[nodiscard]] bool live(const CachedModule& entry) const { return entry.expires_at >= options_.clock->now(); }
  // A copy of the live entry; none when absent or expired.
  [[nodiscard]] std::optional<core::ModuleMetadata> live_entry(const ModuleId& id) const;
  // Every live entry's id for which `keep` holds, in cache order.
  template <class Pred>
  [[nodiscard]] std::vector<ModuleId> live_ids(Pred keep) const;
  void insert_fetched(const ModuleId& id, const core::ModuleMetadata& metadata);
  // A cache miss: asks the control plane through the query callback and caches the answer;
  // null when the control plane has no such module.
  Task<std::unique_ptr<ModuleMetadata>> fetch_module(ModuleId module_id);
  // Removes one entry, an expired one first; its id.
  std::optional<ModuleId> evict_one();
  [[nodiscard]] std::uint64_t jitter(std::uint64_t max) const;
  void notify(const RegistryEvent& event) const;

  Options options_;
  ShardedMap<CacheKey, CachedModule, CacheKeyHash> cache_;
  ShardedMap<std::string, config::ConfigSchema, StringKeyHash> schemas_;
  mesh::CircuitBreaker breaker_;
  std::atomic<std::shared_ptr<const QueryCallback>> query_callback_;
  std::atomic<std::shared_ptr<const WriteCallback>> write_callback_;
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> retries_{0};
  std::atomic<std::uint64_t> successes_{0};
  std::atomic<std::uint64_t> failures_{0};
  // The health this worker reported for the modules it registered.
  mutable std::mutex own_mutex_;
  std::unordered_map<ModuleId, HealthStatus> own_health_;
  mutable std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<RegistryListener>> listeners_;
  mutable std::mutex endpoint_mutex_;
  std::shared_ptr<endpoints::EndpointRegistry> endpoints_;
};

// The registry record a worker answers with, made from a control-plane record.
[[nodiscard]] ModuleMetadata registry_record_of(const core::ModuleMetadata& metadata);

}  // namespace kyr::core::registry
