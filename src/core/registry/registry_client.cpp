/*
 * Answers registry calls from a time-limited cache and sends changes through a retrying write
 * path. A miss in get_module goes through fetch_module to the query callback; insert_fetched then
 * stores the answer, evicts an entry if the cache is full and tells the listeners what changed.
 * The search, capability and version methods see only what earlier fetches left in the cache.
 * register_module, unregister_module and update_health go through forward_write and touch the
 * local health map only after it succeeds. Fetches and writes share one circuit breaker name, so
 * failures of either count against both.
 */
#include "core/registry/registry_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/log/log.hpp"
#include "core/registry/service_match.hpp"

namespace kyr::core::registry {

namespace {

using mesh::registry::MeshRegistryError;
using mesh::registry::MeshResult;

constexpr std::string_view kTarget = "kyr_core::mesh::registry::client";

// The threshold counts recorded failures, not attempts: forward_write records one failure after
// its last attempt, while fetch_module records one for each failed query. With three attempts per
// write, 25 exhausted writes stand for 75 failed sends.
mesh::CircuitBreakerConfig breaker_config() {
  return {.open_timeout = std::chrono::seconds(5),
          .failure_window = std::chrono::seconds(30),
          .failure_threshold = 25,
          .success_threshold = 2};
}

// A missing key and a key set to an empty text give the same result, so callers that must tell
// them apart look the key up themselves.
std::string setting(const core::ModuleMetadata& m, const std::string& key) {
  auto it = m.config.settings.find(key);
  return it == m.config.settings.end() ? std::string() : it->second;
}

std::string not_in_cache(const ModuleId& id) { return fmt::format("Module {} not in worker cache", id.to_string()); }

// jitter factor x 100, truncated and saturated; 0 for a negative factor or NaN.
std::uint64_t jitter_percent(double factor) {
  const double p = factor * 100.0;
  // Written as a negated comparison because NaN compares false with everything and so lands here
  // too.
  if (!(p > 0.0)) return 0;
  // The conversion of an out-of-range double to an integer is undefined, so large values are
  // caught first. The maximum rounds up to 2^64 as a double, hence >= rather than >.
  if (p >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  // Truncation can lose a percent: a factor of 0.2 gives 20, but 0.29 * 100 is slightly below 29
  // in binary and gives 28.
  return static_cast<std::uint64_t>(p);
}

}  // namespace

// Provided services and dependencies are not carried over here; the methods that match on them
// read the control-plane form, which is why a cache entry holds both forms.
ModuleMetadata registry_record_of(const core::ModuleMetadata& m) {
  ModuleMetadata out;
  out.name = m.name;
  out.version = m.version;
  out.description = setting(m, "description");
  out.author = setting(m, "author");
  out.runtime = m.runtime_type;
  // Assigned only when the key exists, so an absent health check stays at the field's default
  // instead of becoming an empty text as description and author do.
  if (auto it = m.config.settings.find("health_check"); it != m.config.settings.end()) out.health_check = it->second;
  out.ext = m.ext;
  out.bundle_checksum = m.bundle_checksum;
  out.bundle_size = m.bundle_size;
  out.signing_key_fingerprint = m.signing_key_fingerprint;
  out.platforms = m.platforms;
  out.replication_factor = m.replication_factor;
  return out;
}

// breaker_ reads the clock from options_, not from the moved-from parameter, so options_ must stay
// declared before breaker_ in the class.
RegistryClient::RegistryClient(Options options)
    : options_(std::move(options)), breaker_(breaker_config(), options_.clock) {}

// The callback is swapped in as a whole behind an atomic shared pointer. A fetch already running
// holds its own reference, so replacing the callback does not destroy it under that fetch. Storing
// an empty function puts the client back to the unconfigured state.
void RegistryClient::set_query_callback(QueryCallback callback) {
  query_callback_.store(std::make_shared<const QueryCallback>(std::move(callback)));
}

void RegistryClient::set_write_callback(WriteCallback callback) {
  write_callback_.store(std::make_shared<const WriteCallback>(std::move(callback)));
}

// Four separate loads, not one snapshot: while writes are running the numbers may not add up. At
// rest, forwarded equals successes plus failures, since each return path of forward_write counts
// exactly one of the two.
RegistryClient::Counters RegistryClient::counters() const {
  return {forwarded_.load(), retries_.load(), successes_.load(), failures_.load()};
}

std::uint64_t RegistryClient::jitter(std::uint64_t max) const {
  // The clamp holds an injected source to the promised range, so a wait cannot exceed the span
  // computed by the caller.
  if (options_.random) return std::min(options_.random(max), max);
  // One generator per thread, seeded on first use, so concurrent retries need no lock here.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, max)(generator);
}

// Runs the listeners one after another on the calling thread, in the order they were added, so a
// slow listener delays the operation that raised the event.
void RegistryClient::notify(const RegistryEvent& event) const {
  std::vector<std::shared_ptr<RegistryListener>> listeners;
  {
    // The list is copied and the lock dropped before any listener runs; otherwise a listener that
    // adds another listener would deadlock on this non-recursive mutex.
    std::lock_guard lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) {
    try {
      l->on_registry_event(event);
    } catch (...) {
      // A listener's failure is its own; the registry goes on.
    }
  }
}

// --- cache --------------------------------------------------------------------

std::optional<core::ModuleMetadata> RegistryClient::live_entry(const ModuleId& id) const {
  const auto now = options_.clock->now();
  const auto ref = key_ref(id);
  return cache_.visit(ref, [&](const auto& map) -> std::optional<core::ModuleMetadata> {
    auto it = map.find(ref);
    // An entry whose expiry equals the current instant is still live; live, live_ids and evict_one
    // draw the line at the same place.
    if (it == map.end() || it->second.expires_at < now) return std::nullopt;
    return it->second.metadata;
  });
}

template <class Pred>
std::vector<ModuleId> RegistryClient::live_ids(Pred keep) const {
  // The clock is read once, so the whole scan is judged against a single instant.
  const auto now = options_.clock->now();
  std::vector<ModuleId> out;
  cache_.for_each([&](const ModuleId& id, const CachedModule& entry) {
    if (entry.expires_at >= now && keep(entry.metadata)) out.push_back(id);
  });
  return out;
}

std::optional<ModuleId> RegistryClient::evict_one() {
  const auto now = options_.clock->now();
  std::optional<ModuleId> gone;
  cache_.remove_if([&](const ModuleId& id, const CachedModule& entry) {
    // Once gone is set the predicate refuses everything else, which limits remove_if to a single
    // removal.
    if (gone || entry.expires_at >= now) return false;
    gone = id;
    return true;
  });
  // With nothing expired, the first entry the scan meets goes, whatever its age or use. On an
  // empty cache this pass finds nothing either and the result is none.
  if (!gone) {
    cache_.remove_if([&](const ModuleId& id, const CachedModule&) {
      if (gone) return false;
      gone = id;
      return true;
    });
  }
  return gone;
}

// Stores a fetched record and reports the difference to listeners. Expired entries are not dropped
// when their time runs out, so a module fetched again after expiry still has a previous entry, and
// unchanged metadata raises no second event.
void RegistryClient::insert_fetched(const ModuleId& id, const core::ModuleMetadata& metadata) {
  std::optional<ModuleId> evicted;
  auto key = cache_key(id);
  // Evicting before the insertion keeps the new entry from being its own victim. Refreshing a key
  // already present needs no room: at 2500 of 2500 entries a refresh evicts nothing, while a new
  // id evicts one and the size returns to 2500.
  if (!cache_.contains(key) && cache_.size() >= options_.cache_capacity) evicted = evict_one();
  auto previous = cache_.insert(std::move(key), CachedModule{metadata, registry_record_of(metadata), options_.clock->now() + options_.cache_ttl});
  // Events go out after the insertion, so a listener that looks at the cache finds the new entry.
  // Eviction is reported as an unregistration although the module may still exist on the control
  // plane.
  if (evicted) notify(ModuleUnregistered{*evicted});
  if (!previous || previous->metadata != metadata) {
    ModuleCapabilities caps;
    caps.provides = metadata.provides_services;
    caps.requires_ = metadata.dependencies;
    notify(ModuleRegistered{id, std::move(caps)});
  }
}

// --- writes -------------------------------------------------------------------

Task<void> RegistryClient::forward_write(WriteOperation operation) {
  // Counted before any check, so refused and unserializable writes are included.
  forwarded_.fetch_add(1);
  // The loaded pointer lives in the coroutine frame and keeps this callback alive across every
  // attempt, even if another is installed meanwhile.
  auto callback = write_callback_.load();
  if (!callback || !*callback) {
    failures_.fetch_add(1);
    co_return fail(CoreError::configuration(
        "Worker write forwarding not configured. Set write callback via RuntimeMesh or perform writes on control "
        "plane."));
  }
  const std::string name(kBreakerName);
  // Asked once per write, not per attempt: a write that has been let through runs all its attempts
  // even if the breaker opens in the meantime.
  if (auto allowed = breaker_.allow_request(name); !allowed) {
    failures_.fetch_add(1);
    co_return fail(CoreError::registry(fmt::format("Control plane circuit breaker open: {}", allowed.error().to_string())));
  }
  auto text = write_operation_json(operation);
  if (!text) {
    failures_.fetch_add(1);
    co_return fail(CoreError::registry(fmt::format("Failed to serialize write operation: {}", text.error())));
  }
  std::string last_error;
  // A configured value of 0 still gives one attempt.
  const std::uint32_t attempts = std::max<std::uint32_t>(options_.max_attempts, 1);
  for (std::uint32_t i = 0; i < attempts; ++i) {
    // The text is serialized once and copied into each attempt, so every attempt sends the same
    // bytes.
    auto result = co_await (*callback)(*text);
    if (result) {
      breaker_.record_success(name);
      successes_.fetch_add(1);
      co_return Result<void>{};
    }
    last_error = std::move(result.error());
    // Leaves before the retry is counted and before a pointless wait. Three failed attempts
    // therefore add 2 to retries_ and sleep twice.
    if (i + 1 == attempts) break;
    retries_.fetch_add(1);
    // Doubles per attempt: with a 100 ms base the waits start from 100, then 200. The exponent
    // stops at 30, which keeps the shift within 64 bits however many attempts are configured.
    const auto base = options_.retry_base_delay * (std::uint64_t{1} << std::min<std::uint32_t>(i, 30));
    const auto base_ms = static_cast<std::uint64_t>(base.count());
    const std::uint64_t p = jitter_percent(options_.jitter_factor);
    // The division tests for overflow before the product is formed, and p != 0 guards that
    // division. With base_ms 200 and p 20 the span is 200 * 20 / 100 = 40, so the wait falls
    // between 200 and 240 ms.
    const std::uint64_t span = p != 0 && base_ms > std::numeric_limits<std::uint64_t>::max() / p
                                   ? std::numeric_limits<std::uint64_t>::max() / 100
                                   : base_ms * p / 100;
    const std::uint64_t jitter_ms = jitter(span);
    const auto wait = base + std::chrono::milliseconds(jitter_ms);
    KYR_LOG_WARN(kTarget, "Write forwarding failed, retrying with jitter",
                 {{"attempt", static_cast<std::uint64_t>(i + 1)},
                  {"max_attempts", static_cast<std::uint64_t>(attempts)},
                  {"delay_ms", static_cast<std::uint64_t>(wait.count())},
                  {"base_delay_ms", base_ms},
                  {"jitter_ms", jitter_ms},
                  {"error", last_error}});
    // Waiting goes through the injected clock, so the one that drives expiry also drives the
    // retries.
    co_await options_.clock->sleep_until(options_.clock->now() + wait);
  }
  // One failure for the whole write, recorded only after the last attempt; a write that succeeds
  // on a retry records just the success.
  breaker_.record_failure(name);
  failures_.fetch_add(1);
  co_return fail(CoreError::registry(fmt::format("Write forwarding failed after {} attempts: {}", attempts,
                                                 last_error.empty() ? std::string("unknown error") : last_error)));
}

// Both parts are serialized before forward_write is called, so a failure there reaches neither the
// counters nor the breaker. The module is not put into the read cache; a later get_module still
// has to fetch it.
Task<void> RegistryClient::register_module(ModuleId module_id, ModuleCapabilities capabilities,
                                           ModuleMetadata metadata) {
  auto caps = capabilities_json(capabilities);
  if (!caps) co_return fail(CoreError::registry(fmt::format("Failed to serialize capabilities: {}", caps.error())));
  auto meta = registry_metadata_json(metadata);
  if (!meta) co_return fail(CoreError::registry(fmt::format("Failed to serialize metadata: {}", meta.error())));
  auto forwarded =
      co_await forward_write(WriteOperation::register_module(module_id, std::move(*caps), std::move(*meta)));
  if (!forwarded) co_return forwarded;
  {
    std::lock_guard lock(own_mutex_);
    // Registering the same module again resets its health to unknown.
    own_health_.insert_or_assign(module_id, HealthStatus::unknown());
  }
  co_return Result<void>{};
}

// Drops only the health entry. A cached record of the module stays readable until it expires or is
// evicted.
Task<void> RegistryClient::unregister_module(ModuleId module_id) {
  auto forwarded = co_await forward_write(WriteOperation::unregister_module(module_id));
  if (!forwarded) co_return forwarded;
  std::lock_guard lock(own_mutex_);
  own_health_.erase(module_id);
  co_return Result<void>{};
}

// The report is forwarded for any module id, but only a module registered through this client
// updates the local map and raises HealthChanged.
Task<void> RegistryClient::update_health(ModuleId module_id, HealthStatus status) {
  auto forwarded = co_await forward_write(WriteOperation::update_health(module_id, status));
  if (!forwarded) co_return forwarded;
  bool own = false;
  {
    std::lock_guard lock(own_mutex_);
    if (auto it = own_health_.find(module_id); it != own_health_.end()) {
      it->second = status;
      own = true;
    }
  }
  // Sent after own_mutex_ is released, so a listener may query health without blocking on it.
  if (own) notify(HealthChanged{module_id, std::move(status)});
  co_return Result<void>{};
}

// Knows only modules registered through this client; any other id gives unknown, not an error.
Task<HealthStatus> RegistryClient::get_health(ModuleId module_id) {
  std::lock_guard lock(own_mutex_);
  auto it = own_health_.find(module_id);
  co_return it == own_health_.end() ? HealthStatus::unknown() : it->second;
}

Task<std::unordered_map<ModuleId, HealthStatus>> RegistryClient::list_health() {
  std::lock_guard lock(own_mutex_);
  co_return own_health_;
}

// --- reads --------------------------------------------------------------------

std::optional<ModuleMetadata> RegistryClient::cached_module(const ModuleId& module_id) const {
  // Copied under the shard's read lock: one copy of the record, not two.
  auto found = cache_.find(key_ref(module_id));
  if (!found || !live(*found)) return std::nullopt;
  return found->record;
}

Task<std::optional<ModuleMetadata>> RegistryClient::get_module(ModuleId module_id) {
  {
    // A hit is copied straight into the awaited result under the shard's read lock,
    // released before anything suspends.
    auto found = cache_.find(key_ref(module_id));
    if (found && live(*found)) co_return found->record;
  }
  // The fetched record comes on the heap: a record-sized awaited value would make this
  // frame too large for Asio to reuse (it reuses frames up to about 1 KiB), and a hit
  // would pay for a fresh frame each time.
  auto fetched = co_await fetch_module(std::move(module_id));
  // Three outcomes stay distinct: a failed fetch is an error, a null pointer means the control
  // plane has no such module, and anything else is the record.
  if (!fetched) co_return fail(std::move(fetched.error()));
  if (!*fetched) co_return std::optional<ModuleMetadata>{};
  co_return std::move(**fetched);
}

// Makes one query with no retry. Nothing joins concurrent misses, so two callers missing the same
// id each ask the control plane.
Task<std::unique_ptr<ModuleMetadata>> RegistryClient::fetch_module(ModuleId module_id) {
  auto callback = query_callback_.load();
  if (!callback || !*callback) {
    co_return fail(CoreError::registry(
        MeshRegistryError::network(
            fmt::format("Module {} not in cache and no control plane query callback configured. Workers require a "
                        "query callback to fetch from control plane.",
                        module_id.to_string()))
            .to_string()));
  }
  const std::string name(kBreakerName);
  if (auto allowed = breaker_.allow_request(name); !allowed) {
    co_return fail(CoreError::registry(
        MeshRegistryError::network(fmt::format("Control plane circuit breaker open: {}", allowed.error().to_string()))
            .to_string()));
  }
  auto answer = co_await (*callback)(module_id);
  if (!answer) {
    breaker_.record_failure(name);
    co_return fail(CoreError::registry(answer.error().to_string()));
  }
  // An answer of "no such module" also counts as success: the breaker tracks whether the control
  // plane responds, not what it says. That answer is not cached, so the next lookup asks again.
  breaker_.record_success(name);
  if (!*answer) co_return std::unique_ptr<ModuleMetadata>{};
  insert_fetched(module_id, **answer);
  co_return std::make_unique<ModuleMetadata>(registry_record_of(**answer));
}

// Searches the cache alone. A provider that was never fetched, or whose entry has expired, is
// absent from the list, and no match gives an empty list rather than an error.
Task<std::vector<ModuleId>> RegistryClient::find_providers(std::string pattern) {
  co_return live_ids([&](const core::ModuleMetadata& m) { return provides_match(m.provides_services, pattern); });
}

Task<std::vector<ProviderNode>> RegistryClient::find_provider_nodes(std::string pattern) {
  auto ids = co_await find_providers(std::move(pattern));
  if (!ids) co_return fail(std::move(ids.error()));
  // Each provider is attributed to the first configured control-plane peer, or to an empty name
  // when there are none; the cache does not record where a module runs.
  const std::string node =
      options_.control_plane_peers.empty() ? std::string() : options_.control_plane_peers.front();
  std::vector<ProviderNode> out;
  out.reserve(ids->size());
  for (auto& id : *ids) out.push_back(ProviderNode{std::move(id), node, false});
  co_return out;
}

// An absent or expired module gives false, the same answer as a module lacking the capability.
Task<bool> RegistryClient::check_capability(ModuleId module_id, std::string name) {
  auto entry = live_entry(module_id);
  if (!entry) co_return false;
  co_return std::ranges::any_of(entry->provides_services,
                                [&](const std::string& provided) { return pattern_admits(provided, name); });
}

// Despite the singular name, service and broadcast targets return every live match, leaving the
// choice to the caller. A target of no handled kind gives an empty list.
Task<std::vector<ModuleId>> RegistryClient::select_instance(MessageTarget target) {
  if (const auto* service = std::get_if<MessageTarget::Service>(&target.value)) {
    co_return co_await find_providers(service->name);
  }
  if (const auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    co_return co_await find_providers(broadcast->pattern);
  }
  if (const auto* module = std::get_if<MessageTarget::Module>(&target.value)) {
    // Tests presence only, not expiry, so a module can still be addressed directly after its entry
    // runs out, until it is evicted.
    if (!cached(module->id)) {
      co_return fail(
          CoreError::configuration(fmt::format("Module {} not found in worker cache", module->id.to_string())));
    }
    co_return std::vector<ModuleId>{module->id};
  }
  if (const auto* endpoint = std::get_if<MessageTarget::DynamicEndpoint>(&target.value)) {
    std::shared_ptr<endpoints::EndpointRegistry> registry;
    {
      // The pointer is copied under the lock and the lock released before the co_await below; a
      // mutex held across a suspension could be unlocked on another thread.
      std::lock_guard lock(endpoint_mutex_);
      registry = endpoints_;
    }
    co_return co_await endpoint_owner(std::move(registry), endpoint->endpoint_id);
  }
  co_return std::vector<ModuleId>{};
}

Task<std::vector<ModuleId>> RegistryClient::select_instance_for_session(MessageTarget target,
                                                                        std::optional<RoutingSession> session) {
  (void)session;
  co_return co_await select_instance(std::move(target));
}

// Succeeds when each dependency has at least one live provider in the cache, and stops at the
// first without one. The scan includes the module itself, so it can satisfy its own dependency. An
// empty dependency list succeeds.
Task<void> RegistryClient::resolve_dependencies(ModuleId module_id) {
  auto entry = cache_.get(cache_key(module_id));
  if (!entry) co_return fail(CoreError::configuration(not_in_cache(module_id)));
  if (!live(*entry)) {
    co_return fail(CoreError::configuration(fmt::format("Module {} cache entry expired", module_id.to_string())));
  }
  for (const auto& dependency : entry->metadata.dependencies) {
    auto providers = live_ids([&](const core::ModuleMetadata& m) { return provides_match(m.provides_services, dependency); });
    if (providers.empty()) {
      co_return fail(CoreError::configuration(fmt::format("Dependency {} not found in worker cache", dependency)));
    }
  }
  co_return Result<void>{};
}

// A null listener is ignored and still reported as success. Adding the same listener twice makes
// it hear each event twice, and the client shares ownership of it.
Task<void> RegistryClient::add_change_listener(std::shared_ptr<RegistryListener> listener) {
  if (listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
  }
  co_return Result<void>{};
}

Task<std::vector<ModuleId>> RegistryClient::list_modules() {
  co_return live_ids([](const core::ModuleMetadata&) { return true; });
}

Task<std::optional<ModuleCapabilities>> RegistryClient::get_capabilities(ModuleId module_id) {
  auto entry = live_entry(module_id);
  if (!entry) co_return std::optional<ModuleCapabilities>{};
  ModuleCapabilities caps;
  // live_entry returned a private copy, so its lists can be moved out without touching the cache.
  caps.provides = std::move(entry->provides_services);
  caps.requires_ = std::move(entry->dependencies);
  co_return caps;
}

// The requirements are default-constructed for any cached module, expired or not; only an id
// missing from the cache is an error.
Task<ModuleRequirements> RegistryClient::get_requirements(ModuleId module_id) {
  if (!cached(module_id)) co_return fail(CoreError::configuration(not_in_cache(module_id)));
  co_return ModuleRequirements{};
}

MeshTask<std::vector<std::pair<ModuleId, ExtensionValue>>> RegistryClient::find_modules_by_extension(std::string key) {
  const auto now = options_.clock->now();
  std::vector<std::pair<ModuleId, ExtensionValue>> out;
  cache_.for_each([&](const ModuleId& id, const CachedModule& entry) {
    if (entry.expires_at < now) return;
    if (auto it = entry.metadata.ext.find(key); it != entry.metadata.ext.end()) out.emplace_back(id, it->second);
  });
  co_return out;
}

MeshTask<void> RegistryClient::register_deployment(DeploymentConfig config) {
  (void)config;
  co_return fail(MeshRegistryError::configuration(
      "Worker nodes cannot register deployments directly. Deployment registration must be performed on control "
      "plane nodes."));
}

// A missing module is an error, while a module without the key gives an empty optional.
MeshTask<std::optional<ExtensionValue>> RegistryClient::get_module_extension(ModuleId module_id, std::string key) {
  auto entry = live_entry(module_id);
  if (!entry) co_return fail(MeshRegistryError::module_not_found(std::move(module_id)));
  auto it = entry->ext.find(key);
  if (it == entry->ext.end()) co_return std::optional<ExtensionValue>{};
  co_return std::optional<ExtensionValue>(std::move(it->second));
}

Task<std::vector<ModuleId>> RegistryClient::list_module_versions(std::string service_pattern,
                                                                 std::optional<semver::VersionReq> requirement) {
  const auto now = options_.clock->now();
  std::vector<std::pair<ModuleId, std::string>> matching;
  cache_.for_each([&](const ModuleId& id, const CachedModule& entry) {
    if (entry.expires_at >= now && provides_match(entry.metadata.provides_services, service_pattern)) {
      matching.emplace_back(id, entry.metadata.version);
    }
  });
  // The scan only collects ids and version texts; filtering by requirement and ordering happen
  // afterwards on the copies.
  co_return newest_first(std::move(matching), requirement);
}

// The hook through which the resolution helpers, given *this as their lookup, come back for
// candidates.
Task<std::vector<ModuleId>> RegistryClient::provider_versions(std::string pattern,
                                                              std::optional<semver::VersionReq> requirement) {
  co_return co_await list_module_versions(std::move(pattern), std::move(requirement));
}

boost::asio::awaitable<std::optional<std::string>> RegistryClient::provider_version_text(ModuleId provider) {
  auto entry = cache_.get(cache_key(provider));
  // Expiry is not checked, so a provider listed a moment ago still yields its version if its entry
  // ran out in between.
  if (!entry) co_return std::nullopt;
  co_return std::move(entry->metadata.version);
}

// The helper works on a reference to this client, so the client must outlive the returned task.
MeshTask<ProviderSelections> RegistryClient::find_providers_by_version(std::vector<ServiceRequirement> requirements) {
  co_return co_await resolve_by_version(*this, std::move(requirements), true);
}

MeshTask<ProviderSelections> RegistryClient::select_provider(tarn::TarnManifest manifest) {
  co_return co_await resolve_for_manifest(*this, std::move(manifest.requires_section.services));
}

MeshTask<ProviderSelections> RegistryClient::find_provider(std::vector<ServiceRequirement> requirements) {
  co_return co_await resolve_with_fallback(*this, std::move(requirements));
}

// --- refused and local --------------------------------------------------------

Task<Uuid> RegistryClient::register_event_subscription(ModuleId module_id, std::string topic_pattern) {
  (void)module_id;
  (void)topic_pattern;
  co_return fail(CoreError::configuration(
      "Worker nodes cannot register event subscriptions directly. Subscriptions must be registered on control plane "
      "nodes."));
}

Task<void> RegistryClient::unregister_event_subscription(Uuid subscription_id) {
  (void)subscription_id;
  co_return fail(CoreError::configuration("Worker nodes cannot unregister event subscriptions directly."));
}

// Reads about subscriptions answer with an empty list, whereas the calls that would change
// subscriptions fail.
Task<std::vector<SubscriptionMetadata>> RegistryClient::find_event_subscribers(std::string topic) {
  (void)topic;
  co_return std::vector<SubscriptionMetadata>{};
}

Task<std::vector<SubscriptionMetadata>> RegistryClient::list_module_subscriptions(ModuleId module_id) {
  (void)module_id;
  co_return std::vector<SubscriptionMetadata>{};
}

Task<std::vector<std::pair<Uuid, std::string>>> RegistryClient::list_event_subscriptions() {
  co_return std::vector<std::pair<Uuid, std::string>>{};
}

// Schemas live in their own map, without expiry or capacity limit, and are never forwarded.
Task<void> RegistryClient::store_config_schema(std::string module_key, config::ConfigSchema schema) {
  schemas_.insert(std::move(module_key), std::move(schema));
  co_return Result<void>{};
}

Task<std::optional<config::ConfigSchema>> RegistryClient::get_config_schema(std::string module_key) {
  co_return schemas_.get(module_key);
}

Task<void> RegistryClient::store_deployment_config(std::string module_key, DeploymentRecord record) {
  (void)module_key;
  (void)record;
  co_return fail(CoreError::configuration("Worker nodes cannot store deployments directly."));
}

Task<std::optional<DeploymentRecord>> RegistryClient::get_deployment_config(std::string module_key) {
  (void)module_key;
  co_return std::optional<DeploymentRecord>{};
}

void RegistryClient::set_endpoint_registry(std::shared_ptr<endpoints::EndpointRegistry> registry) {
  std::lock_guard lock(endpoint_mutex_);
  // The first non-null registry stays for the client's lifetime and later calls are ignored;
  // passing null first leaves the place open.
  if (!endpoints_) endpoints_ = std::move(registry);
}

}  // namespace kyr::core::registry
