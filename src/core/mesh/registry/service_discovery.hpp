#pragma once
// Per service, the providers of that service (a module instance on a node) with their
// health and load figures, and the choice of one healthy provider per request.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/async_rwlock.hpp"
#include "core/mesh/registry/mesh_registry_error.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::mesh::registry {

// One byte; a value outside the named ones selects like RoundRobin.
enum class SelectionStrategy : std::uint8_t { RoundRobin = 0, LeastLoaded = 1, FirstHealthy = 2 };

struct ProviderLoad {
  double cpu_load = 0;
  double memory_load = 0;
  double latency_ms = 0;
  std::uint32_t in_flight = 0;
  bool operator==(const ProviderLoad&) const = default;
};

// A provider is identified by module_id (all three parts) together with node_id.
struct ProviderInfo {
  ModuleId module_id;
  std::string node_id;
  std::string endpoint;
  double cpu_load = 0;
  double memory_load = 0;
  double latency_ms = 0;
  std::uint32_t in_flight = 0;
  std::chrono::system_clock::time_point last_heartbeat;
  bool healthy = true;
  bool operator==(const ProviderInfo&) const = default;
};
using ServiceProvider = ProviderInfo;

struct ServiceEntry {
  std::string service_name;
  std::vector<ProviderInfo> providers;  // in registration order
  std::chrono::system_clock::time_point last_updated;
  SelectionStrategy strategy = SelectionStrategy::RoundRobin;
};

// 0.4 cpu + 0.3 memory + 0.1 min(latency/1000, 1) + 0.2 min(in_flight/1000, 1).
[[nodiscard]] double load_score(const ProviderInfo& p);
// The candidate with the smallest score; the earlier one on equal scores. Not empty.
[[nodiscard]] const ProviderInfo& least_loaded(const std::vector<ProviderInfo>& candidates);

class ServiceDiscovery {
 public:
  static std::shared_ptr<ServiceDiscovery> create() { return std::make_shared<ServiceDiscovery>(); }

  // Adds the provider, or replaces the one with the same module id and node in place.
  // Never fails.
  boost::asio::awaitable<MeshResult<void>> register_provider(std::string service, ProviderInfo provider);
  // Removes the service's providers with that module id and node; the service goes
  // with its last provider. Never fails.
  boost::asio::awaitable<MeshResult<void>> unregister_provider(std::string service, ModuleId module_id,
                                                               std::string node_id);
  // Sets one provider's health and heartbeat, and its load figures when given.
  boost::asio::awaitable<void> update_health(std::string service, ModuleId module_id, std::string node_id,
                                             bool healthy, std::optional<ProviderLoad> load);
  // Copies of the service's healthy providers, in list order. Never fails.
  boost::asio::awaitable<MeshResult<std::vector<ProviderInfo>>> healthy_providers(std::string service);
  // One healthy provider by the service's strategy; none when there is none.
  boost::asio::awaitable<std::optional<ProviderInfo>> select_provider(std::string service);

  // A copy of the service's entry, for inspection.
  boost::asio::awaitable<std::optional<ServiceEntry>> entry(std::string service);

 private:
  AsyncRwLock<std::unordered_map<std::string, ServiceEntry>> services_{};
  // Next round-robin position per service; created at 0 on first use, never removed.
  AsyncRwLock<std::unordered_map<std::string, std::uint64_t>> round_robin_{};
};

}  // namespace kyr::core::mesh::registry
