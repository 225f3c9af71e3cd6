// Provider lookup and instance selection.
#include <algorithm>
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/registry/provider_resolution.hpp"
#include "core/registry/registry_log.hpp"
#include "core/registry/service_match.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core::registry {

// Turns a message target into the ids of the modules that should receive it. Service targets go
// through select_one, which scans the capability table once per service, caches the provider list
// under a generation number and then rotates over it using current health. select_one_now gives
// the same kind of answer without suspending, and only when the cached list is current.
// select_instance handles the other target kinds, and select_instance_for_session tries a
// session's pinned module before handing over to it.
Task<std::vector<ModuleId>> InMemoryRegistry::find_providers(std::string pattern) {
  auto caps = co_await capabilities_.read();
  std::vector<ModuleId> out;
  for (const auto& [id, declared] : *caps) {
    if (provides_match(declared.provides, pattern)) out.push_back(id);
  }
  co_return out;
}

Task<std::vector<ProviderNode>> InMemoryRegistry::find_provider_nodes(std::string pattern) {
  auto caps = co_await capabilities_.read();
  std::vector<ProviderNode> out;
  for (const auto& [id, declared] : *caps) {
    // Each row carries this registry's own node id, since its table holds only modules registered
    // here.
    if (provides_match(declared.provides, pattern)) out.push_back(ProviderNode{id, node_id_, true});
  }
  co_return out;
}

std::shared_ptr<const std::vector<ModuleId>> InMemoryRegistry::cached_providers(std::string_view service) const {
  std::lock_guard lock(provider_cache_mutex_);
  auto it = provider_cache_.find(service);
  // An entry cached at generation 5 is ignored once the counter reads 6. It stays in the map until
  // store_providers overwrites it or clears the cache, so null means "scan again", while a
  // non-null empty list means "known to have no provider".
  if (it == provider_cache_.end() || it->second.generation != capabilities_generation_.load()) return nullptr;
  return it->second.providers;
}

void InMemoryRegistry::store_providers(std::string_view service, std::uint64_t generation,
                                       std::shared_ptr<const std::vector<ModuleId>> providers) const {
  std::lock_guard lock(provider_cache_mutex_);
  // The whole map is dropped at the limit, so it never grows past 4096 entries. Lists already
  // handed out survive, because their callers share ownership of them.
  if (provider_cache_.size() >= kProviderCacheLimit) provider_cache_.clear();
  auto it = provider_cache_.find(service);
  if (it == provider_cache_.end()) it = provider_cache_.emplace(std::string(service), ProviderEntry{}).first;
  it->second = ProviderEntry{generation, std::move(providers)};
}

namespace {

// The n-th healthy provider of a non-empty list, counted round; with every provider
// unhealthy, sending somewhere beats dropping the message. Counted in place: no list per
// message.
const ModuleId* pick_provider(const std::vector<ModuleId>& providers,
                              const std::unordered_map<ModuleId, HealthStatus>& health, std::uint64_t n) {
  // Nothing to look up: no health recorded, or a lone provider, chosen healthy or not.
  if (health.empty() || providers.size() == 1) return &providers[n % providers.size()];
  // A provider with no health entry counts as healthy; only an explicit Unhealthy status excludes
  // it.
  const auto healthy = [&](const ModuleId& p) {
    auto it = health.find(p);
    return it == health.end() || it->second.kind() != HealthStatus::Kind::Unhealthy;
  };
  const auto count = static_cast<std::size_t>(std::count_if(providers.begin(), providers.end(), healthy));
  // All healthy (the usual case) or none: the n-th of the whole list, with no second pass.
  if (count == 0 || count == providers.size()) return &providers[n % providers.size()];
  // With providers A, B, C, B unhealthy and n = 7, count is 2 and pick starts at 1: A lowers it to
  // 0, B is skipped without using a turn, and C is returned.
  auto pick = n % count;
  for (const auto& p : providers) {
    if (!healthy(p)) continue;
    if (pick-- == 0) return &p;
  }
  return nullptr;
}

}  // namespace

Task<std::optional<ModuleId>> InMemoryRegistry::select_one(MessageTarget target) {
  // The name is viewed inside target, which lives in the coroutine frame, so the view stays valid
  // across the awaits below.
  auto* wanted = std::get_if<MessageTarget::Service>(&target.value);
  if (wanted == nullptr) co_return co_await ModuleRegistry::select_one(std::move(target));
  const std::string_view service = wanted->name;
  // The scan of every module is done once per service between changes of the
  // registered capabilities, not once per message.
  auto providers = cached_providers(service);
  if (!providers) {
    auto caps = co_await capabilities_.read();
    // Read while the capabilities read lock is held. Writers bump the counter under the write
    // lock, so this number belongs to exactly the table scanned below; read after the lock was
    // released, it could label an old list as current.
    const auto generation = capabilities_generation_.load();
    auto found = std::make_shared<std::vector<ModuleId>>();
    for (const auto& [id, declared] : *caps) {
      if (provides_match(declared.provides, service)) found->push_back(id);
    }
    providers = std::move(found);
    store_providers(service, generation, providers);
  }
  // An empty result is cached like any other, and it must be answered here because pick_provider
  // takes n modulo the list size.
  if (providers->empty()) co_return std::optional<ModuleId>{};
  auto health = co_await health_.read();
  // Health is read for each selection and is not part of the cache, so a health change takes
  // effect without a new generation. The returned pointer points into the provider list, which the
  // local shared_ptr keeps alive until the id is copied out.
  const auto* picked = pick_provider(*providers, *health, selection_counter_.fetch_add(1));
  if (picked == nullptr) co_return std::nullopt;
  co_return *picked;
}

// The outer nullopt means "no answer without waiting", so the caller has to use select_one; an
// engaged result holding an empty optional is a final answer that no provider exists.
std::optional<Result<std::optional<ModuleId>>> InMemoryRegistry::select_one_now(const MessageTarget& target) {
  const auto* wanted = std::get_if<MessageTarget::Service>(&target.value);
  if (wanted == nullptr) return std::nullopt;
  auto providers = cached_providers(wanted->name);
  if (!providers) return std::nullopt;
  if (providers->empty()) return Result<std::optional<ModuleId>>{};
  const ModuleId* picked = nullptr;
  if (providers->size() == 1) {
    // A lone provider is chosen healthy or not (see pick_provider): no health to read.
    selection_counter_.fetch_add(1);
    picked = &providers->front();
  } else {
    auto health = health_.try_read();
    // Leaving before the counter is advanced means that a failed attempt does not use up a turn in
    // the rotation.
    if (!health) return std::nullopt;
    picked = pick_provider(*providers, **health, selection_counter_.fetch_add(1));
  }
  if (picked == nullptr) return Result<std::optional<ModuleId>>{};
  // Copied once, straight into the answer.
  return std::optional<Result<std::optional<ModuleId>>>(std::in_place, std::in_place, std::in_place, *picked);
}

Task<std::vector<ModuleId>> InMemoryRegistry::select_instance(MessageTarget target) {
  if (std::holds_alternative<MessageTarget::Service>(target.value)) {
    auto picked = co_await select_one(std::move(target));
    if (!picked) co_return fail(std::move(picked.error()));
    // Having no provider is not an error: the caller gets an empty list, as a broadcast that
    // matches nothing does.
    if (!*picked) co_return std::vector<ModuleId>{};
    co_return std::vector<ModuleId>{std::move(**picked)};
  }
  if (auto* module = std::get_if<MessageTarget::Module>(&target.value)) {
    auto caps = co_await capabilities_.read();
    // A directly addressed module must be registered, but its health is not consulted.
    if (!caps->contains(module->id)) {
      co_return fail(CoreError::configuration(fmt::format("Module {} is not registered", module->id.to_string())));
    }
    co_return std::vector<ModuleId>{module->id};
  }
  if (auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    co_return co_await find_providers(broadcast->pattern);
  }
  if (std::holds_alternative<MessageTarget::Reply>(target.value)) co_return std::vector<ModuleId>{};

  // The last remaining alternative: std::get throws if the variant ever gains another kind that is
  // not handled above.
  const auto& endpoint_id = std::get<MessageTarget::DynamicEndpoint>(target.value).endpoint_id;
  co_return co_await endpoint_owner(endpoint_registry(), endpoint_id);
}

Task<std::vector<ModuleId>> InMemoryRegistry::select_instance_for_session(MessageTarget target,
                                                                          std::optional<RoutingSession> session) {
  if (!session) co_return co_await select_instance(std::move(target));
  // A session without an expiry time never expires here, and one that expires exactly now still
  // counts as live.
  if (session->expires_at && *session->expires_at < std::chrono::system_clock::now()) {
    KYR_LOG_DEBUG(kLogTarget, "Session expired, falling back to load balancing",
                  {{"instance_id", session->target_instance}});
    co_return co_await select_instance(std::move(target));
  }
  ModuleId wanted = parse_module_id(session->target_instance);
  bool registered = false;
  {
    // The inner scope releases the read lock before select_instance, which may take the same lock
    // again.
    auto caps = co_await capabilities_.read();
    registered = caps->contains(wanted);
  }
  if (registered) {
    KYR_LOG_DEBUG(kLogTarget, "Session-aware routing to specific instance",
                  {{"target", target.debug_string()}, {"instance_id", session->target_instance}});
    co_return std::vector<ModuleId>{std::move(wanted)};
  }
  KYR_LOG_WARN(kLogTarget, "Session target instance not found, falling back to load balancing",
               {{"instance_id", session->target_instance}});
  co_return co_await select_instance(std::move(target));
}

}  // namespace kyr::core::registry
