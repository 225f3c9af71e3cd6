// Manifests, deployments, configuration schemas and the event-subscription reads.
#include <algorithm>

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "core/mesh/registry/subscription_match.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/tarn/manifest_json.hpp"

namespace kyr::core::registry {

namespace {

using mesh::registry::kDistributedLogTarget;
using mesh::registry::MeshRegistryError;
using mesh::registry::MeshResult;
constexpr std::string_view kLog = kDistributedLogTarget;

MeshRegistryError no_database() { return MeshRegistryError::storage("no mesh database on this node"); }

// Records are converted outside the coroutines: brace-initialised aggregates holding
// hash maps inside a coroutine frame are miscompiled by g++ 12.
mesh::DeploymentRecord stored_record(DeploymentRecord record) {
  // Widening the clock's time points to nanoseconds gives the mesh record one fixed unit, whatever
  // the tick of the platform's system clock.
  mesh::DeploymentRecord out;
  out.module_name = std::move(record.module_name);
  out.module_version = std::move(record.module_version);
  out.deployment_config = std::move(record.deployment_config);
  out.registered_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(record.registered_at);
  out.last_updated = std::chrono::time_point_cast<std::chrono::nanoseconds>(record.last_updated);
  return out;
}

DeploymentRecord interface_record(mesh::DeploymentRecord record) {
  DeploymentRecord out;
  out.module_name = std::move(record.module_name);
  out.module_version = std::move(record.module_version);
  out.deployment_config = std::move(record.deployment_config);
  // The way back from stored_record: the cast drops whatever is finer than the system clock's own
  // tick, so a time that came from that clock returns unchanged.
  out.registered_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(record.registered_at);
  out.last_updated = std::chrono::time_point_cast<std::chrono::system_clock::duration>(record.last_updated);
  return out;
}

mesh::DeploymentRecord fresh_record(const DeploymentConfig& config) {
  // The clock is read once, so both times of a new record are equal.
  const auto now = std::chrono::system_clock::now();
  return stored_record(DeploymentRecord{config.module_name, config.module_version, config, now, now});
}

}  // namespace

// Reports no failure to the caller: a manifest that cannot be serialized or stored is logged and
// kept in manifests_, where known_manifests still finds it. With no storage, memory is the only
// place it goes.
boost::asio::awaitable<void> DistributedRegistry::register_manifest(ModuleId module_id, tarn::TarnManifest manifest) {
  if (parts_.storage) {
    std::string failure;
    if (auto json = tarn::serialize_tarn_manifest_json(manifest); !json) {
      // Either step can fail; both leave their text in `failure` and fall through to the warning
      // and the in-memory copy. The id is passed on without a move because the erase, the log and
      // the insertion below still need it.
      failure = std::move(json.error());
    } else if (auto stored = co_await parts_.storage->store_manifest_json(module_id, std::move(*json)); !stored) {
      failure = stored.error().to_string();
    } else {
      // The row supersedes a copy kept while it could not be written.
      std::lock_guard lock(manifests_mutex_);
      // The mutex is taken after the co_await has finished, so it is not held while the coroutine
      // is suspended.
      manifests_.erase(module_id);
      co_return;
    }
    KYR_LOG_WARN(kLog, "Manifest row not written, kept in memory on this node",
                 {{"module_id", module_id.to_string()}, {"error", failure}});
  }
  // Reached without storage or after a failed write. A manifest kept earlier under the same id is
  // replaced.
  std::lock_guard lock(manifests_mutex_);
  manifests_.insert_or_assign(std::move(module_id), std::move(manifest));
}

// Joins the stored rows with the manifests held in memory, rows first. An id found in both comes
// out once, from its row. The other manifest lookups of this class build on this list and inherit
// its order.
MeshTask<std::vector<std::pair<ModuleId, tarn::TarnManifest>>> DistributedRegistry::known_manifests() {
  std::vector<std::pair<ModuleId, tarn::TarnManifest>> out;
  if (parts_.storage) {
    auto rows = co_await parts_.storage->list_manifest_jsons();
    // A failed listing fails the whole call; the manifests in memory are not passed off as the
    // full answer.
    if (!rows) co_return fail(MeshRegistryError::storage(fmt::format("Failed to list manifests: {}", rows.error().to_string())));
    for (auto& [id, json] : *rows) {
      auto manifest = tarn::parse_tarn_manifest_json(json);
      if (!manifest) {
        KYR_LOG_WARN(kLog, "Stored manifest unreadable, skipped",
                     {{"module_id", id.to_string()}, {"error", manifest.error().to_string()}});
        // One unreadable row does not hide the rest. Its id is not added to `out`, so a copy of
        // that module in memory can still be returned below.
        continue;
      }
      out.emplace_back(std::move(id), std::move(*manifest));
    }
  }
  std::lock_guard lock(manifests_mutex_);
  for (const auto& [id, manifest] : manifests_) {
    // With a row for A and copies of A and B in memory, only B is added here.
    if (std::ranges::none_of(out, [&](const auto& entry) { return entry.first == id; })) out.emplace_back(id, manifest);
  }
  co_return out;
}

// Checks run in a fixed order: a known manifest, a configuration that fits its schema, then a
// database to write to. Nothing is stored unless all of them pass.
MeshTask<void> DistributedRegistry::register_deployment(DeploymentConfig config) {
  auto manifests = co_await known_manifests();
  if (!manifests) co_return fail(std::move(manifests.error()));
  // The newest manifest of that name and version, whatever its instance.
  const tarn::TarnManifest* found = nullptr;
  // The first match ends the search, so the choice rests on the order of known_manifests. `found`
  // points into `manifests`, which must stay alive and unchanged until validation is done.
  for (const auto& [id, manifest] : *manifests) {
    if (id.name == config.module_name && id.version == config.module_version) {
      found = &manifest;
      break;
    }
  }
  if (found == nullptr) {
    co_return fail(MeshRegistryError::configuration(
        fmt::format("Module {}@{} not registered. You must call registry.register_module() before calling "
                    "register_deployment()",
                    config.module_name, config.module_version)));
  }
  // A manifest that declares no configuration sets no schema, and any deployment configuration is
  // then accepted.
  if (!found->config.empty()) {
    const config::ConfigSchema schema = config::build_config_schema(found->config);
    // Before `::`, `config` still means the namespace, although the parameter of the same name
    // hides it elsewhere; the argument is the parameter.
    if (auto valid = config::validate_config_value(config, schema); !valid) {
      co_return fail(MeshRegistryError::configuration(
          fmt::format("Deployment config validation failed for {}@{}: {}", config.module_name, config.module_version,
                      valid.error().to_string())));
    }
  }
  // Tested this late because known_manifests also works from memory: without a database, an
  // unknown module or a bad configuration is still reported as such.
  if (!parts_.storage) co_return fail(no_database());
  if (auto stored = co_await parts_.storage->store_deployment(fresh_record(config)); !stored) {
    co_return fail(MeshRegistryError::storage(fmt::format("Failed to store deployment: {}", stored.error().to_string())));
  }
  KYR_LOG_INFO(kLog, fmt::format("Registered deployment config for {}@{} in distributed registry", config.module_name,
                                 config.module_version));
  co_return MeshResult<void>{};
}

// Yields one pair per manifest that carries the key, in the order of known_manifests. No match is
// an empty list, not an error.
MeshTask<std::vector<std::pair<ModuleId, ExtensionValue>>> DistributedRegistry::find_modules_by_extension(
    std::string key) {
  auto manifests = co_await known_manifests();
  if (!manifests) co_return fail(std::move(manifests.error()));
  std::vector<std::pair<ModuleId, ExtensionValue>> out;
  for (const auto& [id, manifest] : *manifests) {
    if (auto value = manifest.ext.find(key); value != manifest.ext.end()) {
      out.emplace_back(id, extension_json_bytes(value->second));
    }
  }
  co_return out;
}

MeshTask<std::optional<ExtensionValue>> DistributedRegistry::get_module_extension(ModuleId module_id, std::string key) {
  // The search uses the mesh form of the id, while `module_id` stays as the caller wrote it for
  // the error at the end.
  const ModuleId wanted = mesh_module_id(module_id);
  auto manifests = co_await known_manifests();
  if (!manifests) co_return fail(std::move(manifests.error()));
  for (const auto& [id, manifest] : *manifests) {
    if (id != wanted) continue;
    auto value = manifest.ext.find(key);
    // A known module without the key gives an empty optional; an unknown module ends in
    // module_not_found. Callers can tell the two apart.
    if (value == manifest.ext.end()) co_return std::optional<ExtensionValue>{};
    co_return extension_json_bytes(value->second);
  }
  co_return fail(MeshRegistryError::module_not_found(std::move(module_id)));
}

// Writes to the shared state, not to the database, and checks neither manifest nor schema;
// register_deployment is the path that does. A key that does not parse is refused before anything
// is inserted.
Task<void> DistributedRegistry::store_deployment_config(std::string module_key, DeploymentRecord record) {
  auto key = parse_deployment_key(module_key);
  if (!key) co_return fail(invalid_deployment_key(module_key));
  parts_.state->deployment_configs.insert(mesh::registry::DeploymentKey{std::move(key->first), std::move(key->second)},
                                          stored_record(std::move(record)));
  KYR_LOG_DEBUG(kLog, "Deployment configuration stored in distributed registry", {{"module_key", module_key}});
  co_return Result<void>{};
}

Task<std::optional<DeploymentRecord>> DistributedRegistry::get_deployment_config(std::string module_key) {
  auto key = parse_deployment_key(module_key);
  // A malformed key is an error, whereas a well-formed key with no record gives an empty optional.
  if (!key) co_return fail(invalid_deployment_key(module_key));
  auto stored = parts_.state->deployment_configs.get(mesh::registry::DeploymentKey{key->first, key->second});
  if (!stored) co_return std::optional<DeploymentRecord>{};
  co_return interface_record(std::move(*stored));
}

Task<void> DistributedRegistry::store_config_schema(std::string module_key, config::ConfigSchema schema) {
  // The key is used as plain text, without the parsing that deployment keys get, so a reader must
  // pass the very same string. The schema is held as a shared constant object and is not altered
  // after this point.
  parts_.state->config_schemas.insert(module_key, std::make_shared<const config::ConfigSchema>(std::move(schema)));
  KYR_LOG_DEBUG(kLog, "Configuration schema stored in distributed registry", {{"module_key", module_key}});
  co_return Result<void>{};
}

Task<std::optional<config::ConfigSchema>> DistributedRegistry::get_config_schema(std::string module_key) {
  auto schema = parts_.state->config_schemas.get(module_key);
  // A missing entry and an entry holding a null pointer both count as no schema; the second test
  // guards the dereference below.
  if (!schema || !*schema) co_return std::optional<config::ConfigSchema>{};
  co_return **schema;
}

Task<std::vector<SubscriptionMetadata>> DistributedRegistry::find_event_subscribers(std::string topic) {
  std::vector<SubscriptionMetadata> out;
  // Scans every subscription, since patterns rather than exact topics are stored. Matches are
  // copied out, so the result does not depend on later changes to the table.
  parts_.state->subscriptions.for_each([&](const UuidBytes&, const SubscriptionMetadata& s) {
    if (mesh::registry::subscription_pattern_admits(s.topic_pattern, topic)) out.push_back(s);
  });
  KYR_LOG_DEBUG(kLog, "Found event subscribers", {{"topic", topic}, {"subscriber_count", out.size()}});
  co_return out;
}

Task<std::vector<SubscriptionMetadata>> DistributedRegistry::list_module_subscriptions(ModuleId module_id) {
  std::vector<SubscriptionMetadata> out;
  parts_.state->subscriptions.for_each([&](const UuidBytes&, const SubscriptionMetadata& s) {
    // Equality with the id recorded in the subscription decides; the topic pattern plays no part.
    if (s.module_id == module_id) out.push_back(s);
  });
  KYR_LOG_DEBUG(kLog, "Listed module subscriptions",
                {{"module_id", module_id.to_string()}, {"subscription_count", out.size()}});
  co_return out;
}

Task<std::vector<std::pair<Uuid, std::string>>> DistributedRegistry::list_event_subscriptions() {
  std::vector<std::pair<Uuid, std::string>> out;
  // Covers the subscriptions of all modules in the state. The node id appears in the log line and
  // does not filter the result.
  parts_.state->subscriptions.for_each(
      [&](const UuidBytes& id, const SubscriptionMetadata& s) { out.emplace_back(Uuid(id), s.topic_pattern); });
  KYR_LOG_DEBUG(kLog, "Listed all event subscriptions",
                {{"subscription_count", out.size()}, {"node_id", parts_.node_id}});
  co_return out;
}

}  // namespace kyr::core::registry
