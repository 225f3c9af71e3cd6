// SqliteStorage::import_kv_entries and the steps it shares with the state machine's
// install: a snapshot's rows replace kv_store's, except the node's own `__system__`
// rows (its vote, its log and their pointers), in one transaction from the delete to
// the last insert.
#include "core/mesh/storage/kv_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

namespace {

// The counterpart of the skip in seal_snapshot_rows: the module whose rows survive this delete is
// also the one whose rows are not inserted.
constexpr std::string_view kClearSql = "DELETE FROM kv_store WHERE module_id <> '__system__'";
// There is no conflict clause, so nothing here replaces a row and the clear has to run first.
constexpr std::string_view kInsertSql =
    "INSERT INTO kv_store (module_id, key, value, created_at, updated_at, expires_at)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

sqlite::SqliteResult<void> insert_snapshot_row(MeshConnection& c, const SealedSnapshotRow& row) {
  auto stmt = c.cache.prepare(c.db, kInsertSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = (*stmt)->bind_text(1, row.module_id); !r) return r;
  if (auto r = (*stmt)->bind_text(2, row.key); !r) return r;
  if (auto r = (*stmt)->bind_blob(3, row.value); !r) return r;
  if (auto r = (*stmt)->bind_int64(4, row.created_at); !r) return r;
  if (auto r = (*stmt)->bind_int64(5, row.updated_at); !r) return r;
  // SQLite keeps a parameter's value through a statement reset, so a missing expiry is bound as
  // NULL explicitly; otherwise the cached statement could carry over the expiry of the row before.
  if (auto r = row.expires_at ? (*stmt)->bind_int64(6, *row.expires_at) : (*stmt)->bind_null(6); !r) return r;
  return (*stmt)->run();
}

}  // namespace

// Takes the rows by value and moves their texts out. skipped_system is added to, never reset, so
// one counter can run over many chunks. One failed encryption drops the whole batch.
StorageResult<std::vector<SealedSnapshotRow>> seal_snapshot_rows(const security::ValueKey& key,
                                                                 std::vector<SnapshotRow> rows,
                                                                 std::uint64_t& skipped_system) {
  std::vector<SealedSnapshotRow> sealed;
  sealed.reserve(rows.size());
  for (auto& row : rows) {
    if (row.module_id == kSystemModule) {
      ++skipped_system;
      continue;
    }
    auto value = security::encrypt_value(key, row.value);
    if (!value) return fail(std::move(value.error()));
    // A row without a creation time takes its update time: updated_at 1700 alone gives 1700 for
    // both.
    sealed.push_back({std::move(row.module_id), std::move(row.key), std::move(*value),
                      row.created_at.value_or(row.updated_at), row.updated_at, row.expires_at});
  }
  return sealed;
}

sqlite::SqliteResult<void> clear_kv_for_import(MeshConnection& c) {
  auto stmt = c.cache.prepare(c.db, kClearSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return (*stmt)->run();
}

// Stops at the first failure with the earlier rows already inserted, so the caller must roll back
// its transaction.
sqlite::SqliteResult<void> insert_snapshot_rows(MeshConnection& c, std::span<const SealedSnapshotRow> rows) {
  for (const auto& row : rows) {
    if (auto r = insert_snapshot_row(c, row); !r) return r;
  }
  return {};
}

boost::asio::awaitable<StorageResult<std::uint64_t>> SqliteStorage::import_kv_entries(
    std::vector<StorageResult<std::vector<SnapshotRow>>> chunks) {
  auto txn = co_await begin_transaction();
  if (!txn) co_return fail(std::move(txn.error()));
  auto cleared = co_await run<void>("Task join error: {}", &*txn, [](MeshConnection& c) -> StorageResult<void> {
    if (auto r = clear_kv_for_import(c); !r) return fail(db_error(std::move(r.error())));
    return {};
  });
  if (!cleared) co_return fail(std::move(cleared.error()));  // dropping txn rolls back
  KYR_LOG_INFO(kStorageLogTarget, "Cleared existing KV data for snapshot import");

  std::uint64_t total = 0;
  std::uint64_t skipped_system = 0;
  for (auto& chunk : chunks) {
    // A chunk can itself be an error, noticed only at its turn. Returning drops txn, which undoes
    // the delete and the chunks inserted so far.
    if (!chunk) co_return fail(std::move(chunk.error()));
    // Sealing happens before the insert job is started, so that job has only the inserts to do.
    auto sealed = seal_snapshot_rows(key_, std::move(*chunk), skipped_system);
    if (!sealed) co_return fail(std::move(sealed.error()));
    if (sealed->empty()) continue;
    // Taken now because the rows move into the job below.
    const std::uint64_t count = sealed->size();
    auto body = [rows = std::move(*sealed)](MeshConnection& c) -> StorageResult<void> {
      if (auto r = insert_snapshot_rows(c, rows); !r) return fail(db_error(std::move(r.error())));
      return {};
    };
    if (auto ok = co_await run<void>("Task join error: {}", &*txn, std::move(body)); !ok) {
      co_return fail(std::move(ok.error()));
    }
    const std::uint64_t before = total;
    total += count;
    // Logs when a chunk crosses a multiple of 10000: from 9990 to 10010 the quotient goes from 0
    // to 1, from 10010 to 10020 it stays. A chunk crossing several multiples logs once.
    if (total / 10000 > before / 10000) {
      KYR_LOG_INFO(kStorageLogTarget, fmt::format("Snapshot import progress: {} KV entries imported", total));
    }
  }
  // Until this succeeds the old rows are still the stored ones, so completion is logged and the
  // total returned only afterwards. The total leaves out the skipped rows.
  if (auto ok = co_await commit_transaction(*txn); !ok) co_return fail(std::move(ok.error()));
  if (skipped_system > 0) {
    KYR_LOG_WARN(kStorageLogTarget, fmt::format("Skipped {} __system__ rows of a snapshot", skipped_system));
  }
  KYR_LOG_INFO(kStorageLogTarget, fmt::format("Snapshot import complete: {} total KV entries imported", total));
  co_return total;
}

}  // namespace kyr::core::mesh
