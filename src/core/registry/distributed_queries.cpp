// Reads of the view: modules, providers, placement, capabilities and session routing.
#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/registry/provider_resolution.hpp"
#include "core/registry/service_match.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core::registry {

namespace {

using mesh::registry::kDistributedLogTarget;
constexpr std::string_view kLog = kDistributedLogTarget;

CoreError not_registered(const ModuleId& id) {
  return CoreError::configuration(fmt::format("Module {} is not registered", id.to_string()));
}

// The interface's module record as the view can give it back: description, author,
// tags and health check are not replicated. Built in place; an empty `ext` is not
// copied (a copy would still allocate the source's buckets).
void fill_module_record(ModuleMetadata& r, const core::ModuleMetadata& m) {
  r.name = m.name;
  r.version = m.version;
  r.runtime = m.runtime_type;
  // Skipping the copy leaves r.ext as it was, so `r` must be a fresh record, as module_record
  // passes.
  if (!m.ext.empty()) r.ext = m.ext;
  r.bundle_checksum = m.bundle_checksum;
  r.bundle_size = m.bundle_size;
  r.signing_key_fingerprint = m.signing_key_fingerprint;
  r.platforms = m.platforms;
  r.replication_factor = m.replication_factor;
}

// The view's key of `id`: `id` itself when it reads back as itself, else its reading,
// kept in `storage`.
const ModuleId& view_key(const ModuleId& id, ModuleId& storage) {
  // The result refers to one of the two arguments, so both must outlive its use. An id that
  // already round-trips costs no copy.
  if (module_id_round_trips(id)) return id;
  storage = mesh_module_id(id);
  return storage;
}

}  // namespace

// Scans all modules for the pattern unless a kept answer fits the current stamp. Callers share the
// constant vector, so it must not be changed; find_providers copies it for its own caller.
std::shared_ptr<const std::vector<ModuleId>> DistributedRegistry::providers_of(std::string_view pattern) const {
  const auto& modules = parts_.state->modules;
  // Read before the scan: a write counted after it makes the answer one not to keep.
  const ViewAnswerCache<std::vector<ModuleId>>::Stamps stamps{modules.stamp(), 0};
  // The second stamp is fixed at 0 because placements have no influence on who provides a service.
  if (auto kept = providers_cache_.find(pattern, stamps)) return kept;
  auto found = std::make_shared<std::vector<ModuleId>>();
  modules.for_each([&](const ModuleId& id, const core::ModuleMetadata& m) {
    if (provides_match(m.provides_services, pattern)) found->push_back(id);
  });
  // A write during the scan may have been seen in part. With stamp 7 before and 8 after, the
  // answer is still returned but not kept, so the next call scans again.
  if (modules.stamp() == stamps.modules) providers_cache_.store(pattern, stamps, found);
  return found;
}

// Collects the modules placed on the node plus those with no placement anywhere. With A placed on
// n1, B on n2 and C unplaced, n1 gets ids A and C, with C also in `unplaced`.
auto DistributedRegistry::modules_for_node(std::string_view node_id) const -> std::shared_ptr<const NodeModules> {
  const auto& state = *parts_.state;
  const ViewAnswerCache<NodeModules>::Stamps stamps{state.modules.stamp(), state.placements.stamp()};
  if (auto kept = node_modules_cache_.find(node_id, stamps)) return kept;
  auto answer = std::make_shared<NodeModules>();
  if (state.placements.empty()) {
    // With no placement recorded at all, every module counts for every node. `unplaced` stays
    // empty, so list_all_modules logs no warnings in this case.
    answer->ids = state.modules.keys();
  } else {
    auto& out = answer->ids;
    state.placements.for_each([&](const ModuleId& id, const std::vector<mesh::registry::ModulePlacement>& list) {
      // Testing the whole list at once adds an id a single time even when it has several
      // placements on the node.
      if (std::ranges::any_of(list, [&](const auto& p) { return p.node_id == node_id; })) out.push_back(id);
    });
    state.modules.for_each([&](const ModuleId& id, const core::ModuleMetadata&) {
      if (!state.placements.contains(id)) answer->unplaced.push_back(id);
    });
    for (const auto& id : answer->unplaced) {
      // The two tables are scanned one after the other, so a placement dropped in between can put
      // an id in both lists; the search keeps it from appearing twice.
      if (std::ranges::find(out, id) == out.end()) out.push_back(id);
    }
  }
  // The answer depends on both tables, so a write to either one during the scans keeps it out of
  // the cache.
  if (ViewAnswerCache<NodeModules>::Stamps{state.modules.stamp(), state.placements.stamp()} == stamps) {
    node_modules_cache_.store(node_id, stamps, answer);
  }
  return answer;
}

Task<std::vector<ModuleId>> DistributedRegistry::find_providers(std::string pattern) {
  co_return *providers_of(pattern);
}

Task<std::vector<ProviderNode>> DistributedRegistry::find_provider_nodes(std::string pattern) {
  const auto matching = providers_of(pattern);
  std::vector<ProviderNode> out;
  std::set<std::pair<ModuleId, std::string>> seen;
  for (const auto& id : *matching) {
    auto placements = parts_.state->placements.get(id);
    // A provider without placement data is left out here, as there is no node to name;
    // list_all_modules treats such a module as present on all nodes.
    if (!placements) continue;
    for (const auto& p : *placements) {
      // Several placements of one module on one node give one result.
      if (!seen.emplace(id, p.node_id).second) continue;
      out.push_back(ProviderNode{id, p.node_id, p.node_id == parts_.node_id});
    }
  }
  co_return out;
}

Task<bool> DistributedRegistry::check_capability(ModuleId module_id, std::string name) {
  ModuleId storage;
  const mesh::registry::HashedModuleId key(view_key(module_id, storage));
  // The optional carries two answers out of the visit: empty means the module is not registered,
  // which becomes an error, and false means it is registered without the capability.
  auto provides = parts_.state->modules.visit(key, [&](const auto& map) {
    auto it = map.find(key);
    if (it == map.end()) return std::optional<bool>{};
    return std::optional<bool>(std::ranges::any_of(
        it->second.provides_services, [&](const std::string& entry) { return pattern_admits(entry, name); }));
  });
  if (!provides) co_return fail(not_registered(module_id));
  co_return *provides;
}

// Each kind of target has its own rule, and an empty list means that there is nobody to deliver
// to. An unregistered module named directly is an error instead.
Task<std::vector<ModuleId>> DistributedRegistry::select_instance(MessageTarget target) {
  if (auto* service = std::get_if<MessageTarget::Service>(&target.value)) {
    const auto providers = providers_of(service->name);
    // Also guards the modulo below against a division by zero. `providers` holds one fixed answer,
    // so its size cannot change between this test and the indexing.
    if (providers->empty()) co_return std::vector<ModuleId>{};
    // Round robin with one counter for all services: the value before the increment picks the
    // provider. With 3 providers and a counter of 7, 7 % 3 = 1 picks the second.
    const std::uint64_t n = selection_counter_.fetch_add(1);
    co_return std::vector<ModuleId>{(*providers)[n % providers->size()]};
  }
  if (auto* module = std::get_if<MessageTarget::Module>(&target.value)) {
    // The test uses the mesh form of the id, but the caller gets back the id it asked for.
    if (!parts_.state->modules.contains(mesh_module_id(module->id))) co_return fail(not_registered(module->id));
    co_return std::vector<ModuleId>{module->id};
  }
  if (auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    co_return co_await find_providers(broadcast->pattern);
  }
  if (std::holds_alternative<MessageTarget::Reply>(target.value)) co_return std::vector<ModuleId>{};

  // The last remaining kind: std::get throws for any other, so a new kind of target needs its own
  // branch above. The reference points into `target`, which lives in the coroutine frame across
  // the co_await.
  const auto& endpoint_id = std::get<MessageTarget::DynamicEndpoint>(target.value).endpoint_id;
  co_return co_await endpoint_owner(endpoint_registry(), endpoint_id);
}

Task<std::vector<ModuleId>> DistributedRegistry::select_instance_for_session(MessageTarget target,
                                                                             std::optional<RoutingSession> session) {
  // A session can only narrow the choice to its pinned instance. Without one, or when it has
  // expired or its instance is not registered, the usual selection applies and its errors are
  // passed on.
  if (!session) co_return co_await select_instance(std::move(target));
  // Equal to now is not yet expired.
  if (session->expires_at && std::chrono::system_clock::now() > *session->expires_at) {
    KYR_LOG_DEBUG(kLog, "Session expired, falling back to load balancing", {{"instance_id", session->target_instance}});
    co_return co_await select_instance(std::move(target));
  }
  ModuleId pinned = parse_module_id(session->target_instance);
  if (parts_.state->modules.contains(mesh_module_id(pinned))) {
    KYR_LOG_DEBUG(kLog, "Session-aware routing to specific instance",
                  {{"target", target.debug_string()}, {"instance_id", session->target_instance}});
    // A registered pinned instance is taken whatever the target says; the target then serves the
    // log line alone.
    co_return std::vector<ModuleId>{std::move(pinned)};
  }
  KYR_LOG_WARN(kLog, "Session target instance not found, falling back to load balancing",
               {{"instance_id", session->target_instance}});
  co_return co_await select_instance(std::move(target));
}

Task<void> DistributedRegistry::resolve_dependencies(ModuleId module_id) {
  auto metadata = parts_.state->modules.get(mesh_module_id(module_id));
  // A module that is not registered has no recorded dependencies to check, so this counts as
  // success.
  if (!metadata) co_return Result<void>{};
  // The recorded dependencies are the services the module requires: each needs a
  // provider among the registered modules.
  for (const auto& service : metadata->dependencies) {
    // Stops at the first service without a provider and names it. All registered modules are
    // searched, the module itself included, and only its direct dependencies are checked.
    if (providers_of(service)->empty()) co_return fail(CoreError::configuration(fmt::format("Missing dependency: {}", service)));
  }
  co_return Result<void>{};
}

Task<void> DistributedRegistry::update_health(ModuleId module_id, HealthStatus status) {
  (void)status;
  // Health is not replicated: the view reports every registered module healthy.
  if (!parts_.state->modules.contains(mesh_module_id(module_id))) co_return fail(not_registered(module_id));
  co_return Result<void>{};
}

Task<HealthStatus> DistributedRegistry::get_health(ModuleId module_id) {
  if (!parts_.state->modules.contains(mesh_module_id(module_id))) co_return fail(not_registered(module_id));
  // Follows from update_health keeping nothing: registered means healthy, and an unknown module is
  // an error.
  co_return HealthStatus::healthy();
}

Task<std::unordered_map<ModuleId, HealthStatus>> DistributedRegistry::list_health() {
  std::unordered_map<ModuleId, HealthStatus> out;
  parts_.state->modules.for_each(
      [&](const ModuleId& id, const core::ModuleMetadata&) { out.emplace(id, HealthStatus::healthy()); });
  co_return out;
}

Task<std::vector<ModuleId>> DistributedRegistry::list_modules() { co_return parts_.state->modules.keys(); }

Task<std::vector<ModuleId>> DistributedRegistry::list_all_modules(std::string node_id) {
  const auto answer = modules_for_node(node_id);
  // Logged on every call, as the unplaced modules are returned on every call.
  for (const auto& id : answer->unplaced) {
    KYR_LOG_WARN(kLog, "Module has no placement data \u2014 including on all nodes (legacy fallback)",
                 {{"module", id.to_string()}});
  }
  // Copied because the answer may be shared with the cache and other callers.
  co_return answer->ids;
}

Task<std::vector<std::string>> DistributedRegistry::placement_nodes(ModuleId module_id) {
  std::vector<std::string> nodes;
  if (auto placed = parts_.state->placements.get(mesh_module_id(module_id))) {
    // One name per placement, in their recorded order. A module that is unknown or has no
    // placement gives an empty list.
    for (const auto& p : *placed) nodes.push_back(p.node_id);
  }
  co_return nodes;
}

std::vector<std::pair<ModuleId, std::uint32_t>> DistributedRegistry::modules_placed_on(
    const std::string& node_id) const {
  // Ids are collected first, and the module table is read once the scan of the placements is over.
  std::vector<ModuleId> placed;
  parts_.state->placements.for_each([&](const ModuleId& id, const std::vector<mesh::registry::ModulePlacement>& list) {
    if (std::ranges::any_of(list, [&](const auto& p) { return p.node_id == node_id; })) placed.push_back(id);
  });
  std::vector<std::pair<ModuleId, std::uint32_t>> out;
  out.reserve(placed.size());
  for (auto& id : placed) {
    auto metadata = parts_.state->modules.get(id);
    // A placement can exist for a module that is missing from the module table; it then counts
    // with a factor of 1.
    const std::uint32_t factor = metadata ? metadata->replication_factor : 1;
    // The id is moved last, after the lookup that needs it.
    out.emplace_back(std::move(id), factor);
  }
  return out;
}

Task<std::optional<ModuleCapabilities>> DistributedRegistry::get_capabilities(ModuleId module_id) {
  auto metadata = parts_.state->modules.get(mesh_module_id(module_id));
  // An unknown module gives an empty optional here, unlike check_capability, which fails.
  if (!metadata) co_return std::optional<ModuleCapabilities>{};
  ModuleCapabilities caps;
  caps.provides = std::move(metadata->provides_services);
  caps.requires_ = std::move(metadata->dependencies);
  co_return caps;
}

std::optional<ModuleMetadata> DistributedRegistry::module_record(const ModuleId& module_id) const {
  ModuleId storage;
  const mesh::registry::HashedModuleId key(view_key(module_id, storage));
  std::optional<ModuleMetadata> out;
  parts_.state->modules.visit(key, [&](const auto& map) {
    auto it = map.find(key);
    // The record is filled during the visit, straight from the table's entry, so the entry as a
    // whole is not copied. emplace() supplies the fresh record that fill_module_record needs.
    if (it != map.end()) fill_module_record(out.emplace(), it->second);
  });
  return out;
}

// The lookup is a plain function: the coroutine's frame stays small.
Task<std::optional<ModuleMetadata>> DistributedRegistry::get_module(ModuleId module_id) {
  co_return module_record(module_id);
}

Task<ModuleRequirements> DistributedRegistry::get_requirements(ModuleId module_id) {
  (void)module_id;
  // Empty for every id, registered or not. The services a module needs are reported by
  // get_capabilities.
  co_return ModuleRequirements{};
}

Task<std::vector<ModuleId>> DistributedRegistry::list_module_versions(std::string service_pattern,
                                                                      std::optional<semver::VersionReq> requirement) {
  std::vector<std::pair<ModuleId, std::string>> matching;
  parts_.state->modules.for_each([&](const ModuleId& id, const core::ModuleMetadata& m) {
    // Each id travels with its version text, so newest_first can apply the requirement and the
    // order after the scan without going back to the table.
    if (provides_match(m.provides_services, service_pattern)) matching.emplace_back(id, m.version);
  });
  co_return newest_first(std::move(matching), requirement);
}

Task<std::vector<ModuleId>> DistributedRegistry::provider_versions(std::string pattern,
                                                                   std::optional<semver::VersionReq> requirement) {
  co_return co_await list_module_versions(std::move(pattern), std::move(requirement));
}

boost::asio::awaitable<std::optional<std::string>> DistributedRegistry::provider_version_text(ModuleId provider) {
  // The id is looked up as given, without conversion to the mesh form, so it must be one the view
  // itself lists, such as a result of provider_versions.
  auto metadata = parts_.state->modules.get(provider);
  if (!metadata) co_return std::nullopt;
  co_return std::move(metadata->version);
}

MeshTask<ProviderSelections> DistributedRegistry::find_providers_by_version(
    std::vector<ServiceRequirement> requirements) {
  co_return co_await resolve_by_version(*this, std::move(requirements), false);
}

MeshTask<ProviderSelections> DistributedRegistry::select_provider(tarn::TarnManifest manifest) {
  // Just the service requirements of the manifest are used; they are moved out of the coroutine's
  // own copy.
  co_return co_await resolve_for_manifest(*this, std::move(manifest.requires_section.services));
}

MeshTask<ProviderSelections> DistributedRegistry::find_provider(std::vector<ServiceRequirement> requirements) {
  co_return co_await resolve_with_fallback(*this, std::move(requirements));
}

}  // namespace kyr::core::registry
