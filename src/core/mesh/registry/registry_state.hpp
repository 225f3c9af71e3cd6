#pragma once
// RegistryState: a control-plane node's in-memory view of the replicated registry,
// and the one path that changes it: `apply_registry_change`, fed in log order with the
// state machine's `RegistryEvent`s by a `RegistryEventDrain`.
//
// The view is a function of the log alone: apply draws no random values and takes its
// times from the entry's proposal time, so every node's view, and a view rebuilt from
// the database (`rebuild_registry_state`), hold the same maps.
//
// Threading: readers on any task read the maps at any time; each map operation locks
// one shard for that operation only. Applies run one at a time: the caller holds the
// write lock of `stats` for the whole apply (the drain does). No lock is held across a
// suspension except that one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/async_rwlock.hpp"
#include "core/async/sharded_map.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/registry/mesh_registry_error.hpp"
#include "core/mesh/registry/registry_watch.hpp"
#include "core/mesh/registry/service_discovery.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"
#include "core/types/subscription_metadata.hpp"
#include "core/types/uuid_bytes.hpp"

namespace kyr::core::config {
struct ConfigFieldSchema;
}

namespace kyr::core::mesh {
class SqliteStorage;
}

namespace kyr::core::mesh::registry {

inline constexpr std::string_view kDistributedLogTarget = "kyr_core::mesh::registry::distributed";

enum class ModuleState : std::uint8_t {
  Loading = 0,
  Active = 1,
  Failed = 2,
  Stopping = 3,
  Stopped = 4,
  Quarantined = 5,
};

// Case-insensitive: "loading" 0, "active"/"running" 1, "failed" 2, "stopping" 3,
// "stopped" 4, "quarantined" 5 (as the state machine stores it); anything else logs
// "Invalid module state, defaulting to Failed" and gives Failed.
[[nodiscard]] ModuleState parse_module_state(std::string_view text);

// One node hosting a module.
struct ModulePlacement {
  ModuleId module_id;
  std::string node_id;
  bool active = true;
  ModuleState state = ModuleState::Loading;
  // Bookkeeping of the placement's host; zero whenever apply creates a placement.
  std::uint64_t restart_count = 0;
  std::uint64_t last_heartbeat_ms = 0;
  bool operator==(const ModulePlacement&) const = default;
};

struct DeploymentKey {
  std::string module_name;
  std::string module_version;
  bool operator==(const DeploymentKey&) const = default;
};
struct DeploymentKeyHash {
  std::size_t operator()(const DeploymentKey& k) const noexcept;
};
struct UuidHash {
  std::size_t operator()(const UuidBytes& id) const noexcept;
};

struct RegistryStats {
  std::uint64_t module_count = 0;
  std::uint64_t applied_changes = 0;
  double avg_submit_ms = 0;
};

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// A configuration schema of the config area, held without its definition here.
using ConfigSchemaPtr = std::shared_ptr<const std::unordered_map<std::string, config::ConfigFieldSchema>>;

// Called after an applied registration (metadata given) or removal (null), outside
// every lock of the view, on the applying task. Must not block.
using ModuleChangeHook = std::function<void(const ModuleId& id, const ModuleMetadata* metadata)>;
// Awaited by the drain after each command it applied to the view, in log order, before
// the next one: the node's refreshes that follow the view (its routes).
using AppliedCallback = std::function<boost::asio::awaitable<void>(KyrCommand command)>;
using CapabilityInvalidationCallback = std::function<void(const std::string& module_name)>;
using CapabilityEventCallback =
    std::function<void(const std::string& module_name, const std::optional<std::string>& module_version,
                       std::string_view change_type, const std::vector<std::string>& capabilities,
                       const std::string& actor_fingerprint)>;

// A callable slot read-locked for the length of one call.
template <class F>
class CallbackSlot {
 public:
  void set(F fn) {
    std::unique_lock lock(mutex_);
    fn_ = std::make_shared<F>(std::move(fn));
  }
  // Calls the callable when one is installed; whether it was.
  template <class... Args>
  bool call(Args&&... args) const {
    std::shared_lock lock(mutex_);
    if (!fn_ || !*fn_) return false;
    (*fn_)(std::forward<Args>(args)...);
    return true;
  }
  // The installed callable, for a call that suspends (no lock is held across it).
  [[nodiscard]] std::shared_ptr<F> load() const {
    std::shared_lock lock(mutex_);
    return fn_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<F> fn_;
};

// A module id with its hash worked out once, for a lookup that both picks a shard and
// searches it.
struct HashedModuleId {
  explicit HashedModuleId(const ModuleId& module_id) : id(module_id), hash(std::hash<ModuleId>{}(module_id)) {}
  const ModuleId& id;
  std::size_t hash;
  friend bool operator==(const ModuleId& a, const HashedModuleId& b) { return a == b.id; }
};

// A module-id hash that the standard maps keep in each node (it is not noexcept), so
// a lookup compares stored hashes and walks a bucket without rehashing three texts
// per node it passes; a HashedModuleId is not hashed again.
struct ModuleIdKeyHash {
  using is_transparent = void;
  std::size_t operator()(const ModuleId& id) const { return std::hash<ModuleId>{}(id); }
  std::size_t operator()(const HashedModuleId& key) const { return key.hash; }
};

// A sharded map that counts its writes: what a reader derived from the whole map
// stays good while `stamp()` reads the same. A write is counted once it is done, so
// a stamp read before a scan covers every write the scan could have missed.
template <class K, class V, class Hash = std::hash<K>>
class StampedMap : private ShardedMap<K, V, Hash> {
  using Base = ShardedMap<K, V, Hash>;

 public:
  using typename Base::Map;
  using Base::contains;
  using Base::empty;
  using Base::for_each;
  using Base::get;
  using Base::keys;
  using Base::size;
  using Base::visit;

  std::optional<V> insert(K key, V value) {
    const Counted counted{stamp_};
    return Base::insert(std::move(key), std::move(value));
  }
  std::optional<V> remove(const K& key) {
    const Counted counted{stamp_};
    return Base::remove(key);
  }
  template <class Q, class F>
  decltype(auto) modify(const Q& key, F&& fn) {
    const Counted counted{stamp_};
    return Base::modify(key, std::forward<F>(fn));
  }
  std::vector<std::pair<K, V>> drain() {
    const Counted counted{stamp_};
    return Base::drain();
  }
  template <class Pred>
  std::size_t remove_if(Pred pred) {
    const Counted counted{stamp_};
    return Base::remove_if(std::move(pred));
  }

  [[nodiscard]] std::uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }

 private:
  // Counts on the way out, after the shard lock is released, also when `fn` throws.
  struct Counted {
    std::atomic<std::uint64_t>& stamp;
    ~Counted() { stamp.fetch_add(1, std::memory_order_release); }
  };
  std::atomic<std::uint64_t> stamp_{0};
};

class RegistryState {
 public:
  RegistryState(std::string node_id, std::shared_ptr<RegistryWatch> watch,
                std::shared_ptr<ServiceDiscovery> service_discovery);
  RegistryState(const RegistryState&) = delete;
  RegistryState& operator=(const RegistryState&) = delete;

  [[nodiscard]] const std::string& node_id() const { return node_id_; }
  [[nodiscard]] RegistryWatch& watch() const { return *watch_; }
  [[nodiscard]] ServiceDiscovery& service_discovery() const { return *service_discovery_; }
  [[nodiscard]] const std::shared_ptr<RegistryWatch>& watch_handle() const { return watch_; }
  [[nodiscard]] const std::shared_ptr<ServiceDiscovery>& service_discovery_handle() const {
    return service_discovery_;
  }

  // Stamped: the registry keeps answers read from the whole of these two.
  StampedMap<ModuleId, ModuleMetadata, ModuleIdKeyHash> modules;
  ShardedMap<ModuleId, ModuleState> module_states;
  StampedMap<ModuleId, std::vector<ModulePlacement>, ModuleIdKeyHash> placements;
  ShardedMap<std::string, UtcTime, StringKeyHash> active_nodes;
  ShardedMap<ModuleId, std::vector<ModuleId>> dependencies;
  ShardedMap<ModuleId, std::vector<ModuleId>> dependents;
  ShardedMap<DeploymentKey, DeploymentRecord, DeploymentKeyHash> deployment_configs;
  // Node-local ("name:version"); neither replicated nor rebuilt.
  ShardedMap<std::string, ConfigSchemaPtr, StringKeyHash> config_schemas;
  ShardedMap<UuidBytes, SubscriptionMetadata, UuidHash> subscriptions;
  ShardedMap<std::string, std::set<UuidBytes>, StringKeyHash> topic_subscriptions;

  // Held for writing for the whole of one apply or rebuild.
  AsyncRwLock<RegistryStats> stats;

  CallbackSlot<CapabilityInvalidationCallback> capability_invalidation_callback;
  CallbackSlot<CapabilityEventCallback> capability_event_callback;
  CallbackSlot<ModuleChangeHook> module_change_hook;
  CallbackSlot<AppliedCallback> applied_callback;

  // Service discovery through the view: the view keeps the (service, module, node)
  // triples it registered, so that a rebuild can take them back.
  boost::asio::awaitable<MeshResult<void>> register_provider(std::string service, ProviderInfo provider);
  boost::asio::awaitable<MeshResult<void>> unregister_provider(std::string service, ModuleId module_id,
                                                               std::string node_id);
  using ProviderKey = std::tuple<std::string, ModuleId, std::string>;
  [[nodiscard]] std::vector<ProviderKey> registered_providers() const;

  // Empties every replicated map (not `config_schemas`) and takes back the providers
  // registered through the view. Under the write lock of `stats`.
  boost::asio::awaitable<void> clear();

 private:
  std::string node_id_;
  std::shared_ptr<RegistryWatch> watch_;
  std::shared_ptr<ServiceDiscovery> service_discovery_;
  mutable std::mutex providers_mutex_;
  std::set<ProviderKey> registered_providers_;
};

// Brings the view in line with one applied command; a StateReloaded rebuilds it from
// `storage` (without one it fails with `Storage`). The caller holds `state.stats` for
// writing and passes its value; `applied_changes` is the caller's to count. Errors:
// `Configuration` when service discovery refuses a provider of a module registration
// (the map changes made before remain), `Storage` from a rebuild.
boost::asio::awaitable<MeshResult<void>> apply_registry_change(RegistryState& state, const RegistryEvent& event,
                                                               RegistryStats& stats, SqliteStorage* storage = nullptr);

// Replaces the whole view by what `storage` holds: registry rows (modules, states,
// placements, dependencies, module providers), the nodes marked healthy, and the subscription, deployment
// and provider rows. The caller holds `state.stats` for writing. Errors: `Storage`.
boost::asio::awaitable<MeshResult<void>> rebuild_registry_state(RegistryState& state, SqliteStorage& storage,
                                                                RegistryStats& stats);

// A canonical text of the replicated maps and the providers, for comparing two views
// (tests, fuzzing). Times of `active_nodes` and provider heartbeats are left out.
boost::asio::awaitable<std::string> describe_registry_state(RegistryState& state);

// Consumes the state machine's events: the wake-up hook posts a drain onto the
// executor; a drain applies every queued event in order, one at a time, under the
// write lock of `stats`, and a StateReloaded rebuilds the view from `storage`.
// Create with `start`; `stop` before the state machine goes away.
class RegistryEventDrain : public std::enable_shared_from_this<RegistryEventDrain> {
 public:
  static std::shared_ptr<RegistryEventDrain> start(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<RegistryState> state,
                                                   std::shared_ptr<SqliteStorage> storage,
                                                   KyrStateMachine& state_machine);
  RegistryEventDrain(const RegistryEventDrain&) = delete;
  RegistryEventDrain& operator=(const RegistryEventDrain&) = delete;
  ~RegistryEventDrain();

  // Removes the wake-up hook; later events stay queued in the state machine.
  void stop();

  // Returns true once the view has applied every event up to `watermark` (the state
  // machine's `event_watermark()` read after the entry applied), false after `bound`.
  boost::asio::awaitable<bool> wait_applied(std::uint64_t watermark,
                                            std::chrono::milliseconds bound = std::chrono::seconds(5));

  // Returns true once this node's state machine has committed the log entry at `index`
  // (proposed here or on another node) and the view has applied the events queued up
  // to then; false after `bound` or once stopped.
  boost::asio::awaitable<bool> wait_entry_applied(std::uint64_t index,
                                                  std::chrono::milliseconds bound = std::chrono::seconds(5));

  // Index of the newest event the view has applied.
  [[nodiscard]] std::uint64_t applied_index() const;

  // Drains now (also what the wake-up posts); returns when the queue was found empty.
  boost::asio::awaitable<void> drain();

 private:
  struct Private {};

 public:
  RegistryEventDrain(Private, boost::asio::any_io_executor executor, std::shared_ptr<RegistryState> state,
                     std::shared_ptr<SqliteStorage> storage, KyrStateMachine& state_machine);

 private:
  void wake();
  boost::asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds bound);
  static boost::asio::awaitable<void> run_drain(std::shared_ptr<RegistryEventDrain> self);
  void advance(std::uint64_t index);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<RegistryState> state_;
  std::shared_ptr<SqliteStorage> storage_;
  KyrStateMachine* state_machine_;

  mutable std::mutex mutex_;
  bool draining_ = false;  // a drain runs; a wake-up meanwhile sets `again_`
  bool again_ = false;
  bool stopped_ = false;
  std::uint64_t applied_index_ = 0;
};

}  // namespace kyr::core::mesh::registry
