#include "core/mesh/storage/applied_request_rows.hpp"

#include <algorithm>

#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

namespace {

// The index is the rowid: rows are appended in index order and forgotten from the
// front, with no index on the random ids to keep up.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS raft_applied_requests (\n"
    "    request_id BLOB NOT NULL,\n"
    "    raft_index INTEGER PRIMARY KEY,\n"
    "    applied_at_ms INTEGER NOT NULL,\n"
    "    reply BLOB NOT NULL\n"
    ");\n";

sqlite::SqliteResult<bool> keyed_by_id(sqlite::Database& db) {
  auto st = db.prepare("SELECT pk FROM pragma_table_info('raft_applied_requests') WHERE name = 'request_id'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && st->column_int64(0) != 0;
}

}  // namespace

sqlite::SqliteResult<void> ensure_applied_requests_table(sqlite::Database& db) {
  auto old = keyed_by_id(db);
  if (!old) return std::unexpected(std::move(old.error()));
  if (*old) {
    // A savepoint works inside the caller's transaction and outside one alike.
    std::string script = "SAVEPOINT kyr_migrate_requests;\n"
                         "ALTER TABLE raft_applied_requests RENAME TO raft_applied_requests_old;\n";
    script += kCreateTable;
    script +=
        "INSERT OR REPLACE INTO raft_applied_requests (request_id, raft_index, applied_at_ms, reply)\n"
        "    SELECT request_id, raft_index, applied_at_ms, reply FROM raft_applied_requests_old ORDER BY raft_index;\n"
        "DROP TABLE raft_applied_requests_old;\n"
        "RELEASE kyr_migrate_requests;\n";
    if (auto ok = db.execute_script(script); !ok) {
      (void)db.execute_script("ROLLBACK TO kyr_migrate_requests; RELEASE kyr_migrate_requests");
      return ok;
    }
  }
  std::string script(kCreateTable);
  // The expiry sweep uses the schema's idx_kv_store_expires; databases of earlier builds
  // also held a copy of it under another name, which every write paid for.
  script += "DROP INDEX IF EXISTS idx_kv_store_expiring;\n";
  return db.execute_script(script);
}

sqlite::SqliteResult<void> for_each_applied_request(
    MeshConnection& c, const std::function<void(std::span<const std::uint8_t>, std::int64_t, std::int64_t)>& fn) {
  auto st = c.db.prepare("SELECT request_id, raft_index, applied_at_ms FROM raft_applied_requests ORDER BY raft_index");
  if (!st) return std::unexpected(std::move(st.error()));
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    fn(st->column_blob_view(0), st->column_int64(1), st->column_int64(2));
  }
}

sqlite::SqliteResult<std::optional<std::vector<std::uint8_t>>> find_applied_reply(
    MeshConnection& c, std::uint64_t raft_index, std::span<const std::uint8_t> request_id) {
  auto stmt = c.cache.prepare(c.db, "SELECT request_id, reply FROM raft_applied_requests WHERE raft_index = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_int64(1, static_cast<std::int64_t>(raft_index)); !ok) return std::unexpected(std::move(ok.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  const auto id = (*stmt)->column_blob_view(0);
  if (!std::ranges::equal(id, request_id)) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>((*stmt)->column_blob(1));
}

sqlite::SqliteResult<void> insert_applied_request(MeshConnection& c, std::span<const std::uint8_t> request_id,
                                                  std::uint64_t raft_index, std::int64_t applied_at_ms,
                                                  std::span<const std::uint8_t> reply) {
  auto stmt = c.cache.prepare(c.db,
                              "INSERT INTO raft_applied_requests (request_id, raft_index, applied_at_ms, reply) "
                              "VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_blob(1, request_id); !ok) return ok;
  if (auto ok = (*stmt)->bind_int64(2, static_cast<std::int64_t>(raft_index)); !ok) return ok;
  if (auto ok = (*stmt)->bind_int64(3, applied_at_ms); !ok) return ok;
  if (auto ok = (*stmt)->bind_blob(4, reply); !ok) return ok;
  return (*stmt)->run();
}

sqlite::SqliteResult<void> delete_applied_requests(MeshConnection& c, std::span<const std::uint64_t> raft_indices) {
  if (raft_indices.empty()) return {};
  auto stmt = c.cache.prepare(c.db, "DELETE FROM raft_applied_requests WHERE raft_index = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const auto index : raft_indices) {
    (*stmt)->reset();
    if (auto ok = (*stmt)->bind_int64(1, static_cast<std::int64_t>(index)); !ok) return ok;
    if (auto ok = (*stmt)->run(); !ok) return ok;
  }
  return {};
}

}  // namespace kyr::core::mesh
