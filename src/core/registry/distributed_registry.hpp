#pragma once
// DistributedRegistry: the module registry of a control-plane node. Every write is one
// `KyrCommand` handed to the node's CommandSubmitter; the state machine applies it on
// every node and the node's view (`RegistryState`) follows the log. Reads are answered
// from this node's view, and manifests and deployments from this node's mesh database.
//
// A write returns once this node's view holds the change, or after a bounded wait
// (then with a warning). Operations may be called from any task concurrently; none
// holds a lock of the view across a suspension. The registry outlives its calls
// (callers keep the shared handle).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mesh/registry/command_submitter.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/registry/module_registry.hpp"
#include "core/registry/provider_resolution.hpp"

namespace kyr::core::mesh {
class SqliteStorage;
}

namespace kyr::core::registry {

// Answers read from the whole view, each kept with the stamps of the maps it was read
// from and given out while they still read the same. Keys come from senders: past
// `kLimit` entries the cache starts over, and keys longer than `kKeyLimit` are not kept.
template <class V>
class ViewAnswerCache {
 public:
  struct Stamps {
    std::uint64_t modules = 0;
    std::uint64_t placements = 0;
    bool operator==(const Stamps&) const = default;
  };
  static constexpr std::size_t kLimit = 4096;
  static constexpr std::size_t kKeyLimit = 1024;

  [[nodiscard]] std::shared_ptr<const V> find(std::string_view key, Stamps stamps) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.stamps != stamps) return nullptr;
    return it->second.value;
  }

  void store(std::string_view key, Stamps stamps, std::shared_ptr<const V> value) {
    if (key.size() > kKeyLimit) return;
    Entries dropped;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    if (entries_.size() >= kLimit && !entries_.contains(key)) dropped.swap(entries_);
    entries_.insert_or_assign(std::string(key), Entry{stamps, std::move(value)});
  }

 private:
  struct Entry {
    Stamps stamps;
    std::shared_ptr<const V> value;
  };
  using Entries = std::unordered_map<std::string, Entry, StringKeyHash, std::equal_to<>>;
  mutable std::shared_mutex mutex_;
  Entries entries_;
};

// What a registry is built from; the node start owns the parts.
struct DistributedRegistryParts {
  std::string node_id;
  std::shared_ptr<mesh::registry::RegistryState> state;
  std::shared_ptr<mesh::registry::CommandSubmitter> submitter;
  // This node's mesh database: manifests and deployment rows. May be null, then those
  // operations fail with `Storage`.
  std::shared_ptr<mesh::SqliteStorage> storage;
  // The view's consumer of applied commands and the state machine's newest queued
  // index; without them a write does not wait for the view.
  std::shared_ptr<mesh::registry::RegistryEventDrain> drain;
  std::function<std::uint64_t()> applied_watermark;
  // The cluster's other nodes, in stored order; without it placement takes the
  // candidates from the view's active nodes.
  std::function<std::vector<std::string>()> peers;
  // How long a write waits for this node's view.
  std::chrono::milliseconds view_wait = std::chrono::seconds(5);
};

class DistributedRegistry final : public ModuleRegistry, private ProviderLookup {
 public:
  // The registry over `parts`; installs the view's module-change hook for the change
  // listeners. The view is expected to be filled already (the drain's rebuild).
  static std::shared_ptr<DistributedRegistry> create(DistributedRegistryParts parts);
  // The same, first rebuilding the view from `parts.storage`. Errors: `Storage`.
  static boost::asio::awaitable<mesh::registry::MeshResult<std::shared_ptr<DistributedRegistry>>> open(
      DistributedRegistryParts parts);

  explicit DistributedRegistry(DistributedRegistryParts parts);

  [[nodiscard]] const std::string& node_id() const { return parts_.node_id; }
  [[nodiscard]] mesh::registry::RegistryState& state() const { return *parts_.state; }
  // How this node gets a command replicated (other replicated state uses it too).
  [[nodiscard]] const std::shared_ptr<mesh::registry::CommandSubmitter>& submitter() const { return parts_.submitter; }

  // The one road by which this registry changes cluster state. Refuses with
  // `Configuration`, before anything is proposed, a command that the apply would
  // refuse whatever the database holds; a state machine refusal is `Consensus`
  // carrying its text; other errors are the submitter's. Returns once this node's
  // view has applied the entry, or after `view_wait` (logged).
  MeshTask<mesh::CommandResponse> submit_command(KyrCommand command);

  // The modules placed on the node with their replication factor (1 without metadata).
  [[nodiscard]] std::vector<std::pair<ModuleId, std::uint32_t>> modules_placed_on(const std::string& node_id) const;

  // Writes this node's `module_manifests` row of a module loaded here (deployments and
  // extension queries read those rows). Without a database, or when the row cannot be
  // written (logged), the manifest is kept in memory on this node instead.
  boost::asio::awaitable<void> register_manifest(ModuleId module_id, tarn::TarnManifest manifest) override;

  Task<void> register_module(ModuleId module_id, ModuleCapabilities capabilities, ModuleMetadata metadata) override;
  Task<void> register_module_here(ModuleId module_id, ModuleCapabilities capabilities,
                                  ModuleMetadata metadata) override;
  // The same for a module that runs on `node` (a worker's, or this node's own): placed
  // there alone.
  Task<void> register_module_on(std::string node, ModuleId module_id, ModuleCapabilities capabilities,
                                ModuleMetadata metadata);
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
  Task<std::vector<ModuleId>> list_all_modules(std::string node_id) override;
  Task<std::vector<std::string>> placement_nodes(ModuleId module_id) override;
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
  Task<std::vector<ModuleId>> provider_versions(std::string pattern,
                                                std::optional<semver::VersionReq> requirement) override;
  boost::asio::awaitable<std::optional<std::string>> provider_version_text(ModuleId provider) override;

  // The ids of the modules providing a service the pattern matches, in the view's
  // order; the scan of every module is done once per pattern between module changes.
  [[nodiscard]] std::shared_ptr<const std::vector<ModuleId>> providers_of(std::string_view pattern) const;
  // get_module's answer.
  [[nodiscard]] std::optional<ModuleMetadata> module_record(const ModuleId& module_id) const;
  // list_all_modules' answer for a node and the unplaced modules it logs on every
  // call; the scans are done once per node between module or placement changes.
  struct NodeModules {
    std::vector<ModuleId> ids;
    std::vector<ModuleId> unplaced;
  };
  [[nodiscard]] std::shared_ptr<const NodeModules> modules_for_node(std::string_view node_id) const;

  // Candidate nodes for a placement, each once, in first-seen order.
  [[nodiscard]] std::vector<std::string> placement_candidates() const;
  void call_listeners(const RegistryEvent& event) const;
  // This node's manifests: the database rows, newest first, then those kept in
  // memory and not in a row. Errors: `Storage` ("Failed to list manifests: {}").
  MeshTask<std::vector<std::pair<ModuleId, tarn::TarnManifest>>> known_manifests();
  [[nodiscard]] std::shared_ptr<endpoints::EndpointRegistry> endpoint_registry() const;

  DistributedRegistryParts parts_;
  std::atomic<std::uint64_t> selection_counter_{0};
  mutable ViewAnswerCache<std::vector<ModuleId>> providers_cache_;
  mutable ViewAnswerCache<NodeModules> node_modules_cache_;
  mutable std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<RegistryListener>> listeners_;
  mutable std::mutex manifests_mutex_;
  std::unordered_map<ModuleId, tarn::TarnManifest> manifests_;
  mutable std::mutex endpoint_mutex_;
  std::shared_ptr<endpoints::EndpointRegistry> endpoint_registry_;
};

// The id the view keys a module by: the caller's id written as "name@version/instance"
// and read back. An id holding "@" (or "/" after the name) does not read back as
// itself; its lookups find nothing.
[[nodiscard]] ModuleId mesh_module_id(const ModuleId& id);
// Whether the id reads back as itself.
[[nodiscard]] bool module_id_round_trips(const ModuleId& id);

}  // namespace kyr::core::registry
