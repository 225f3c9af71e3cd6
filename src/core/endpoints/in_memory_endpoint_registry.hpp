#pragma once
// The endpoint registry each message bus owns: endpoint records by id, an index of the
// ids each owner holds, and the count of resolutions the bus made through it. Removal
// publishes one `sys.endpoints.removed` event per endpoint through a hook that the event
// bus fills; without a hook nothing is published.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async/sharded_map.hpp"
#include "core/endpoints/endpoint_registry.hpp"

namespace kyr::core::endpoints {

inline constexpr std::string_view kEndpointRemovedTopic = "sys.endpoints.removed";
inline constexpr std::string_view kOwnerUnloadedReason = "owner_unloaded";

// Publishes one endpoint event (topic, endpoint id, reason). It must not wait: the event
// bus hands the publication to a task of its own.
using EndpointEventHook =
    std::function<void(std::string_view topic, const std::string& endpoint_id, std::string_view reason)>;

class InMemoryEndpointRegistry final : public EndpointRegistry {
 public:
  static std::shared_ptr<InMemoryEndpointRegistry> create() { return std::make_shared<InMemoryEndpointRegistry>(); }

  boost::asio::awaitable<std::optional<EndpointRecord>> get(std::string endpoint_id) override;
  // The same lookup without suspending.
  [[nodiscard]] std::optional<EndpointRecord> find(const std::string& endpoint_id) const;

  // Stores `record` under its id (replacing a record stored under the same id) and adds
  // the id to its owner's index entry.
  void insert(EndpointRecord record);

  // Removes every endpoint `owner` holds and publishes each removal with the reason
  // "owner_unloaded". Returns the ids removed, in the order they were removed.
  std::vector<std::string> remove_owner_endpoints(const ModuleId& owner);

  void publish_endpoint_removed(const std::string& endpoint_id, std::string_view reason) const;
  // Replaces the publication hook; an empty hook turns publication off.
  void set_event_hook(EndpointEventHook hook);

  // Counts one resolution of a dynamic endpoint to its owner.
  void record_resolution() { resolutions_.fetch_add(1); }
  [[nodiscard]] std::uint64_t resolutions() const { return resolutions_.load(); }
  [[nodiscard]] std::size_t endpoint_count() const { return endpoint_count_.load(); }

 private:
  ShardedMap<std::string, EndpointRecord> endpoints_;
  mutable std::mutex owners_mutex_;  // held for one index update, never across a call out
  std::unordered_map<std::string, std::set<std::string>> by_owner_;  // owner's display form -> ids
  std::atomic<std::size_t> endpoint_count_{0};
  std::atomic<std::uint64_t> resolutions_{0};
  std::atomic<std::shared_ptr<const EndpointEventHook>> hook_;
};

}  // namespace kyr::core::endpoints
