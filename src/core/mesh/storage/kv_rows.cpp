#include "core/mesh/storage/kv_rows.hpp"

#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kGetSql =
    "SELECT value FROM kv_store\n"
    "                     WHERE module_id = ? AND key = ?\n"
    "                     AND (expires_at IS NULL OR expires_at > ?)";
constexpr std::string_view kPutSql =
    "INSERT INTO kv_store (module_id, key, value, created_at, updated_at, expires_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?4, NULL)\n"
    "                 ON CONFLICT(module_id, key)\n"
    "                 DO UPDATE SET value = ?3, updated_at = ?4, expires_at = NULL";
constexpr std::string_view kPutExpirySql =
    "INSERT INTO kv_store (module_id, key, value, created_at, updated_at, expires_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?4, ?5)\n"
    "                 ON CONFLICT(module_id, key)\n"
    "                 DO UPDATE SET value = ?3, updated_at = ?4, expires_at = ?5";
constexpr std::string_view kDeleteSql = "DELETE FROM kv_store WHERE module_id = ? AND key = ?";
constexpr std::string_view kBatchPutSql =
    "INSERT INTO kv_store (module_id, key, value, created_at, updated_at, expires_at)\n"
    "                             VALUES (?1, ?2, ?3, ?4, ?4, NULL)\n"
    "                             ON CONFLICT(module_id, key)\n"
    "                             DO UPDATE SET value = ?3, updated_at = ?4, expires_at = NULL";
// Prefixes match by bytes, so '%', '_' and letter case in them are literal.
constexpr std::string_view kListBoundedSql =
    "SELECT key FROM kv_store\n"
    "                 WHERE module_id = ? AND key >= ? AND key < ?\n"
    "                 AND (expires_at IS NULL OR expires_at > ?)";
constexpr std::string_view kListOpenSql =
    "SELECT key FROM kv_store\n"
    "                 WHERE module_id = ? AND key >= ?\n"
    "                 AND (expires_at IS NULL OR expires_at > ?)";

// Binds in order and runs; the first failure is returned.
sqlite::SqliteResult<void> put_row(MeshConnection& c, std::string_view sql, std::string_view module_id,
                                   std::string_view key, const Bytes& value, UnixSeconds timestamp,
                                   std::optional<UnixSeconds> expires_at) {
  auto stmt = c.cache.prepare(c.db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, module_id); !ok) return ok;
  if (auto ok = (*stmt)->bind_text(2, key); !ok) return ok;
  if (auto ok = (*stmt)->bind_blob(3, value); !ok) return ok;
  if (auto ok = (*stmt)->bind_int64(4, timestamp); !ok) return ok;
  if (expires_at) {
    if (auto ok = (*stmt)->bind_int64(5, *expires_at); !ok) return ok;
  }
  return (*stmt)->run();
}

sqlite::SqliteResult<bool> delete_row(MeshConnection& c, std::string_view module_id, std::string_view key) {
  auto stmt = c.cache.prepare(c.db, kDeleteSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, module_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = (*stmt)->bind_text(2, key); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = (*stmt)->run(); !ok) return std::unexpected(std::move(ok.error()));
  return c.db.changes() > 0;
}

}  // namespace

sqlite::SqliteResult<void> kv_put_row(MeshConnection& c, std::string_view module_id, std::string_view key,
                                      const std::vector<std::uint8_t>& sealed, std::int64_t timestamp) {
  return put_row(c, kPutSql, module_id, key, sealed, timestamp, std::nullopt);
}

sqlite::SqliteResult<bool> kv_delete_row(MeshConnection& c, std::string_view module_id, std::string_view key) {
  return delete_row(c, module_id, key);
}

sqlite::SqliteResult<std::optional<std::vector<std::uint8_t>>> kv_get_row(MeshConnection& c,
                                                                           std::string_view module_id,
                                                                           std::string_view key, std::int64_t now) {
  auto stmt = c.cache.prepare(c.db, kGetSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, module_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = (*stmt)->bind_text(2, key); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = (*stmt)->bind_int64(3, now); !ok) return std::unexpected(std::move(ok.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>((*stmt)->column_blob(0));
}

std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

boost::asio::awaitable<StorageResult<std::optional<Bytes>>> SqliteStorage::kv_get(std::string_view module_id,
                                                                                std::string_view key, Txn txn) {
  KYR_LOG_DEBUG(kStorageLogTarget, "kv_get: reading from SQLite", {{"module_id", module_id}, {"key", key}});
  const UnixSeconds now = clock_();
  auto body = [module_id = std::string(module_id), key = std::string(key),
               now](MeshConnection& c) -> StorageResult<std::optional<Bytes>> {
    auto row = kv_get_row(c, module_id, key, now);
    if (!row) return fail(db_error(std::move(row.error())));
    std::optional<Bytes> stored = std::move(*row);
    if (stored) {
      KYR_LOG_DEBUG(kStorageLogTarget, "kv_get: SELECT completed",
                    {{"found", true}, {"value_len", stored->size()}, {"module_id", module_id}, {"key", key}});
    } else {
      KYR_LOG_DEBUG(kStorageLogTarget, "kv_get: SELECT completed",
                    {{"found", false}, {"module_id", module_id}, {"key", key}});
    }
    return stored;
  };
  auto stored = co_await run<std::optional<Bytes>>("Failed to get KV: {}", txn, std::move(body));
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) co_return std::optional<Bytes>{};
  auto clear = security::decrypt_value(key_, **stored);
  if (!clear) co_return fail(std::move(clear.error()));
  co_return std::optional<Bytes>(std::move(*clear));
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::kv_put(std::string_view module_id, std::string_view key,
                                                                  std::span<const std::uint8_t> value,
                                                                  UnixSeconds timestamp, Txn txn) {
  KYR_LOG_DEBUG(kStorageLogTarget, "kv_put: writing value to SQLite",
                {{"module_id", module_id}, {"key", key}, {"value_len", value.size()}});
  auto sealed = security::encrypt_value(key_, value);
  if (!sealed) co_return fail(std::move(sealed.error()));
  auto body = [module_id = std::string(module_id), key = std::string(key), sealed = std::move(*sealed),
               timestamp](MeshConnection& c) -> StorageResult<void> {
    if (auto ok = put_row(c, kPutSql, module_id, key, sealed, timestamp, std::nullopt); !ok) {
      return fail(db_error(std::move(ok.error())));
    }
    return {};
  };
  co_return co_await run<void>("Failed to put KV: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::kv_put_with_expiry(std::string_view module_id,
                                                                              std::string_view key,
                                                                              std::span<const std::uint8_t> value,
                                                                              UnixSeconds timestamp,
                                                                              UnixSeconds expires_at, Txn txn) {
  auto sealed = security::encrypt_value(key_, value);
  if (!sealed) co_return fail(std::move(sealed.error()));
  auto body = [module_id = std::string(module_id), key = std::string(key), sealed = std::move(*sealed), timestamp,
               expires_at](MeshConnection& c) -> StorageResult<void> {
    if (auto ok = put_row(c, kPutExpirySql, module_id, key, sealed, timestamp, expires_at); !ok) {
      return fail(db_error(std::move(ok.error())));
    }
    return {};
  };
  co_return co_await run<void>("Failed to put KV with expiry: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<bool>> SqliteStorage::kv_delete(std::string_view module_id, std::string_view key,
                                                                     Txn txn) {
  auto body = [module_id = std::string(module_id), key = std::string(key)](MeshConnection& c) -> StorageResult<bool> {
    auto deleted = delete_row(c, module_id, key);
    if (!deleted) return fail(db_error(std::move(deleted.error())));
    return *deleted;
  };
  co_return co_await run<bool>("Failed to delete KV: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<std::uint64_t>> SqliteStorage::kv_batch(std::string_view module_id,
                                                                             std::span<const KvBatchOp> ops,
                                                                             UnixSeconds timestamp, Txn txn) {
  std::vector<std::pair<std::string, std::optional<Bytes>>> entries;
  entries.reserve(ops.size());
  for (const auto& op : ops) {
    if (const auto* put = std::get_if<KvBatchOp::Put>(&op.value)) {
      auto sealed = security::encrypt_value(key_, put->value);
      if (!sealed) co_return fail(std::move(sealed.error()));
      entries.emplace_back(put->key, std::move(*sealed));
    } else {
      entries.emplace_back(std::get<KvBatchOp::Delete>(op.value).key, std::nullopt);
    }
  }
  auto body = [module_id = std::string(module_id), entries = std::move(entries),
               timestamp](MeshConnection& c) -> StorageResult<std::uint64_t> {
    // Inside a caller's transaction the batch is a savepoint of it, so a failure
    // undoes the batch alone.
    const bool nested = c.db.in_transaction();
    auto apply = [&]() -> sqlite::SqliteResult<void> {
      if (auto ok = c.db.execute_script(nested ? "SAVEPOINT kv_batch" : "BEGIN DEFERRED"); !ok) return ok;
      for (const auto& [key, sealed] : entries) {
        if (sealed) {
          if (auto ok = put_row(c, kBatchPutSql, module_id, key, *sealed, timestamp, std::nullopt); !ok) return ok;
        } else if (auto ok = delete_row(c, module_id, key); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
      return c.db.execute_script(nested ? "RELEASE SAVEPOINT kv_batch" : "COMMIT");
    };
    if (auto ok = apply(); !ok) {
      if (nested) {
        if (c.db.execute_script("ROLLBACK TO SAVEPOINT kv_batch")) (void)c.db.execute_script("RELEASE SAVEPOINT kv_batch");
      } else if (c.db.in_transaction()) {
        (void)c.db.execute_script("ROLLBACK");
      }
      return fail(db_error(std::move(ok.error())));
    }
    return static_cast<std::uint64_t>(entries.size());
  };
  co_return co_await run<std::uint64_t>("KV batch failed: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<std::vector<std::string>>> SqliteStorage::kv_list_prefix(
    std::string_view module_id, std::string_view prefix, Txn txn) {
  const UnixSeconds now = clock_();
  auto body = [module_id = std::string(module_id), prefix = std::string(prefix),
               now](MeshConnection& c) -> StorageResult<std::vector<std::string>> {
    const auto upper = prefix_upper_bound(prefix);
    auto stmt = c.cache.prepare(c.db, upper ? kListBoundedSql : kListOpenSql);
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    int index = 1;
    if (auto ok = (*stmt)->bind_text(index++, module_id); !ok) return fail(db_error(std::move(ok.error())));
    if (auto ok = (*stmt)->bind_text(index++, prefix); !ok) return fail(db_error(std::move(ok.error())));
    if (upper) {
      if (auto ok = (*stmt)->bind_text(index++, *upper); !ok) return fail(db_error(std::move(ok.error())));
    }
    if (auto ok = (*stmt)->bind_int64(index, now); !ok) return fail(db_error(std::move(ok.error())));
    std::vector<std::string> keys;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return fail(db_error(std::move(row.error())));
      if (!*row) break;
      keys.push_back((*stmt)->column_text(0));
    }
    return keys;
  };
  co_return co_await run<std::vector<std::string>>("Failed to list KV prefix: {}", txn, std::move(body));
}

// ---- `__system__` rows ----

boost::asio::awaitable<StorageResult<void>> SqliteStorage::put_system_key(std::string_view key,
                                                                          std::span<const std::uint8_t> value,
                                                                          Txn txn) {
  co_return co_await kv_put(kSystemModule, key, value, clock_(), txn);
}

boost::asio::awaitable<StorageResult<std::optional<Bytes>>> SqliteStorage::get_system_key(std::string_view key,
                                                                                        Txn txn) {
  co_return co_await kv_get(kSystemModule, key, txn);
}

boost::asio::awaitable<StorageResult<bool>> SqliteStorage::delete_system_key(std::string_view key, Txn txn) {
  co_return co_await kv_delete(kSystemModule, key, txn);
}

boost::asio::awaitable<StorageResult<std::vector<std::string>>> SqliteStorage::list_system_keys(std::string_view prefix,
                                                                                              Txn txn) {
  co_return co_await kv_list_prefix(kSystemModule, prefix, txn);
}

}  // namespace kyr::core::mesh
