/*
 * Keeps an in-memory view of the replicated registry in step with the state machine. The drain
 * takes queued events in order and either applies one command to the maps or, for a reload event,
 * rebuilds the view from the database; both ways share their helpers and are meant to end in the
 * same view. A map entry is changed under its shard lock, which is not held across a wait, while
 * the stats lock spans a whole apply. After each event, applied or failed, the drain advances the
 * index that waiters poll. A sorted text form lets two views be compared.
 */
#include "core/mesh/registry/registry_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/mesh/raft/command_checks.hpp"
#include "core/mesh/storage/registry_rows.hpp"
#include "core/mesh/storage/registry_view_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/types/deployment_config_json.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core::mesh::registry {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Proposal times outside about ±280 years would overflow nanoseconds: clamped.
UtcTime time_of_ms(std::int64_t ms) {
  // 1 ms is 1,000,000 ns, so the limit of 9 × 10^12 ms becomes 9 × 10^18 ns, just under the 64-bit
  // maximum of about 9.22 × 10^18. A larger input ends up at the limit instead of overflowing.
  constexpr std::int64_t kLimit = 9'000'000'000'000;
  return UtcTime(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}

// Rounds towards the past: half a millisecond before the epoch gives -1, where a plain cast would
// give 0.
std::int64_t ms_of(UtcTime t) { return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count(); }

// A provider starts out healthy, with `at` as its heartbeat. The live path passes the command's
// proposal time, not the local clock, so each node records the same value.
ProviderInfo make_provider(const ModuleId& id, const std::string& node, std::string endpoint, UtcTime at) {
  ProviderInfo p;
  p.module_id = id;
  p.node_id = node;
  p.endpoint = std::move(endpoint);
  p.last_heartbeat = std::chrono::time_point_cast<std::chrono::system_clock::duration>(at);
  p.healthy = true;
  return p;
}

ModulePlacement make_placement(const ModuleId& id, const std::string& node, ModuleState state) {
  ModulePlacement p;
  p.module_id = id;
  p.node_id = node;
  p.state = state;
  return p;
}

// Counted anew from the map, so registering a module again or removing an unknown one cannot make
// the figure drift.
void set_module_count(RegistryState& state, RegistryStats& stats) { stats.module_count = state.modules.size(); }

// Registers the module's services and its "module:" provider on `node`; the first
// refusal ends it.
boost::asio::awaitable<MeshResult<void>> register_module_providers(RegistryState& state, ModuleId id,
                                                                   std::vector<std::string> services, std::string node,
                                                                   UtcTime at) {
  // The extra entry gives even a module without services one provider. On node "n1" each provider
  // gets the endpoint "n1:8080".
  services.push_back(fmt::format("module:{}", id.to_string()));
  for (auto& service : services) {
    auto provider = make_provider(id, node, fmt::format("{}:8080", node), at);
    auto ok = co_await state.register_provider(std::move(service), std::move(provider));
    if (!ok) co_return std::unexpected(MeshRegistryError::configuration(ok.error().to_string()));
  }
  co_return MeshResult<void>{};
}

boost::asio::awaitable<void> unregister_module_providers(RegistryState& state, ModuleId id,
                                                         std::vector<std::string> services, std::string node) {
  // Has to build the same names as register_module_providers(), and `services` has to be the list
  // used at registration; a name missing here would leave its provider behind.
  services.push_back(fmt::format("module:{}", id.to_string()));
  for (auto& service : services) {
    // A failure is dropped: the module goes anyway.
    (void)co_await state.unregister_provider(std::move(service), id, node);
  }
}

// Takes `member` out of the list at `key` under the shard lock and drops the entry once its list
// is empty, since a rebuild makes no empty entries. Unknown keys and members are ignored.
void erase_from(ShardedMap<ModuleId, std::vector<ModuleId>>& map, const ModuleId& key, const ModuleId& member) {
  map.modify(key, [&](auto& m) {
    auto it = m.find(key);
    if (it == m.end()) return;
    std::erase(it->second, member);
    if (it->second.empty()) m.erase(it);
  });
}

// Replaces the module's dependency list; its dependents entries follow, one each, so
// the maps are what a rebuild from the database makes.
void set_dependencies(RegistryState& state, const ModuleId& id, const std::vector<std::string>& texts) {
  // Old links go first. When the list changes from A, B to B, C, the module leaves the dependents
  // of A and B and is then added to those of B and C.
  if (auto old = state.dependencies.remove(id)) {
    for (const auto& d : *old) erase_from(state.dependents, d, id);
  }
  if (texts.empty()) return;
  std::vector<ModuleId> deps;
  deps.reserve(texts.size());
  for (const auto& t : texts) deps.push_back(parse_module_id(t, MissingInstance::Empty));
  for (const auto& d : deps) {
    state.dependents.modify(d, [&](auto& m) {
      auto& list = m[d];
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    });
  }
  state.dependencies.insert(id, std::move(deps));
}

void unlink_topic(RegistryState& state, const std::string& pattern, const UuidBytes& id) {
  state.topic_subscriptions.modify(pattern, [&](auto& m) {
    auto it = m.find(pattern);
    if (it == m.end()) return;
    it->second.erase(id);
    if (it->second.empty()) m.erase(it);
  });
}

void add_subscription(RegistryState& state, const UuidBytes& id, const SubscriptionMetadata& metadata) {
  // insert() hands back the replaced subscription, which is where the former pattern can still be
  // read. A move from pattern P to Q leaves P's set; with an unchanged pattern the set insert
  // below has no effect.
  auto old = state.subscriptions.insert(id, metadata);
  // A replaced subscription leaves its former pattern, as it does in the database.
  if (old && old->topic_pattern != metadata.topic_pattern) unlink_topic(state, old->topic_pattern, id);
  state.topic_subscriptions.modify(metadata.topic_pattern, [&](auto& m) { m[metadata.topic_pattern].insert(id); });
}

template <class Owns>
void drop_subscriptions_of(RegistryState& state, Owns owns) {
  // Collected first and removed afterwards, so the map is not changed while for_each is still
  // walking it. The pattern is copied because unlink_topic() needs it after the record is gone.
  std::vector<std::pair<UuidBytes, std::string>> gone;
  state.subscriptions.for_each([&](const UuidBytes& id, const SubscriptionMetadata& m) {
    if (owns(m.module_id)) gone.emplace_back(id, m.topic_pattern);
  });
  for (const auto& [id, pattern] : gone) {
    state.subscriptions.remove(id);
    unlink_topic(state, pattern, id);
  }
}

// A null `metadata` stands for a removed module. By the time the hook runs the maps are already
// changed, so an exception from a listener is logged and the apply goes on.
void call_change_hook(RegistryState& state, const ModuleId& id, const ModuleMetadata* metadata) {
  try {
    state.module_change_hook.call(id, metadata);
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kDistributedLogTarget, "Registry change listener failed", {{"error", e.what()}});
  }
}

// ---- module commands ----

boost::asio::awaitable<MeshResult<void>> register_module(RegistryState& state, RegistryStats& stats,
                                                         const KyrCommand::RegisterModule& c, UtcTime at) {
  // A re-registration first takes the providers of the former placements away: the
  // module may now sit elsewhere or provide other services, and a rebuild derives the
  // providers from the current placements and services only.
  if (auto old = state.modules.get(c.module_id)) {
    // The former services come from the old metadata and the former nodes from the old placements,
    // so both have to be read before the inserts below overwrite them.
    if (auto placed = state.placements.get(c.module_id)) {
      for (const auto& p : *placed) {
        co_await unregister_module_providers(state, c.module_id, old->provides_services, p.node_id);
      }
    }
  }
  ModuleMetadata metadata = c.metadata;
  // As the state machine stores it: the command's bundle figures.
  record_bundle(metadata, c.bundle_checksum, c.bundle_size);
  state.modules.insert(c.module_id, metadata);
  state.module_states.insert(c.module_id, ModuleState::Loading);
  // With node_id n1 and target nodes n2 and n3 the module is placed on n2 and n3 and not on n1; n1
  // is used only when no target is given.
  const std::vector<std::string> nodes = c.target_nodes.empty() ? std::vector<std::string>{c.node_id} : c.target_nodes;
  std::vector<ModulePlacement> list;
  list.reserve(nodes.size());
  for (const auto& n : nodes) list.push_back(make_placement(c.module_id, n, ModuleState::Loading));
  state.placements.insert(c.module_id, std::move(list));
  set_dependencies(state, c.module_id, metadata.dependencies);
  for (const auto& n : nodes) {
    auto ok = co_await register_module_providers(state, c.module_id, metadata.provides_services, n, at);
    if (!ok) co_return ok;
  }
  set_module_count(state, stats);
  // Watchers and the hook come last, when maps, providers and count already show the registration.
  co_await state.watch().notify_module_change(metadata, c.module_id);
  call_change_hook(state, c.module_id, &metadata);
  co_return MeshResult<void>{};
}

boost::asio::awaitable<MeshResult<void>> bulk_register(RegistryState& state, RegistryStats& stats,
                                                       const KyrCommand::BulkRegisterModules& c, UtcTime at) {
  // Each entry adds c.node_id to the module's placements and keeps the nodes already there, unlike
  // register_module(), which replaces the list.
  for (const auto& e : c.modules) {
    ModuleMetadata metadata = e.metadata;
    record_bundle(metadata, e.bundle_checksum, e.bundle_size);
    state.modules.insert(e.module_id, metadata);
    state.module_states.insert(e.module_id, ModuleState::Loading);
    // Once per node: applied twice (a reload that already held the entry, then its
    // event) the view stays the same.
    state.placements.modify(e.module_id, [&](auto& m) {
      auto& list = m[e.module_id];
      if (std::none_of(list.begin(), list.end(), [&](const ModulePlacement& p) { return p.node_id == c.node_id; })) {
        list.push_back(make_placement(e.module_id, c.node_id, ModuleState::Loading));
      }
    });
    set_dependencies(state, e.module_id, metadata.dependencies);
    auto ok = co_await register_module_providers(state, e.module_id, metadata.provides_services, c.node_id, at);
    if (!ok) co_return ok;
    co_await state.watch().notify_module_change(metadata, e.module_id);
    call_change_hook(state, e.module_id, &metadata);
  }
  set_module_count(state, stats);
  co_return MeshResult<void>{};
}

// The state machine rewrites the module's row (state back to loading) and keeps its
// placements; the view follows.
boost::asio::awaitable<MeshResult<void>> update_module(RegistryState& state, RegistryStats& stats,
                                                       const KyrCommand::UpdateModule& c, UtcTime at) {
  ModuleMetadata metadata = c.new_metadata;
  record_bundle(metadata, c.new_checksum, c.new_size);
  auto old = state.modules.insert(c.module_id, metadata);
  state.module_states.insert(c.module_id, ModuleState::Loading);
  // A copy taken under the shard lock, because the provider calls below wait and must run without
  // it. For a module without placements it stays empty and no provider is touched.
  std::vector<ModulePlacement> placed;
  state.placements.modify(c.module_id, [&](auto& m) {
    auto it = m.find(c.module_id);
    if (it == m.end()) return;
    for (auto& p : it->second) p.state = ModuleState::Loading;
    placed = it->second;
  });
  set_dependencies(state, c.module_id, metadata.dependencies);
  for (const auto& p : placed) {
    // Old before new: with services going from A, B to B, C, this withdraws A and B, and the call
    // after it registers B and C. The other order would take B away again.
    if (old) co_await unregister_module_providers(state, c.module_id, old->provides_services, p.node_id);
    auto ok = co_await register_module_providers(state, c.module_id, metadata.provides_services, p.node_id, at);
    if (!ok) co_return ok;
  }
  set_module_count(state, stats);
  co_await state.watch().notify_module_change(metadata, c.module_id);
  call_change_hook(state, c.module_id, &metadata);
  co_return MeshResult<void>{};
}

// Sets the module's state and that of each of its placements alike, then tells the watchers. The
// notice goes out even for a module the view does not hold; the previous state is given as Loading
// when none is recorded.
boost::asio::awaitable<void> set_state(RegistryState& state, ModuleId id, ModuleState next) {
  const ModuleState previous = state.module_states.get(id).value_or(ModuleState::Loading);
  // No entry for a module the view does not hold: the database has no module row for
  // it either, so a rebuild would not make one.
  if (state.modules.contains(id)) state.module_states.insert(id, next);
  state.placements.modify(id, [&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    for (auto& p : it->second) p.state = next;
  });
  co_await state.watch().notify_state_change(std::move(id), static_cast<std::uint8_t>(previous),
                                             static_cast<std::uint8_t>(next));
}

// Takes out a module with its state, placements, providers and own dependency list, then the
// subscriptions that `owns` picks: a plain removal compares whole ids, a revocation compares key
// text.
template <class Owns>
boost::asio::awaitable<void> remove_module(RegistryState& state, RegistryStats& stats, ModuleId id, Owns owns) {
  // Providers go first, while metadata and placements can still name them. An unknown module skips
  // this, yet the removals, the notice and the hook below still run.
  if (auto metadata = state.modules.get(id)) {
    auto placed = state.placements.get(id).value_or(std::vector<ModulePlacement>{});
    for (const auto& p : placed) {
      co_await unregister_module_providers(state, id, metadata->provides_services, p.node_id);
    }
  }
  state.modules.remove(id);
  state.module_states.remove(id);
  state.placements.remove(id);
  if (auto deps = state.dependencies.remove(id)) {
    for (const auto& d : *deps) erase_from(state.dependents, d, id);
  }
  state.dependents.remove(id);
  drop_subscriptions_of(state, owns);
  set_module_count(state, stats);
  co_await state.watch().notify_module_removed(id);
  call_change_hook(state, id, nullptr);
}

// ---- the other commands ----

void register_deployment(RegistryState& state, const std::string& name, const std::string& version,
                         const DeploymentConfig& config, UtcTime at, bool keep_registered_at) {
  DeploymentKey key{name, version};
  // A deployment registered at 1000 and updated at 5000 keeps 1000 as its registration time and
  // gets 5000 as last update; a new registration at 9000 sets both to 9000. An update without an
  // earlier record counts as the first registration.
  UtcTime registered = at;
  if (keep_registered_at) {
    if (auto earlier = state.deployment_configs.get(key)) registered = earlier->registered_at;
  }
  state.deployment_configs.insert(std::move(key), DeploymentRecord{name, version, config, registered, at});
}

void unregister_subscription(RegistryState& state, const UuidBytes& id) {
  // The removed record is needed for its pattern, so an unknown id can only be warned about; the
  // topic sets are left alone then.
  auto removed = state.subscriptions.remove(id);
  const std::string text = Uuid(id).to_string();
  if (!removed) {
    KYR_LOG_WARN(kDistributedLogTarget, "Attempted to unregister non-existent subscription", {{"subscription_id", text}});
    return;
  }
  unlink_topic(state, removed->topic_pattern, id);
  KYR_LOG_DEBUG(kDistributedLogTarget, "Event subscription unregistered from in-memory state",
                {{"subscription_id", text}, {"topic_pattern", removed->topic_pattern}});
}

// A refusal from service discovery is logged and goes no further: apply_command() still reports
// success. The commands that register or update modules differ, since there a refusal fails the
// apply.
boost::asio::awaitable<void> register_service_provider(RegistryState& state,
                                                       const KyrCommand::RegisterServiceProvider& c, UtcTime at) {
  auto provider = make_provider(provider_module_id(c.module_id), c.node_id, c.endpoint, at);
  auto service = c.service_name;
  auto ok = co_await state.register_provider(std::move(service), std::move(provider));
  if (ok) {
    KYR_LOG_INFO(kDistributedLogTarget, fmt::format("✅ Service provider {} registered via Raft on node {} (from node {})",
                                                    c.service_name, state.node_id(), c.node_id));
  } else {
    KYR_LOG_WARN(kDistributedLogTarget,
                 fmt::format("Failed to register service provider {}: {}", c.service_name, ok.error().to_string()));
  }
}

boost::asio::awaitable<void> unregister_service_provider(RegistryState& state,
                                                         const KyrCommand::UnregisterServiceProvider& c) {
  auto service = c.service_name;
  auto node = c.node_id;
  auto id = unregistered_provider_module_id(c.service_name);
  auto ok = co_await state.unregister_provider(std::move(service), std::move(id), std::move(node));
  if (ok) {
    KYR_LOG_DEBUG(kDistributedLogTarget,
                  fmt::format("Service provider {} unregistered via Raft on node {}", c.service_name, c.node_id));
  } else {
    KYR_LOG_WARN(kDistributedLogTarget,
                 fmt::format("Failed to unregister service provider {}: {}", c.service_name, ok.error().to_string()));
  }
}

// The lambda's answer has three values: nothing for a module without placements, which ends
// silently; false when the failed node held none, which is logged; true when the placement moved.
// A module on n1 and n2 whose n1 failed ends up on n2 and the new node.
boost::asio::awaitable<void> replace_placement(RegistryState& state, const KyrCommand::ReplaceModulePlacement& c,
                                               UtcTime at) {
  // Changed under the shard lock, which is released before any wait.
  const std::optional<bool> moved = state.placements.modify(c.module_id, [&](auto& m) -> std::optional<bool> {
    auto it = m.find(c.module_id);
    if (it == m.end()) return std::nullopt;
    if (std::erase_if(it->second, [&](const ModulePlacement& p) { return p.node_id == c.failed_node_id; }) == 0) {
      return false;
    }
    it->second.push_back(make_placement(c.module_id, c.new_node_id, ModuleState::Loading));
    return true;
  });
  const std::string id_text = c.module_id.to_string();
  if (!moved) co_return;
  if (!*moved) {
    KYR_LOG_WARN(kDistributedLogTarget,
                 fmt::format("Module {} had no placement on failed node {}", id_text, c.failed_node_id));
    co_return;
  }
  KYR_LOG_INFO(kDistributedLogTarget,
               fmt::format("Module {} re-placed: {} -> {}", id_text, c.failed_node_id, c.new_node_id));
  auto metadata = state.modules.get(c.module_id);
  if (!metadata) co_return;
  // Its "module:" provider moves too, as a rebuild derives it from the placements.
  co_await unregister_module_providers(state, c.module_id, metadata->provides_services, c.failed_node_id);
  // A refusal is dropped here; the placement has moved.
  (void)co_await register_module_providers(state, c.module_id, metadata->provides_services, c.new_node_id, at);
  // The new node's listeners learn of it as of a registration: it is theirs to start now.
  call_change_hook(state, c.module_id, &*metadata);
}

// Invalidates first and publishes second, so the event does not go out ahead of the invalidation.
// Both calls share one try: if the first throws, the event is skipped too. Each success line is
// logged only when its call returns true.
void capability_change(RegistryState& state, const std::string& module, const std::optional<std::string>& version,
                       std::string_view change_type, const std::vector<std::string>& capabilities,
                       const ActorContext& actor) {
  // An installed callback that throws must not end the apply.
  try {
    if (state.capability_invalidation_callback.call(module)) {
      KYR_LOG_INFO(kDistributedLogTarget, "Capability override applied - CapabilityValidator cache invalidated",
                   {{"module", module}});
    }
    if (state.capability_event_callback.call(module, version, change_type, capabilities, actor.fingerprint)) {
      KYR_LOG_DEBUG(kDistributedLogTarget, "Capability event published",
                    {{"module", module}, {"change_type", change_type}});
    }
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kDistributedLogTarget, "Capability callback failed", {{"module", module}, {"error", e.what()}});
  }
}

// Registry key text (as a revocation reports it) to the modules of the view it names.
std::vector<ModuleId> modules_with_key(RegistryState& state, const std::string& key) {
  // Collected into a vector because the callers then change states or remove modules, which should
  // not happen while the map is being walked.
  std::vector<ModuleId> out;
  state.modules.for_each([&](const ModuleId& id, const ModuleMetadata&) {
    if (module_key(id) == key) out.push_back(id);
  });
  return out;
}

// Applies one command to the view. The commands that register or update modules return their own
// result; the other branches end in success, also when they only logged a warning. A command type
// without a branch leaves the view as it is.
boost::asio::awaitable<MeshResult<void>> apply_command(RegistryState& state, const RegistryEvent& event,
                                                       RegistryStats& stats) {
  using C = KyrCommand;
  // The proposal time travels with the event, so each node, and each replay of the event, stamps
  // the same times.
  const UtcTime at = time_of_ms(event.proposed_at_ms);
  const auto& v = event.command.value;
  if (const auto* c = std::get_if<C::RegisterModule>(&v)) co_return co_await register_module(state, stats, *c, at);
  if (const auto* c = std::get_if<C::BulkRegisterModules>(&v)) co_return co_await bulk_register(state, stats, *c, at);
  if (const auto* c = std::get_if<C::UpdateModule>(&v)) co_return co_await update_module(state, stats, *c, at);
  if (const auto* c = std::get_if<C::UpdateModuleState>(&v)) {
    co_await set_state(state, c->module_id, parse_module_state(c->state));
  } else if (const auto* c = std::get_if<C::RemoveModule>(&v)) {
    const ModuleId& id = c->module_id;
    co_await remove_module(state, stats, id, [&id](const ModuleId& owner) { return owner == id; });
  } else if (const auto* c = std::get_if<C::RegisterModuleWithConfig>(&v)) {
    register_deployment(state, c->module_name, c->module_version, c->deployment_config, at, false);
  } else if (const auto* c = std::get_if<C::UpdateModuleConfig>(&v)) {
    register_deployment(state, c->module_name, c->module_version, c->deployment_config, at, true);
  } else if (const auto* c = std::get_if<C::RevokeTrustPolicy>(&v)) {
    (void)c;
    // The affected modules come from the event's lists, not from the command, which is why `c`
    // goes unused here.
    for (const auto& key : event.quarantined) {
      for (auto& id : modules_with_key(state, key)) co_await set_state(state, std::move(id), ModuleState::Quarantined);
    }
    for (const auto& key : event.terminated) {
      auto owns = [&key](const ModuleId& owner) { return module_key(owner) == key; };
      auto ids = modules_with_key(state, key);
      for (auto& id : ids) co_await remove_module(state, stats, std::move(id), owns);
      // With several modules under one key, the first removal already drops the subscriptions of
      // them all, since `owns` matches by key; the later ones find none. With no module in the
      // view the subscriptions are dropped here directly.
      if (ids.empty()) drop_subscriptions_of(state, owns);
    }
  } else if (const auto* c = std::get_if<C::RegisterEventSubscription>(&v)) {
    add_subscription(state, c->subscription_id, c->metadata);
    KYR_LOG_DEBUG(kDistributedLogTarget, "Event subscription registered in-memory",
                  {{"subscription_id", Uuid(c->subscription_id).to_string()},
                   {"topic_pattern", c->metadata.topic_pattern},
                   {"module_id", c->metadata.module_id.to_string()},
                   {"node_id", c->metadata.node_id}});
  } else if (const auto* c = std::get_if<C::UnregisterEventSubscription>(&v)) {
    unregister_subscription(state, c->subscription_id);
  } else if (const auto* c = std::get_if<C::RegisterServiceProvider>(&v)) {
    co_await register_service_provider(state, *c, at);
  } else if (const auto* c = std::get_if<C::UnregisterServiceProvider>(&v)) {
    co_await unregister_service_provider(state, *c);
  } else if (const auto* c = std::get_if<C::ReplaceModulePlacement>(&v)) {
    co_await replace_placement(state, *c, at);
  } else if (const auto* c = std::get_if<C::MarkNodeFailed>(&v)) {
    // Only the set of active nodes changes. Placements on the failed node stay until a
    // ReplaceModulePlacement or another command changes them.
    state.active_nodes.remove(c->node_id);
    KYR_LOG_WARN(kDistributedLogTarget, fmt::format("Node {} marked as failed: {}. Active nodes remaining: {}",
                                                    c->node_id, c->reason, state.active_nodes.size()));
  } else if (const auto* c = std::get_if<C::MarkNodeHealthy>(&v)) {
    state.active_nodes.insert(c->node_id, at);
    KYR_LOG_INFO(kDistributedLogTarget,
                 fmt::format("Node {} marked as healthy. Active nodes: {}", c->node_id, state.active_nodes.size()));
  } else if (const auto* c = std::get_if<C::GrantCapabilities>(&v)) {
    capability_change(state, c->module_name, c->module_version, "grant", c->capabilities, c->actor);
  } else if (const auto* c = std::get_if<C::RevokeCapabilities>(&v)) {
    capability_change(state, c->module_name, c->module_version, "revoke", c->capabilities, c->actor);
  } else if (const auto* c = std::get_if<C::ClearCapabilityOverrides>(&v)) {
    capability_change(state, c->module_name, c->module_version, "clear", {}, c->actor);
  }
  co_return MeshResult<void>{};
}

// Every row of one key/value module, values in clear.
boost::asio::awaitable<StorageResult<std::vector<std::pair<std::string, Bytes>>>> read_rows(SqliteStorage& storage,
                                                                                          std::string_view module) {
  auto body = [key = storage.key(), module = std::string(module)](MeshConnection& c) {
    ViewRowWriter rows{c, key, 0};
    return rows.list(module);
  };
  co_return co_await storage.run<std::vector<std::pair<std::string, Bytes>>>("Failed to read registry rows: {}",
                                                                            nullptr, std::move(body));
}

constexpr std::string_view kMeshLogTarget = "kyr_core::mesh";

// A failing refresh must not stop the drain: the view has the command already.
boost::asio::awaitable<void> call_applied(RegistryState& state, KyrCommand command) {
  // Loaded once into a local that the coroutine keeps for the whole call, so replacing the
  // callback during the wait does not affect this run.
  auto callback = state.applied_callback.load();
  if (!callback || !*callback) co_return;
  try {
    co_await (*callback)(std::move(command));
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kMeshLogTarget, "Registry callback failed", {{"error", e.what()}});
  }
}

void skip_row(std::string_view module, const std::string& key) {
  KYR_LOG_WARN(kDistributedLogTarget, "Skipped an undecodable registry row", {{"module", module}, {"key", key}});
}

}  // namespace

// Case does not matter and "running" is a second name for Active, so "RUNNING" gives Active.
// Unknown or empty text gives Failed and an error in the log; the return value does not show that
// the text was unknown.
ModuleState parse_module_state(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  static constexpr std::pair<std::string_view, ModuleState> kStates[] = {
      {"loading", ModuleState::Loading},   {"active", ModuleState::Active},   {"running", ModuleState::Active},
      {"failed", ModuleState::Failed},     {"stopping", ModuleState::Stopping}, {"stopped", ModuleState::Stopped},
      {"quarantined", ModuleState::Quarantined}};
  for (const auto& [name, state] : kStates) {
    if (name == lower) return state;
  }
  KYR_LOG_ERROR(kDistributedLogTarget, "Invalid module state, defaulting to Failed", {{"state", text}});
  return ModuleState::Failed;
}

std::size_t DeploymentKeyHash::operator()(const DeploymentKey& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.module_name);
  // The shifts make the order count. A plain xor would give ("a", "b") and ("b", "a") the same
  // hash and would give 0 for each key whose name equals its version.
  return a ^ (std::hash<std::string>{}(k.module_version) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::size_t UuidHash::operator()(const UuidBytes& id) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

RegistryState::RegistryState(std::string node_id, std::shared_ptr<RegistryWatch> watch,
                             std::shared_ptr<ServiceDiscovery> service_discovery)
    : node_id_(std::move(node_id)), watch_(std::move(watch)), service_discovery_(std::move(service_discovery)) {}

boost::asio::awaitable<MeshResult<void>> RegistryState::register_provider(std::string service, ProviderInfo provider) {
  // Built before the arguments are moved away. It is recorded only after service discovery
  // accepted the provider, and the mutex is taken after the wait, not across it.
  ProviderKey key{service, provider.module_id, provider.node_id};
  auto ok = co_await service_discovery_->register_provider(std::move(service), std::move(provider));
  if (ok) {
    std::lock_guard lock(providers_mutex_);
    registered_providers_.insert(std::move(key));
  }
  co_return ok;
}

boost::asio::awaitable<MeshResult<void>> RegistryState::unregister_provider(std::string service, ModuleId module_id,
                                                                           std::string node_id) {
  ProviderKey key{service, module_id, node_id};
  auto ok = co_await service_discovery_->unregister_provider(std::move(service), std::move(module_id),
                                                             std::move(node_id));
  std::lock_guard lock(providers_mutex_);
  // Forgotten even when service discovery refused, so clear() does not try the same provider
  // again.
  registered_providers_.erase(key);
  co_return ok;
}

std::vector<RegistryState::ProviderKey> RegistryState::registered_providers() const {
  // A snapshot: clear() waits and unregisters while it walks the result, which it could not do
  // under this lock or on the live set.
  std::lock_guard lock(providers_mutex_);
  return {registered_providers_.begin(), registered_providers_.end()};
}

boost::asio::awaitable<void> RegistryState::clear() {
  // Service discovery is separate from the maps below and may hold providers from elsewhere, so
  // only those recorded by register_provider() are withdrawn, one by one.
  for (auto& [service, id, node] : registered_providers()) {
    (void)co_await unregister_provider(std::move(service), std::move(id), std::move(node));
  }
  (void)modules.drain();
  (void)module_states.drain();
  (void)placements.drain();
  (void)active_nodes.drain();
  (void)dependencies.drain();
  (void)dependents.drain();
  (void)deployment_configs.drain();
  (void)subscriptions.drain();
  (void)topic_subscriptions.drain();
}

boost::asio::awaitable<MeshResult<void>> apply_registry_change(RegistryState& state, const RegistryEvent& event,
                                                               RegistryStats& stats, SqliteStorage* storage) {
  if (event.kind == RegistryEvent::Kind::StateReloaded) {
    if (storage == nullptr) co_return std::unexpected(MeshRegistryError::storage("No database to reload the view from"));
    co_return co_await rebuild_registry_state(state, *storage, stats);
  }
  co_return co_await apply_command(state, event, stats);
}

// Brings the view to what the database holds, through the same helpers as the live commands. It
// sends no watch notices and does not call the module change hook.
boost::asio::awaitable<MeshResult<void>> rebuild_registry_state(RegistryState& state, SqliteStorage& storage,
                                                                RegistryStats& stats) {
  auto storage_error = [](const StorageError& e) { return std::unexpected(MeshRegistryError::storage(e.to_string())); };
  // Everything is read before the view is touched: a failed read leaves it as it was.
  auto entries = co_await storage.list_all_modules();
  if (!entries) co_return storage_error(entries.error());
  // Active nodes come from the log's health marks, which every node applies alike; the
  // nodes table is this node's own bookkeeping and would make views differ.
  auto node_rows = co_await read_rows(storage, kNodesModule);
  if (!node_rows) co_return storage_error(node_rows.error());
  auto placement_rows = co_await read_rows(storage, kPlacementsModule);
  if (!placement_rows) co_return storage_error(placement_rows.error());
  auto subscription_rows = co_await read_rows(storage, kSubscriptionsModule);
  if (!subscription_rows) co_return storage_error(subscription_rows.error());
  auto deployment_rows = co_await read_rows(storage, kDeploymentsModule);
  if (!deployment_rows) co_return storage_error(deployment_rows.error());
  auto provider_rows = co_await read_rows(storage, kProvidersModule);
  if (!provider_rows) co_return storage_error(provider_rows.error());
  std::map<std::string, std::vector<std::string>> placed;
  for (const auto& [key, value] : *placement_rows) {
    if (auto list = decode_placement_row(value)) {
      placed.emplace(key, std::move(*list));
    } else {
      skip_row(kPlacementsModule, key);
    }
  }

  co_await state.clear();
  // Rebuilt providers get the epoch as their last heartbeat where live ones have the proposal
  // time. The text of describe_registry_state() leaves heartbeats out, so this alone does not make
  // two views compare unequal.
  const UtcTime at{};
  for (const auto& entry : *entries) {
    const ModuleId& id = entry.module_id;
    state.modules.insert(id, entry.metadata);
    auto stored = co_await storage.get_module_state(id);
    // A failed read and a missing state both give Loading. The cast goes through the number, so
    // the stored enum and ModuleState must keep the same values.
    const ModuleState st = stored && *stored ? static_cast<ModuleState>(static_cast<std::uint8_t>(**stored))
                                             : ModuleState::Loading;
    state.module_states.insert(id, st);
    std::vector<std::string> hosts;
    // A module without a readable placement row is taken to sit on the node named in its own
    // entry.
    if (auto it = placed.find(module_key(id)); it != placed.end()) {
      hosts = it->second;
    } else {
      hosts.push_back(entry.node_id);
    }
    for (const auto& n : hosts) {
      state.placements.modify(id, [&](auto& m) { m[id].push_back(make_placement(id, n, st)); });
      auto ok = co_await register_module_providers(state, id, entry.metadata.provides_services, n, at);
      if (!ok) co_return ok;
    }
    set_dependencies(state, id, entry.metadata.dependencies);
  }
  for (const auto& [node, value] : *node_rows) {
    if (auto marked = decode_node_row(value)) {
      state.active_nodes.insert(node, time_of_ms(*marked));
    } else {
      skip_row(kNodesModule, node);
    }
  }
  for (const auto& [key, value] : *subscription_rows) {
    // The row stores the whole registering command; another command type in it is skipped like an
    // unreadable row.
    auto command = decode_row_command(value);
    const auto* c = command ? std::get_if<KyrCommand::RegisterEventSubscription>(&command->value) : nullptr;
    if (c == nullptr) {
      skip_row(kSubscriptionsModule, key);
      continue;
    }
    add_subscription(state, c->subscription_id, c->metadata);
  }
  for (const auto& [key, value] : *deployment_rows) {
    auto row = decode_deployment_row(value);
    if (!row) {
      skip_row(kDeploymentsModule, key);
      continue;
    }
    DeploymentKey k{row->module_name, row->module_version};
    state.deployment_configs.insert(std::move(k), DeploymentRecord{row->module_name, row->module_version,
                                                                   row->deployment_config,
                                                                   time_of_ms(row->registered_at_ms),
                                                                   time_of_ms(row->last_updated_ms)});
  }
  // Providers registered by command come after those derived from the modules. A refusal costs
  // only that provider, whereas a refused module provider above ends the rebuild.
  for (const auto& [key, value] : *provider_rows) {
    auto command = decode_row_command(value);
    const auto* c = command ? std::get_if<KyrCommand::RegisterServiceProvider>(&command->value) : nullptr;
    if (c == nullptr) {
      skip_row(kProvidersModule, key);
      continue;
    }
    auto provider = make_provider(provider_module_id(c->module_id), c->node_id, c->endpoint, at);
    auto service = c->service_name;
    (void)co_await state.register_provider(std::move(service), std::move(provider));
  }
  set_module_count(state, stats);
  co_return MeshResult<void>{};
}

// Writes the view as text, one line per fact. Heartbeats and the times of active nodes are left
// out, so views that differ only there give the same text.
boost::asio::awaitable<std::string> describe_registry_state(RegistryState& state) {
  std::vector<std::string> lines;
  auto meta_text = [](const ModuleMetadata& m) {
    auto j = serialize_module_metadata(m);
    return j ? j->dump() : std::string("(unwritable)");
  };
  // Dependencies keep their declared order, which is part of the view, while dependents are sorted
  // because their order only reflects which module was linked first.
  auto ids_text = [](std::vector<ModuleId> ids, bool sorted) {
    if (sorted) std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& i : ids) out += " " + module_key(i);
    return out;
  };
  state.modules.for_each([&](const ModuleId& id, const ModuleMetadata& m) {
    lines.push_back(fmt::format("module {} {}", module_key(id), meta_text(m)));
  });
  state.module_states.for_each([&](const ModuleId& id, ModuleState s) {
    lines.push_back(fmt::format("state {} {}", module_key(id), static_cast<int>(s)));
  });
  state.placements.for_each([&](const ModuleId& id, const std::vector<ModulePlacement>& list) {
    std::vector<std::string> hosts;
    for (const auto& p : list) hosts.push_back(p.node_id);
    std::sort(hosts.begin(), hosts.end());
    lines.push_back(fmt::format("placed {} [{}]", module_key(id), fmt::join(hosts, ",")));
  });
  state.active_nodes.for_each([&](const std::string& node, const UtcTime&) { lines.push_back("node " + node); });
  state.dependencies.for_each([&](const ModuleId& id, const std::vector<ModuleId>& list) {
    lines.push_back(fmt::format("depends {} ->{}", module_key(id), ids_text(list, false)));
  });
  state.dependents.for_each([&](const ModuleId& id, const std::vector<ModuleId>& list) {
    lines.push_back(fmt::format("needed {} <-{}", module_key(id), ids_text(list, true)));
  });
  state.deployment_configs.for_each([&](const DeploymentKey& k, const DeploymentRecord& r) {
    auto config = serialize_deployment_config(r.deployment_config);
    lines.push_back(fmt::format("deploy {}:{} {} {} {}", k.module_name, k.module_version,
                                config ? config->dump() : std::string("(unwritable)"), ms_of(r.registered_at),
                                ms_of(r.last_updated)));
  });
  state.subscriptions.for_each([&](const UuidBytes& id, const SubscriptionMetadata& m) {
    lines.push_back(fmt::format("sub {} {} {} {}", Uuid(id).to_string(), m.topic_pattern, module_key(m.module_id),
                                m.node_id));
  });
  state.topic_subscriptions.for_each([&](const std::string& pattern, const std::set<UuidBytes>& ids) {
    std::string members;
    for (const auto& i : ids) members += " " + Uuid(i).to_string();
    lines.push_back(fmt::format("topic {} ->{}", pattern, members));
  });
  // The names come from this state's own record, the details from service discovery, so a provider
  // that service discovery no longer holds does not appear.
  std::set<std::string> services;
  for (const auto& [service, id, node] : state.registered_providers()) services.insert(service);
  for (const auto& service : services) {
    auto entry = co_await state.service_discovery().entry(service);
    if (!entry) continue;
    for (const auto& p : entry->providers) {
      lines.push_back(
          fmt::format("provider {} {} {} {} {}", service, module_key(p.module_id), p.node_id, p.endpoint, p.healthy));
    }
  }
  // Sorting takes the walking order of the maps out of the text, so equal views give equal text.
  std::sort(lines.begin(), lines.end());
  co_return fmt::format("{}", fmt::join(lines, "\n"));
}

// ---- the drain ----

std::shared_ptr<RegistryEventDrain> RegistryEventDrain::start(boost::asio::any_io_executor executor,
                                                              std::shared_ptr<RegistryState> state,
                                                              std::shared_ptr<SqliteStorage> storage,
                                                              KyrStateMachine& state_machine) {
  auto drain = std::make_shared<RegistryEventDrain>(Private{}, std::move(executor), std::move(state),
                                                    std::move(storage), state_machine);
  // Held weakly: a strong pointer in the state machine's hook would keep the drain alive for as
  // long as the hook is set.
  std::weak_ptr<RegistryEventDrain> weak = drain;
  state_machine.set_event_wakeup([weak] {
    if (auto self = weak.lock()) self->wake();
  });
  // Events queued before the hook was in place.
  drain->wake();
  return drain;
}

RegistryEventDrain::RegistryEventDrain(Private, boost::asio::any_io_executor executor,
                                       std::shared_ptr<RegistryState> state, std::shared_ptr<SqliteStorage> storage,
                                       KyrStateMachine& state_machine)
    : executor_(std::move(executor)),
      state_(std::move(state)),
      storage_(std::move(storage)),
      state_machine_(&state_machine) {}

RegistryEventDrain::~RegistryEventDrain() = default;

// A second call does nothing. A drain already running is not cut short: it finishes the events it
// can still take and ends when the queue is empty.
void RegistryEventDrain::stop() {
  KyrStateMachine* sm = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    sm = state_machine_;
  }
  // Called with the mutex released: the hook being cleared takes the same mutex in wake(), so
  // holding it while calling into the state machine could lock up.
  sm->set_event_wakeup({});
}

// Does no applying itself; it only starts a coroutine on the executor, so whoever calls the hook
// does not wait for the apply.
void RegistryEventDrain::wake() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  boost::asio::co_spawn(executor_, run_drain(shared_from_this()), boost::asio::detached);
}

// The by-value pointer lives in this coroutine's frame and keeps the drain alive to the end of the
// run; drain() on its own holds only `this`.
boost::asio::awaitable<void> RegistryEventDrain::run_drain(std::shared_ptr<RegistryEventDrain> self) {
  co_await self->drain();
}

std::uint64_t RegistryEventDrain::applied_index() const {
  std::lock_guard lock(mutex_);
  return applied_index_;
}

void RegistryEventDrain::advance(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  // The index only grows: at 12, an event with index 9 leaves it at 12.
  applied_index_ = std::max(applied_index_, index);
}

boost::asio::awaitable<void> RegistryEventDrain::drain() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) co_return;
    // One run at a time, which keeps events in order. A second run leaves a note in again_ for the
    // first and ends.
    if (draining_) {
      again_ = true;
      co_return;
    }
    draining_ = true;
  }
  for (;;) {
    auto events = state_machine_->drain_events();
    if (events.empty()) {
      std::lock_guard lock(mutex_);
      // Closes a gap: an event queued after drain_events() came back empty but before draining_ is
      // cleared has a wake that found draining_ set and only left again_. Both flags are read and
      // changed under the one mutex, so such a wake is seen here or starts a run of its own.
      if (again_ && !stopped_) {
        again_ = false;
        continue;
      }
      draining_ = false;
      again_ = false;
      co_return;
    }
    for (const auto& event : events) {
      KYR_LOG_DEBUG(kDistributedLogTarget, "DistributedRegistry::apply_from_raft called");
      // Held over the whole apply and released before the callback, which can therefore read the
      // stats or wait without blocking others.
      auto stats = co_await state_->stats.write();
      // A reload is no change of its own and is not counted; a command that fails to apply is.
      if (event.kind == RegistryEvent::Kind::Applied) ++stats->applied_changes;
      auto applied = co_await apply_registry_change(*state_, event, *stats, storage_.get());
      stats.unlock();
      if (applied) {
        KYR_LOG_DEBUG(kDistributedLogTarget, "apply_from_raft succeeded - in-memory state updated");
        if (event.kind == RegistryEvent::Kind::Applied) co_await call_applied(*state_, event.command);
      } else {
        KYR_LOG_ERROR(kDistributedLogTarget, "apply_from_raft failed", {{"error", applied.error().to_string()}});
        KYR_LOG_ERROR(kMeshLogTarget, fmt::format("Failed to apply registry update from Raft: {}", applied.error().to_string()));
      }
      // Advanced after the callback, so a waiter released by it finds that work done, and also
      // after a failed apply, since waiters would otherwise sit out their whole bound.
      advance(event.index);
    }
  }
}

boost::asio::awaitable<bool> RegistryEventDrain::wait_until(std::function<bool()> done,
                                                            std::chrono::milliseconds bound) {
  // Polled with a growing pause: the drain runs on other threads, and a timer of the
  // waiter's own is the one thing that needs no cross-thread cancel. The first pauses are
  // short because the view usually catches up within a millisecond of the commit, and
  // every write through the registry waits here once.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::chrono::microseconds pause{100};
  for (;;) {
    // Tested before the clock, so a condition already met gives true even with a bound of zero.
    if (done()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // The pause is cut to the time left, so the last check falls near the deadline and not up to
    // 20 ms past it.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Pauses run 100, 200, 400 and so on to 12800 µs; the next doubling, 25600, is capped at
    // 20000, where it stays.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

boost::asio::awaitable<bool> RegistryEventDrain::wait_applied(std::uint64_t watermark, std::chrono::milliseconds bound) {
  co_return co_await wait_until([this, watermark] { return applied_index() >= watermark; }, bound);
}

boost::asio::awaitable<bool> RegistryEventDrain::wait_entry_applied(std::uint64_t index,
                                                                    std::chrono::milliseconds bound) {
  // Keeps the drain (and so the state machine it was started on) alive while polling.
  auto self = shared_from_this();
  // An entry committed elsewhere reaches this node's log some time later; once its
  // state machine has it, its events are queued and the view catches up on them.
  std::optional<std::uint64_t> watermark;
  co_return co_await wait_until(
      [this, index, &watermark] {
        // Two stages: wait until this node's state machine has committed the entry, then until the
        // view has reached the watermark read at that moment. It is read once, so events queued
        // later do not move the goal. With a watermark of 41, applied index 40 keeps waiting and
        // 41 is enough.
        if (!watermark) {
          {
            std::lock_guard lock(mutex_);
            if (stopped_) return false;
          }
          if (state_machine_->committed_index() < index) return false;
          watermark = state_machine_->event_watermark();
        }
        return applied_index() >= *watermark;
      },
      bound);
}

}  // namespace kyr::core::mesh::registry
