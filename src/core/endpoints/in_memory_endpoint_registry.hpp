#pragma once
// The endpoint registry each message bus owns: endpoint records by id, an index of the
// ids each owner holds, each owner's registration window (kept while it is current; the
// sweep drops the idle ones), and the count of resolutions the bus made through it. Registrations and removals are published as system events
// through a hook that the event bus fills; without a hook nothing is published.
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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async/sharded_map.hpp"
#include "core/endpoints/endpoint_registry.hpp"
#include "core/errors/core_error.hpp"

namespace kyr::core::endpoints {

inline constexpr std::string_view kEndpointRegisteredTopic = "sys.endpoints.registered";
inline constexpr std::string_view kEndpointRemovedTopic = "sys.endpoints.removed";
inline constexpr std::string_view kOwnerUnloadedReason = "owner_unloaded";
inline constexpr std::string_view kUnregisteredReason = "unregistered";
inline constexpr std::string_view kExpiredReason = "expired";
inline constexpr std::string_view kEndpointsLogTarget = "kyr_core::endpoints::registry";

inline constexpr std::uint32_t kMaxRegistrationsPerWindow = 100;
inline constexpr std::size_t kMaxEndpointsPerOwner = 1000;
inline constexpr std::chrono::seconds kRegistrationWindow{1};
inline constexpr std::chrono::seconds kSweepPeriod{60};

// Publishes one endpoint event: its topic and its `SystemEvent` payload. It must not
// wait: the event bus hands the publication to a task of its own.
using EndpointEventHook = std::function<void(std::string_view topic, std::vector<std::uint8_t> payload)>;

// The `provides` list of a module's capability declaration; empty when the module has
// none or the lookup fails. Callers above the module registry supply it.
using ProvidesLookup = std::function<boost::asio::awaitable<std::vector<std::string>>(ModuleId)>;

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The outward view of an endpoint.
struct EndpointInfo {
  std::optional<std::uint64_t> expires_in_secs;  // absent without a ttl or once it has run out
  std::string endpoint_id;
  std::string owner;  // display form
  std::string node_id;
  std::string topic_pattern;
  std::string required_capability;
  std::optional<std::string> description;

  bool operator==(const EndpointInfo&) const = default;
};

struct EndpointRegistration {
  ModuleId owner;
  std::string topic_pattern;
  std::string required_capability;
  std::optional<std::string> description;
  std::optional<std::uint64_t> ttl_secs;
  std::string node_id;  // the node whose system module registers it
};

// True when some entry covers `capability`: equal, or a prefix ending in '*'.
[[nodiscard]] bool provides_capability(const std::vector<std::string>& provides, std::string_view capability);

class InMemoryEndpointRegistry final : public EndpointRegistry {
 public:
  static std::shared_ptr<InMemoryEndpointRegistry> create(SteadyNow now = {}) {
    return std::make_shared<InMemoryEndpointRegistry>(std::move(now));
  }
  explicit InMemoryEndpointRegistry(SteadyNow now = {});
  ~InMemoryEndpointRegistry() override;

  // Runs the sweep every `period`, the first pass at once. The task holds the registry
  // weakly and ends when the registry goes.
  static void start_sweep(const std::shared_ptr<InMemoryEndpointRegistry>& registry,
                          boost::asio::any_io_executor executor,
                          std::chrono::steady_clock::duration period = kSweepPeriod);

  boost::asio::awaitable<std::optional<EndpointRecord>> get(std::string endpoint_id) override;
  // The same lookup without suspending.
  [[nodiscard]] std::optional<EndpointRecord> find(const std::string& endpoint_id) const;

  // Capability check, rate window, per-owner limit, then the record and its event.
  boost::asio::awaitable<Result<EndpointInfo>> register_endpoint(EndpointRegistration registration,
                                                                 ProvidesLookup provides);
  // Only the owner (name, version and instance) may unregister; an expired endpoint not
  // yet swept still counts as present.
  Result<void> unregister(const std::string& endpoint_id, const ModuleId& caller);
  // Live endpoints, optionally only those requiring `capability` or owned by `owner`.
  [[nodiscard]] std::vector<EndpointInfo> list(const std::optional<std::string>& capability,
                                               const std::optional<ModuleId>& owner) const;

  // Stores `record` under its id (replacing a record stored under the same id) and adds
  // the id to its owner's index entry.
  void insert(EndpointRecord record);

  // Removes every endpoint `owner` holds and publishes each removal with the reason
  // "owner_unloaded". Returns the ids removed, in the order they were removed.
  std::vector<std::string> remove_owner_endpoints(const ModuleId& owner);

  // One sweep pass: removes the expired endpoints, publishing each with the reason
  // "expired", and drops the registration windows whose second is over (each module
  // instance that ever registered left one, and reloads make new instances). Returns how
  // many expired endpoints it found.
  std::size_t cleanup_expired_endpoints();

  void publish_endpoint_removed(const std::string& endpoint_id, std::string_view reason) const;
  // Replaces the publication hook; an empty hook turns publication off.
  void set_event_hook(EndpointEventHook hook);

  [[nodiscard]] EndpointInfo info(const EndpointRecord& record) const;

  // Counts one resolution of a dynamic endpoint to its owner.
  void record_resolution() { resolutions_.fetch_add(1); }
  [[nodiscard]] std::uint64_t resolutions() const { return resolutions_.load(); }
  [[nodiscard]] std::size_t endpoint_count() const { return endpoint_count_.load(); }
  [[nodiscard]] std::size_t registration_window_count() const { return registration_windows_.size(); }

 private:
  struct Window {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point start;
    // Over once a whole window has passed since its start; a reading before the start
    // counts as no time passed.
    [[nodiscard]] bool over(std::chrono::steady_clock::time_point at) const {
      return at >= start && at - start >= kRegistrationWindow;
    }
  };

 public:
  struct SweepTimer;

 private:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;
  Result<void> take_registration_slot(const std::string& owner);
  // Drops `id` from its owner's index entry; the entry stays even when it becomes empty.
  void unindex(const std::string& owner, const std::string& id);
  void publish(std::string_view topic, std::optional<std::vector<std::uint8_t>> payload) const;

  SteadyNow now_;
  ShardedMap<std::string, EndpointRecord> endpoints_;
  mutable std::mutex owners_mutex_;  // held for one index update, never across a call out
  std::unordered_map<std::string, std::set<std::string>> by_owner_;  // owner's display form -> ids
  ShardedMap<std::string, Window> registration_windows_;
  std::atomic<std::size_t> endpoint_count_{0};
  std::atomic<std::uint64_t> resolutions_{0};
  std::atomic<std::shared_ptr<const EndpointEventHook>> hook_;
  std::weak_ptr<SweepTimer> sweep_;  // owned by the sweep task
};

}  // namespace kyr::core::endpoints
