#pragma once
// Helpers of the registry rows (the operations are SqliteStorage's): the module key
// and the member table of the stored ModuleMetadata form.
#include <cstddef>
#include <string>
#include <string_view>

#include <cstdint>
#include <vector>

#include "core/errors/storage_error.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/security/value_encryption.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"

namespace kyr::core::mesh {

// name@version/instance.
std::string module_key(const ModuleId& id);

// Splits at the first "@", then at the first "/" after it. Never fails: without "@"
// the version is "1.0.0", without a "/" after it the instance is a new random UUID.
ModuleId parse_module_key(std::string_view key);

// The index of a ModuleMetadata member in declaration order ("name" 0 ... "ext" 13);
// 14 for a name that is none of them (exact, case-sensitive).
std::size_t module_metadata_field(std::string_view name);

struct MeshConnection;

// A module's registry row and registry-view row, built off the connection lock.
struct ModuleRegistration {
  std::string key;
  std::string node_id;
  std::string metadata_text;
  std::vector<std::uint8_t> sealed_view;
  UnixSeconds now = 0;
};
StorageResult<ModuleRegistration> prepare_module_registration(const security::ValueKey& value_key, const ModuleId& id,
                                                              std::string_view node_id, const ModuleMetadata& metadata,
                                                              UnixSeconds now);

// Inside a job or a caller's transaction (then as a savepoint): the statements of
// register_module, update_module_state and remove_module.
sqlite::SqliteResult<void> write_module_registration(MeshConnection& c, const ModuleRegistration& registration);
sqlite::SqliteResult<void> update_module_state_row(MeshConnection& c, const ModuleId& id, std::int64_t code,
                                                   UnixSeconds now);
sqlite::SqliteResult<void> remove_module_rows(MeshConnection& c, const ModuleId& id);

}  // namespace kyr::core::mesh
