#pragma once
// Helpers of the module-scoped key/value rows (the operations are SqliteStorage's).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/storage_error.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/security/value_encryption.hpp"
#include "core/sqlite/sqlite.hpp"

namespace kyr::core::mesh {

struct MeshConnection;

// The least key above every key that begins with `prefix`, byte for byte: trailing
// 0xFF bytes cut and the last byte raised by one. None when nothing is left (every
// key at or above the prefix begins with it).
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

// Inside a job: the upsert of kv_put (no expiry) with an already encrypted value.
sqlite::SqliteResult<void> kv_put_row(MeshConnection& c, std::string_view module_id, std::string_view key,
                                      const std::vector<std::uint8_t>& sealed, std::int64_t timestamp);
// Inside a job: the delete of kv_delete; whether a row went.
sqlite::SqliteResult<bool> kv_delete_row(MeshConnection& c, std::string_view module_id, std::string_view key);
// Inside a job: the stored (encrypted) value of a visible row.
sqlite::SqliteResult<std::optional<std::vector<std::uint8_t>>> kv_get_row(MeshConnection& c,
                                                                           std::string_view module_id,
                                                                           std::string_view key, std::int64_t now);

// A snapshot row with its value already encrypted, as an import writes it.
struct SealedSnapshotRow {
  std::string module_id;
  std::string key;
  std::vector<std::uint8_t> value;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;
};
// A snapshot's rows as an import writes them, values encrypted under `key`: the rows of
// `__system__` are left out and counted in `skipped_system` (the node's own vote, log
// and their pointers are not the sender's to replace). No connection is needed, so
// callers seal before they take one.
StorageResult<std::vector<SealedSnapshotRow>> seal_snapshot_rows(const security::ValueKey& key,
                                                                 std::vector<SnapshotRow> rows,
                                                                 std::uint64_t& skipped_system);
// Inside the caller's transaction: every kv_store row but those of `__system__` goes.
sqlite::SqliteResult<void> clear_kv_for_import(MeshConnection& c);
// Inside the caller's transaction, after clear_kv_for_import: the plain inserts.
sqlite::SqliteResult<void> insert_snapshot_rows(MeshConnection& c, std::span<const SealedSnapshotRow> rows);

}  // namespace kyr::core::mesh
