#pragma once
// The schema texts a deployed module publishes for its types and services, kept in two
// host-wide stores (type schemas first whenever both are locked), the configuration
// schema its runtime resolves the module's configuration against, and the private copy
// of a bundle's documentation.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/formats/semver.hpp"
#include "core/registry/module_registry.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"
#include "host/host_error.hpp"
#include "host/sys/docs_store.hpp"

namespace kyr::host {

struct TypeSchema {
  core::tarn::TypeDefinition definition;
  std::string type_name;
  std::string module_name;
  std::string module_version;
  std::string module_instance;
  std::string schema;
  std::uint64_t id = 0;
};

struct ServiceSchema {
  std::string service_name;
  std::string module_name;
  std::string module_version;
  std::string module_instance;
  std::string description;
  // Null for a side that names a primitive type or none.
  std::shared_ptr<const TypeSchema> input;
  std::shared_ptr<const TypeSchema> output;
  core::semver::Version version;
};

// Type schemas by "name:version:type" (a new one replaces), service schemas by service
// name (appended). Blocking locks, held only for the inserts and the readers' copies.
class SchemaRegistry {
 public:
  mutable std::shared_mutex types_mutex;
  std::unordered_map<std::string, std::shared_ptr<const TypeSchema>> types;
  mutable std::shared_mutex services_mutex;
  std::unordered_map<std::string, std::vector<ServiceSchema>> services;
};

// The schema text of one type: "@0x{id};\n\n" then the struct, enum or union.
[[nodiscard]] core::Result<std::string> type_schema_text(const core::ModuleId& id, std::string_view type_name,
                                                         const core::tarn::TypeDefinition& definition);

// Builds every type and service schema of the manifest and stores them all, or none:
// Configuration "Invalid module version: {}", "Failed to generate schema for type
// '{}': {}", "Service '{}' input type '{}' not found in types" (or output) when a side
// names neither a type of the module nor a primitive.
core::Result<void> register_type_schemas(SchemaRegistry& registry, const core::ModuleId& id,
                                         const core::tarn::TarnManifest& manifest);

// Stores the configuration schema of the manifest's `config` table (empty when it has
// none) under the module key "name:version", where a runtime's configuration resolution
// reads it; every deployment road stores it before the module loads. RegistryError
// "Failed to store config schema for {}: {}".
boost::asio::awaitable<HostResult<void>> store_module_config_schema(core::registry::ModuleRegistry& registry,
                                                                    const core::ModuleId& id,
                                                                    const core::tarn::TarnManifest& manifest);

// Copies the docs directory into a fresh ".tmpXXXXXX" directory of the system temporary
// directory and records it under the module's name. Warns on failure, removing the
// partial copy. Blocking.
void persist_module_docs(ModuleDocsStore& store, const core::ModuleId& id,
                         const std::optional<std::filesystem::path>& docs_dir);

}  // namespace kyr::host
