#include "core/mesh/storage/applied_request_rows.hpp"

#include <limits>

#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

sqlite::SqliteResult<void> ensure_applied_requests_table(sqlite::Database& db) {
  return db.execute_script(
      "CREATE TABLE IF NOT EXISTS raft_applied_requests (\n"
      "    request_id BLOB PRIMARY KEY,\n"
      "    raft_index INTEGER NOT NULL,\n"
      "    applied_at_ms INTEGER NOT NULL,\n"
      "    reply BLOB NOT NULL\n"
      ");\n"
      "CREATE INDEX IF NOT EXISTS idx_applied_requests_index ON raft_applied_requests(raft_index);\n"
      "CREATE INDEX IF NOT EXISTS idx_applied_requests_time ON raft_applied_requests(applied_at_ms);\n"
      // The sweep of expired keys runs before every apply: it must not scan kv_store.
      "CREATE INDEX IF NOT EXISTS idx_kv_store_expiring ON kv_store(expires_at) WHERE expires_at IS NOT NULL;\n");
}

sqlite::SqliteResult<std::optional<std::vector<std::uint8_t>>> find_applied_request(
    MeshConnection& c, std::span<const std::uint8_t> request_id) {
  auto stmt = c.cache.prepare(c.db, "SELECT reply FROM raft_applied_requests WHERE request_id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_blob(1, request_id); !ok) return std::unexpected(std::move(ok.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>((*stmt)->column_blob(0));
}

sqlite::SqliteResult<void> remember_applied_request(MeshConnection& c, std::span<const std::uint8_t> request_id,
                                                    std::uint64_t raft_index, std::int64_t applied_at_ms,
                                                    std::span<const std::uint8_t> reply) {
  const auto index = static_cast<std::int64_t>(raft_index);
  {
    auto stmt = c.cache.prepare(c.db,
                                "INSERT OR REPLACE INTO raft_applied_requests (request_id, raft_index, applied_at_ms, "
                                "reply) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = (*stmt)->bind_blob(1, request_id); !ok) return ok;
    if (auto ok = (*stmt)->bind_int64(2, index); !ok) return ok;
    if (auto ok = (*stmt)->bind_int64(3, applied_at_ms); !ok) return ok;
    if (auto ok = (*stmt)->bind_blob(4, reply); !ok) return ok;
    if (auto ok = (*stmt)->run(); !ok) return ok;
  }
  auto stmt = c.cache.prepare(c.db, "DELETE FROM raft_applied_requests WHERE raft_index <= ?1 OR applied_at_ms < ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::int64_t min_time = applied_at_ms < std::numeric_limits<std::int64_t>::min() + kAppliedRequestsMaxAgeMs
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : applied_at_ms - kAppliedRequestsMaxAgeMs;
  if (auto ok = (*stmt)->bind_int64(1, index - kAppliedRequestsKept); !ok) return ok;
  if (auto ok = (*stmt)->bind_int64(2, min_time); !ok) return ok;
  return (*stmt)->run();
}

}  // namespace kyr::core::mesh
