#pragma once
// SqliteStorage: one mesh node's SQLite database. One connection, serialised by a
// mutex, whose jobs run one after another on a BlockingStrand of the blocking pool:
// values are encrypted before a job is queued and decrypted after it returns, so no
// cipher work runs under the connection lock.
//
// Transactions belong to their caller. begin_transaction hands out a
// StorageTransaction that holds the connection until it is committed or rolled back
// (or dropped, which rolls it back); every operation takes one as an optional last
// argument. An operation called without one waits until no transaction is open, so
// no task's statements ever land inside another task's transaction; such operations
// do not wait for each other, so the strand runs the jobs of concurrent callers as
// one batch.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/async/async_rwlock.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/blocking_strand.hpp"
#include "core/errors/storage_error.hpp"
#include "core/log/log.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/security/value_encryption.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/sqlite/statement_cache.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/module_config.hpp"

namespace kyr::core::mesh {

inline constexpr std::string_view kStorageLogTarget = "kyr_core::mesh::storage::sqlite";

// The module id of the Raft system keys and of the registry view.
inline constexpr std::string_view kSystemModule = "__system__";
inline constexpr std::string_view kRegistryModule = "__registry__";

// The current wall clock in whole Unix seconds (0 before the epoch).
using UnixClock = std::function<UnixSeconds()>;
UnixSeconds system_unix_seconds();

// The connection and what lives with it; shared with every job in flight.
struct MeshConnection {
  explicit MeshConnection(sqlite::Database database) : db(std::move(database)) {}

  std::mutex mutex;
  sqlite::Database db;
  sqlite::StatementCache cache;  // after `db`: finalized before the connection closes
  // Levels of the open transaction: 0 none, 1 the transaction, d > 1 savepoints
  // sp_1 .. sp_(d-1) inside it. Read and written only under `mutex`.
  std::uint32_t depth = 0;
  // Under `mutex`: a user lowered `PRAGMA synchronous` below FULL and has not raised it
  // again (the Raft log's writer raises it before it writes).
  bool sync_lowered = false;
  // The Raft log's writer is waiting for `mutex`: a long holder (the state machine's
  // batch) commits what it has and lets go, so the log's appends do not queue behind it.
  std::atomic<int> log_waiting{0};
};

class SqliteStorage;

// The caller's hold on an open transaction (or, nested, a savepoint inside one).
// Move-only. Dropped while still open it is rolled back.
class StorageTransaction {
 public:
  StorageTransaction(StorageTransaction&& other) noexcept;
  StorageTransaction& operator=(StorageTransaction&&) = delete;
  StorageTransaction(const StorageTransaction&) = delete;
  StorageTransaction& operator=(const StorageTransaction&) = delete;
  ~StorageTransaction();

  [[nodiscard]] bool active() const { return storage_ != nullptr; }
  // 1 for the transaction itself, d + 1 for a savepoint opened inside level d.
  [[nodiscard]] std::uint32_t depth() const { return depth_; }

 private:
  friend class SqliteStorage;
  StorageTransaction(std::shared_ptr<SqliteStorage> storage, std::optional<AsyncRwLock<>::WriteGuard> gate,
                     std::uint32_t depth)
      : storage_(std::move(storage)), gate_(std::move(gate)), depth_(depth) {}

  std::shared_ptr<SqliteStorage> storage_;  // null once ended
  std::optional<AsyncRwLock<>::WriteGuard> gate_;  // held by the outermost level only
  std::uint32_t depth_ = 0;
};

class SqliteStorage : public std::enable_shared_from_this<SqliteStorage> {
 public:
  using Txn = StorageTransaction*;

  // Opens or creates the database file and brings its schema to the current version.
  // Jobs run on `pool`, which must outlive the storage. `clock` defaults to the system
  // clock; reads use it for expiry.
  static boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> open_mesh_db(
      BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock = {});
  // The same with the node tuning batch (set_wal_mode), applied before the schema is made.
  static boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> open_mesh_db_wal(
      BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock = {});
  // open_mesh_db_wal started on the pool now and awaited later with `opened`, so that a
  // caller can do other start-up work while the database opens. `made` runs on the pool
  // as soon as a database that did not exist is made, before this connection opens it:
  // other connections can open it from then on, and nothing migrates it meanwhile.
  static BlockingFuture<StorageResult<std::shared_ptr<SqliteStorage>>> begin_open_mesh_db_wal(
      BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock = {},
      std::function<void()> made = {});
  static boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> opened(
      BlockingFuture<StorageResult<std::shared_ptr<SqliteStorage>>> job);
  // A private, empty in-memory database with a random key of its own.
  static boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> open_in_memory(BlockingPool& pool,
                                                                                            UnixClock clock = {});

  SqliteStorage(std::shared_ptr<MeshConnection> conn, BlockingPool& pool, const security::ValueKey& key,
                UnixClock clock);
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;
  // Unless closed: a TRUNCATE checkpoint when the connection is free at that moment.
  ~SqliteStorage();

  // ---- database ----
  // WAL, synchronous FULL, cache, busy timeout, temp store, checkpoints, mmap, journal limit.
  boost::asio::awaitable<StorageResult<void>> set_wal_mode();
  boost::asio::awaitable<StorageResult<void>> checkpoint();
  boost::asio::awaitable<StorageResult<void>> checkpoint_for_vote();
  boost::asio::awaitable<StorageResult<void>> close_mesh_db();
  boost::asio::awaitable<StorageResult<void>> verify_schema();
  boost::asio::awaitable<StorageResult<std::uint32_t>> get_schema_version();
  // page_count × page_size.
  boost::asio::awaitable<StorageResult<std::uint64_t>> used_bytes();

  // ---- transactions ----
  // Without `outer`: waits for the connection, then "BEGIN IMMEDIATE TRANSACTION".
  // With an open `outer` of this storage: "SAVEPOINT sp_{depth}" inside it.
  boost::asio::awaitable<StorageResult<StorageTransaction>> begin_transaction(Txn outer = nullptr);
  // The innermost open level only; an ended transaction fails with the Database error
  // "Execute returned results - did you mean to call query?". The level counts as
  // ended even when its statement fails.
  boost::asio::awaitable<StorageResult<void>> commit_transaction(StorageTransaction& txn);
  boost::asio::awaitable<StorageResult<void>> rollback_transaction(StorageTransaction& txn);

  // ---- module-scoped key/value rows ----
  boost::asio::awaitable<StorageResult<std::optional<std::vector<std::uint8_t>>>> kv_get(std::string_view module_id,
                                                                                     std::string_view key,
                                                                                     Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<void>> kv_put(std::string_view module_id, std::string_view key,
                                                     std::span<const std::uint8_t> value, UnixSeconds timestamp,
                                                     Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<void>> kv_put_with_expiry(std::string_view module_id, std::string_view key,
                                                                 std::span<const std::uint8_t> value,
                                                                 UnixSeconds timestamp, UnixSeconds expires_at,
                                                                 Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<bool>> kv_delete(std::string_view module_id, std::string_view key,
                                                        Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<std::uint64_t>> kv_batch(std::string_view module_id,
                                                                std::span<const KvBatchOp> ops, UnixSeconds timestamp,
                                                                Txn txn = nullptr);
  // Keys of the module's visible rows that begin with `prefix`, byte for byte.
  boost::asio::awaitable<StorageResult<std::vector<std::string>>> kv_list_prefix(std::string_view module_id,
                                                                               std::string_view prefix,
                                                                               Txn txn = nullptr);

  // ---- `__system__` rows ----
  boost::asio::awaitable<StorageResult<void>> put_system_key(std::string_view key, std::span<const std::uint8_t> value,
                                                             Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<std::optional<std::vector<std::uint8_t>>>> get_system_key(
      std::string_view key, Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<bool>> delete_system_key(std::string_view key, Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<std::vector<std::string>>> list_system_keys(std::string_view prefix,
                                                                                 Txn txn = nullptr);

  // ---- snapshot import ----
  // Replaces every non-`__system__` row by the chunks' rows in one transaction; an
  // error chunk or any failure leaves kv_store as it was.
  boost::asio::awaitable<StorageResult<std::uint64_t>> import_kv_entries(
      std::vector<StorageResult<std::vector<SnapshotRow>>> chunks);

  // ---- registry ----
  boost::asio::awaitable<StorageResult<void>> register_module(const ModuleId& id, std::string_view node_id,
                                                              const ModuleMetadata& metadata, UnixSeconds now,
                                                              Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<void>> update_module_state(const ModuleId& id, RegistryModuleState state,
                                                                  UnixSeconds now, Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<std::optional<RegistryModuleState>>> get_module_state(const ModuleId& id,
                                                                                           Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<void>> remove_module(const ModuleId& id, Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<std::vector<RegistryEntry>>> list_all_modules(Txn txn = nullptr);

  // ---- nodes ----
  boost::asio::awaitable<StorageResult<std::vector<NodeInfo>>> list_nodes(Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<void>> update_node_labels(std::string_view node_id,
                                                                 std::map<std::string, std::string> labels,
                                                                 Txn txn = nullptr);

  // ---- manifests, deployments ----
  // Manifest JSON texts; the registry writes and reads them with the manifest code
  // above us. The list is newest first (last written first).
  boost::asio::awaitable<StorageResult<void>> store_manifest_json(const ModuleId& id, std::string json,
                                                                  Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<std::optional<std::string>>> get_manifest_json(const ModuleId& id,
                                                                                   Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<std::vector<std::pair<ModuleId, std::string>>>> list_manifest_jsons(
      Txn txn = nullptr);
  boost::asio::awaitable<StorageResult<void>> store_deployment(const DeploymentRecord& record, Txn txn = nullptr);

  // ---- the frame ----
  // Runs `body(MeshConnection&)` as one job under the connection lock and maps a job
  // that did not complete to Custom(join_text with the failure). `body` returns
  // StorageResult<T>. Without `txn` it first waits until no transaction is open, and a
  // transaction the body leaves open is rolled back before the next job runs.
  template <class T, class Body>
  boost::asio::awaitable<StorageResult<T>> run(std::string_view join_text, Txn txn, Body body);

  [[nodiscard]] const security::ValueKey& key() const { return key_; }
  [[nodiscard]] UnixSeconds now() const { return clock_(); }
  [[nodiscard]] bool closed() const { return closed_->load(); }

 private:
  static boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> open_mesh_db_with(
      BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock, bool wal);
  static BlockingFuture<StorageResult<std::shared_ptr<SqliteStorage>>> begin_open(BlockingPool& pool,
                                                                                std::filesystem::path path,
                                                                                security::ValueKey key, UnixClock clock,
                                                                                bool wal, std::function<void()> made = {});
  friend class StorageTransaction;
  // Checks that `txn` is an open level of this storage.
  StorageResult<void> check_txn(Txn txn) const;
  // Posts the rollback of a dropped level; does not wait for it.
  void roll_back_dropped(std::uint32_t depth);

  static void roll_back_stray(MeshConnection& conn);

  std::shared_ptr<MeshConnection> conn_;
  std::shared_ptr<BlockingStrand> strand_;
  // Held exclusively by an open transaction, shared by each operation outside one
  // until its job has returned.
  AsyncRwLock<> gate_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  security::ValueKey key_;
  UnixClock clock_;
};

// SQLite's error as a StorageError.
inline StorageError db_error(sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// The job that did not complete, in the operation's join text.
StorageError join_failure(std::string_view join_text, const JoinError& error);

template <class T, class Body>
boost::asio::awaitable<StorageResult<T>> SqliteStorage::run(std::string_view join_text, Txn txn, Body body) {
  std::optional<AsyncRwLock<>::ReadGuard> gate;
  if (txn == nullptr) {
    gate.emplace(co_await gate_.read());
  } else if (auto ok = check_txn(txn); !ok) {
    co_return fail(std::move(ok.error()));
  }
  const bool outside = txn == nullptr;
  auto job = [conn = conn_, body = std::move(body), outside]() mutable -> StorageResult<T> {
    std::lock_guard lock(conn->mutex);
    auto result = body(*conn);
    if (outside && conn->db.in_transaction()) roll_back_stray(*conn);
    return result;
  };
  auto joined = co_await run_blocking(*strand_, std::move(job));
  if (!joined) co_return fail(join_failure(join_text, joined.error()));
  co_return std::move(*joined);
}

}  // namespace kyr::core::mesh
