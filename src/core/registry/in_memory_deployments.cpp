// Deployments, configuration schemas and manifest extension values.
#include <fmt/format.h>

#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "core/registry/registry_log.hpp"
#include "core/registry/in_memory_registry.hpp"

namespace kyr::core::registry {

namespace {

using mesh::registry::MeshRegistryError;
using mesh::registry::MeshResult;

}  // namespace

// Reads the manifests alone, not the registration metadata that find_modules_by_extension also
// searches. An id without a manifest is an error, while a manifest without the key is a successful
// empty optional, so callers can tell the two apart.
MeshTask<std::optional<ExtensionValue>> InMemoryRegistry::get_module_extension(ModuleId module_id, std::string key) {
  auto manifests = co_await manifests_.read();
  auto it = manifests->find(module_id);
  if (it == manifests->end()) co_return fail(MeshRegistryError::module_not_found(std::move(module_id)));
  auto value = it->second.ext.find(key);
  if (value == it->second.ext.end()) co_return std::optional<ExtensionValue>{};
  co_return extension_json_bytes(value->second);
}

// Manifest values go in first and win over a metadata value for the same id. The two read locks
// are held one after the other, not together, so the result is not a single snapshot of both maps.
MeshTask<std::vector<std::pair<ModuleId, ExtensionValue>>> InMemoryRegistry::find_modules_by_extension(
    std::string key) {
  std::vector<std::pair<ModuleId, ExtensionValue>> out;
  {
    auto manifests = co_await manifests_.read();
    for (const auto& [id, manifest] : *manifests) {
      if (auto value = manifest.ext.find(key); value != manifest.ext.end()) {
        out.emplace_back(id, extension_json_bytes(value->second));
      }
    }
  }
  // Marks where the manifest hits end, so a metadata record is compared with those alone. With two
  // manifest hits this is 2, and the fourth entry is still checked only against out[0] and out[1].
  const std::size_t from_manifests = out.size();
  {
    auto meta = co_await metadata_.read();
    for (const auto& [id, record] : *meta) {
      auto value = record.ext.find(key);
      if (value == record.ext.end()) continue;
      // Taken anew for each record, because the emplace_back below may reallocate the vector and
      // invalidate earlier iterators.
      const auto first = out.begin();
      const auto last = out.begin() + static_cast<std::ptrdiff_t>(from_manifests);
      if (std::find_if(first, last, [&](const auto& p) { return p.first == id; }) != last) continue;
      out.emplace_back(id, value->second);
    }
  }
  co_return out;
}

// Copies the schema fields under the read lock, validates without a lock, then takes the write
// lock to store. The deployment is therefore checked against the manifest as it stood at the copy,
// even if that changes before the store.
MeshTask<void> InMemoryRegistry::register_deployment(DeploymentConfig config) {
  std::unordered_map<std::string, tarn::ConfigField> fields;
  {
    auto manifests = co_await manifests_.read();
    const tarn::TarnManifest* found = nullptr;
    for (const auto& [id, manifest] : *manifests) {
      // The instance is not compared: when several instances share a name and version, the first
      // one iterated supplies the schema.
      if (id.name == config.module_name && id.version == config.module_version) {
        found = &manifest;
        break;
      }
    }
    if (found == nullptr) {
      std::vector<std::string> available;
      available.reserve(manifests->size());
      for (const auto& [id, _] : *manifests) available.push_back(fmt::format("{}@{}", id.name, id.version));
      co_return fail(MeshRegistryError::configuration(fmt::format(
          "Module {}@{} not registered. Register the module's TARN manifest first using "
          "registry.register_module() before calling register_deployment(). Available modules: {}",
          config.module_name, config.module_version, debug_list(available))));
    }
    if (found->config.empty()) {
      co_return fail(MeshRegistryError::configuration(fmt::format(
          "Module {}@{} has no configuration schema defined in TARN", config.module_name, config.module_version)));
    }
    // Must be a copy, since `found` points into the map and may dangle once the guard is released.
    fields = found->config;
  }
  // The configuration helpers run with no lock held.
  const config::ConfigSchema schema = config::build_config_schema(fields);
  if (auto valid = config::validate_config_value(config, schema); !valid) {
    co_return fail(MeshRegistryError::configuration(
        fmt::format("Deployment config validation failed for {}@{}: {}", config.module_name, config.module_version,
                    valid.error().to_string())));
  }
  const auto now = std::chrono::system_clock::now();
  // `config` is copied, not moved, because its name and version are read again for the key below.
  DeploymentRecord record{config.module_name, config.module_version, config, now, now};
  {
    auto deployments = co_await deployments_.write();
    // A repeated registration replaces the whole record for that name and version.
    deployments->insert_or_assign(DeploymentKey{config.module_name, config.module_version}, std::move(record));
  }
  co_return MeshResult<void>{};
}

// Writes the same map as register_deployment, but without looking up a manifest or validating
// against a schema. A key that does not parse fails before the lock is taken.
Task<void> InMemoryRegistry::store_deployment_config(std::string module_key, DeploymentRecord record) {
  auto key = parse_deployment_key(module_key);
  if (!key) co_return fail(invalid_deployment_key(module_key));
  auto deployments = co_await deployments_.write();
  deployments->insert_or_assign(std::move(*key), std::move(record));
  KYR_LOG_DEBUG(kLogTarget, "Deployment configuration stored in registry", {{"module_key", module_key}});
  co_return Result<void>{};
}

// A malformed key is an error; a well-formed key with nothing stored gives an empty optional.
Task<std::optional<DeploymentRecord>> InMemoryRegistry::get_deployment_config(std::string module_key) {
  auto key = parse_deployment_key(module_key);
  if (!key) co_return fail(invalid_deployment_key(module_key));
  auto deployments = co_await deployments_.read();
  auto it = deployments->find(*key);
  if (it == deployments->end()) co_return std::optional<DeploymentRecord>{};
  co_return it->second;
}

// The key is used as the raw string, unparsed, so a lookup must spell it identically.
// register_deployment does not read these schemas; it builds its own from the manifest.
Task<void> InMemoryRegistry::store_config_schema(std::string module_key, config::ConfigSchema schema) {
  auto schemas = co_await config_schemas_.write();
  schemas->insert_or_assign(module_key, std::move(schema));
  KYR_LOG_DEBUG(kLogTarget, "Configuration schema stored in registry", {{"module_key", module_key}});
  co_return Result<void>{};
}

Task<std::optional<config::ConfigSchema>> InMemoryRegistry::get_config_schema(std::string module_key) {
  auto schemas = co_await config_schemas_.read();
  auto it = schemas->find(module_key);
  if (it == schemas->end()) co_return std::optional<config::ConfigSchema>{};
  // Returns a copy made while the read guard is still held, so later writes do not affect the
  // caller.
  co_return it->second;
}

}  // namespace kyr::core::registry
