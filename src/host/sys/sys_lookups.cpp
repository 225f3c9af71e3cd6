/*
 * Turns registry data into the health map and module summaries that the sys topics report, keeping
 * each in a cache with a time limit. A lookup first tries its cache under a read guard, then asks
 * the registry with no guard held, and stores the result under a write guard. Summaries build on
 * the health map, so their state follows that cache too. Registry listing errors go to the caller
 * and leave the caches as they were.
 */
#include <fmt/format.h>

#include <chrono>

#include "host/sys/sys_module.hpp"

namespace kyr::host::sys {

namespace asio = boost::asio;

// The module's own clock function, when set, replaces the system clock. A time before 1970 becomes
// 0 and does not wrap to a huge unsigned number.
std::uint64_t unix_now_secs(const SysModule& module) {
  std::int64_t now = 0;
  if (module.wall_now_secs) {
    now = module.wall_now_secs();
  } else {
    now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

HealthState health_state(const core::registry::HealthStatus& status) {
  using Kind = core::registry::HealthStatus::Kind;
  switch (status.kind()) {
    case Kind::Degraded:
      return HealthState::Degraded;
    case Kind::Unhealthy:
      return HealthState::Unhealthy;
    // Kinds other than degraded and unhealthy count as healthy.
    default:
      return HealthState::Healthy;
  }
}

std::uint16_t state_code(HealthState state) {
  switch (state) {
    case HealthState::Degraded:
      return 3;
    case HealthState::Unhealthy:
      return 6;
    default:
      return 2;
  }
}

// A module without a health entry counts as healthy.
HealthState health_in(const HealthMap& map, const std::string& id) {
  const auto found = map.find(id);
  return found == map.end() ? HealthState::Healthy : found->second;
}

namespace {

bool fresh(const SysModule& module, std::chrono::steady_clock::time_point refreshed_at) {
  // The comparison is strict, so a ttl of 0 makes an entry stale at once.
  const auto elapsed = module.monotonic_now() - refreshed_at;
  // A clock that went back counts as no time elapsed.
  return elapsed < module.caches->ttl;
}

}  // namespace

// Callers that miss together each read the registry, and the last to finish sets the cache.
asio::awaitable<std::expected<HealthMap, std::string>> get_health_map(const SysModule& module) {
  auto& cache = module.caches->health_map;
  {
    auto guard = co_await cache.read();
    if (guard->refreshed_at && fresh(module, *guard->refreshed_at)) co_return guard->map;
  }
  // A failed read is the requester's error, not an all-healthy map, and is not kept.
  auto listed = co_await module.registry->list_health();
  if (!listed) co_return std::unexpected(fmt::format("Failed to list health: {}", listed.error().to_string()));
  HealthMap map;
  for (const auto& [id, status] : *listed) map.emplace(id.to_string(), health_state(status));
  {
    auto guard = co_await cache.write();
    guard->map = map;
    guard->refreshed_at = module.monotonic_now();
  }
  co_return map;
}

asio::awaitable<std::expected<std::vector<ModuleSummary>, std::string>> get_module_summaries(const SysModule& module) {
  auto& cache = module.caches->module_summaries;
  {
    auto guard = co_await cache.read();
    if (guard->summaries && fresh(module, guard->refreshed_at)) co_return *guard->summaries;
  }
  auto listed = co_await module.registry->list_modules();
  if (!listed) co_return std::unexpected(fmt::format("Failed to list modules: {}", listed.error().to_string()));
  // This map may itself be almost one ttl old, so a cached summary can show a state nearly two
  // ttls old.
  const auto health = co_await get_health_map(module);
  if (!health) co_return std::unexpected(health.error());
  std::vector<ModuleSummary> summaries;
  summaries.reserve(listed->size());
  for (const auto& id : *listed) {
    auto record = co_await module.registry->get_module(id);
    auto caps = co_await module.registry->get_capabilities(id);
    ModuleSummary summary;
    summary.id = id.to_string();
    summary.name = id.name;
    summary.version = id.version;
    summary.node_id = module.node_id;
    // A missing record or capability set leaves its fields at their defaults; the module is still
    // listed.
    if (record && *record) {
      summary.runtime = static_cast<std::uint16_t>((*record)->runtime);
      summary.tags = (*record)->tags;
    }
    if (caps && *caps) summary.provides = (*caps)->provides;
    summary.state = state_code(health_in(*health, summary.id));
    summaries.push_back(std::move(summary));
  }
  {
    auto guard = co_await cache.write();
    guard->summaries = summaries;
    guard->refreshed_at = module.monotonic_now();
  }
  co_return summaries;
}

}  // namespace kyr::host::sys
