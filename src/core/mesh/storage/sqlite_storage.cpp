#include "core/mesh/storage/sqlite_storage.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>

#include "core/mesh/storage/applied_request_rows.hpp"
#include "core/mesh/storage/fresh_database.hpp"
#include "core/mesh/storage/mesh_schema.hpp"
#include "core/security/crypto_random.hpp"
#include "core/sqlite/create_whole.hpp"

namespace kyr::core::mesh {

namespace {

// Node databases: WAL, and every COMMIT synced, so nothing acknowledged (a Raft
// append included) can be taken back by a power cut.
constexpr std::string_view kTuningBatch =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = FULL;\n"
    "PRAGMA cache_size = -128000;\n"
    "PRAGMA busy_timeout = 10000;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA wal_autocheckpoint = 1000;\n"
    "PRAGMA mmap_size = 268435456;\n"
    "PRAGMA journal_size_limit = 67108864;";

constexpr std::string_view kNotInTransaction = "Execute returned results - did you mean to call query?";

sqlite::OpenOptions open_options() {
  sqlite::OpenOptions options;
  options.create = true;
  options.serialized = false;  // the connection's mutex serialises every use
  options.uri = false;
  options.wal = false;  // node databases get WAL with the tuning batch
  options.busy_timeout = std::chrono::milliseconds(5000);
  return options;
}

StorageError not_in_transaction() {
  return db_error(sqlite::SqliteError(sqlite::SqliteError::Kind::Misuse, SQLITE_MISUSE, std::string(kNotInTransaction)));
}

// The job of a dropped transaction level: rolls it back, outside any caller's wait.
class DroppedLevelJob final : public detail::StrandJob {
 public:
  DroppedLevelJob(std::shared_ptr<MeshConnection> conn, std::uint32_t depth) : conn_(std::move(conn)), depth_(depth) {}
  void run() noexcept override {
    std::lock_guard lock(conn_->mutex);
    if (conn_->depth < depth_) return;  // already ended
    conn_->depth = depth_ - 1;
    if (depth_ == 1) {
      (void)conn_->db.execute_script("ROLLBACK");
    } else {
      const std::string name = fmt::format("sp_{}", depth_ - 1);
      if (conn_->db.execute_script(fmt::format("ROLLBACK TO SAVEPOINT {}", name))) {
        (void)conn_->db.execute_script(fmt::format("RELEASE SAVEPOINT {}", name));
      }
    }
  }
  void complete() noexcept override {}

 private:
  std::shared_ptr<MeshConnection> conn_;
  std::uint32_t depth_;
};

}  // namespace

UnixSeconds system_unix_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

RegistryModuleState registry_state_from_code(std::int64_t code) {
  if (code < 0 || code > 5) return RegistryModuleState::Failed;
  return static_cast<RegistryModuleState>(code);
}

StorageError join_failure(std::string_view join_text, const JoinError& error) {
  return StorageError::custom(fmt::format(fmt::runtime(join_text), error.to_string()));
}

// ---- StorageTransaction ----

StorageTransaction::StorageTransaction(StorageTransaction&& other) noexcept
    : storage_(std::move(other.storage_)), gate_(std::move(other.gate_)), depth_(other.depth_) {
  other.gate_.reset();
}

StorageTransaction::~StorageTransaction() {
  if (storage_ == nullptr) return;
  storage_->roll_back_dropped(depth_);
  // The rollback is queued on the strand before the gate opens, so the next
  // operation's statements run after it.
  gate_.reset();
}

// ---- SqliteStorage ----

SqliteStorage::SqliteStorage(std::shared_ptr<MeshConnection> conn, BlockingPool& pool, const security::ValueKey& key,
                             UnixClock clock)
    : conn_(std::move(conn)), strand_(BlockingStrand::create(pool)), key_(key),
      clock_(clock ? std::move(clock) : UnixClock(system_unix_seconds)) {}

SqliteStorage::~SqliteStorage() {
  if (closed_->load()) return;
  std::unique_lock lock(conn_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  (void)conn_->db.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
  // No caller's transaction can be open here (each holds the storage); a stray one is.
  if (conn_->db.in_transaction()) (void)conn_->db.execute_script("ROLLBACK");
}

void SqliteStorage::roll_back_stray(MeshConnection& conn) {
  KYR_LOG_ERROR(kStorageLogTarget, "Rolled back a transaction left open by a storage job");
  (void)conn.db.execute_script("ROLLBACK");
  conn.depth = 0;
}

void SqliteStorage::roll_back_dropped(std::uint32_t depth) {
  strand_->post(std::make_unique<DroppedLevelJob>(conn_, depth));
}

StorageResult<void> SqliteStorage::check_txn(Txn txn) const {
  if (txn == nullptr || txn->storage_.get() != this) return fail(not_in_transaction());
  return {};
}

namespace {

StorageResult<void> apply_tuning(sqlite::Database& db) {
  if (auto ok = db.execute_script(kTuningBatch); !ok) return fail(db_error(std::move(ok.error())));
  return {};
}

// Set by the host before it starts; read by every first start after.
std::mutex g_image_mutex;
std::span<const std::uint8_t> g_image;

std::span<const std::uint8_t> fresh_image() {
  std::lock_guard lock(g_image_mutex);
  return g_image;
}

// A node database that does not exist yet is made whole under a sibling name, then
// renamed into place (made at its own name, the WAL switch and the schema's commit cost
// seven synced writes on every first start), from the build's image when there is one.
// Answers whether it made the database.
StorageResult<bool> create_fresh(const std::filesystem::path& path) {
  const auto image = fresh_image();
  if (image.empty()) return create_database_with_schema(path);
  auto made = sqlite::create_whole_from(path, image);
  if (!made) return fail(db_error(std::move(made.error())));
  return *made;
}

// The connection, with `wal` the tuning batch (applied before anything is written), and
// the schema at the current version: one job, so a caller can start it and await it later.
StorageResult<std::shared_ptr<MeshConnection>> open_initialized(const std::filesystem::path& path, bool wal,
                                                                const std::function<void()>& on_made) {
  bool made = false;
  if (wal) {
    auto fresh = create_fresh(path);
    if (!fresh) return fail(std::move(fresh.error()));
    made = *fresh;
    if (made && on_made) on_made();
  }
  auto db = sqlite::Database::open(path, open_options());
  if (!db) return fail(db_error(std::move(db.error())));
  if (wal) {
    if (auto ok = apply_tuning(*db); !ok) return fail(std::move(ok.error()));
  }
  // A database made just now holds the current schema.
  if (!made) {
    if (auto ok = init_mesh_schema(*db); !ok) return fail(db_error(std::move(ok.error())));
  }
  return std::make_shared<MeshConnection>(std::move(*db));
}

}  // namespace

void use_fresh_database_image(std::span<const std::uint8_t> image) {
  std::lock_guard lock(g_image_mutex);
  g_image = image;
}

StorageResult<bool> create_database_with_schema(const std::filesystem::path& path) {
  auto made = sqlite::create_whole(path, open_options(), [](sqlite::Database& db) -> sqlite::SqliteResult<void> {
    // Set while the file is empty, so it holds for good. A commit writes each page it
    // touched whole, and a state machine commit changes a few rows in many indexes: with
    // pages a quarter of SQLite's usual size, each commit writes and syncs far fewer bytes.
    if (auto ok = db.execute_script(fmt::format("PRAGMA page_size = {};", kNodePageSize)); !ok) return ok;
    if (auto ok = init_mesh_schema(db); !ok) return ok;
    // The state machine's table too, so that its first open writes nothing.
    return ensure_applied_requests_table(db);
  });
  if (!made) return fail(db_error(std::move(made.error())));
  return *made;
}

boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> SqliteStorage::open_mesh_db(
    BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock) {
  co_return co_await open_mesh_db_with(pool, std::move(path), key, std::move(clock), false);
}

BlockingFuture<StorageResult<std::shared_ptr<SqliteStorage>>> SqliteStorage::begin_open(BlockingPool& pool,
                                                                                       std::filesystem::path path,
                                                                                       security::ValueKey key,
                                                                                       UnixClock clock, bool wal,
                                                                                       std::function<void()> made) {
  return start_blocking(pool, [&pool, path = std::move(path), key, clock = std::move(clock), wal,
                               made = std::move(made)]() mutable -> StorageResult<std::shared_ptr<SqliteStorage>> {
    auto conn = open_initialized(path, wal, made);
    if (!conn) return fail(std::move(conn.error()));
    return std::make_shared<SqliteStorage>(std::move(*conn), pool, key, std::move(clock));
  });
}

BlockingFuture<StorageResult<std::shared_ptr<SqliteStorage>>> SqliteStorage::begin_open_mesh_db_wal(
    BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock,
    std::function<void()> made) {
  return begin_open(pool, std::move(path), key, std::move(clock), true, std::move(made));
}

boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> SqliteStorage::opened(
    BlockingFuture<StorageResult<std::shared_ptr<SqliteStorage>>> job) {
  auto joined = co_await job.get();
  if (!joined) co_return fail(join_failure("Failed to open database: {}", joined.error()));
  co_return std::move(*joined);
}

boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> SqliteStorage::open_mesh_db_with(
    BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock, bool wal) {
  co_return co_await opened(begin_open(pool, std::move(path), key, std::move(clock), wal));
}

boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> SqliteStorage::open_mesh_db_wal(
    BlockingPool& pool, std::filesystem::path path, security::ValueKey key, UnixClock clock) {
  co_return co_await open_mesh_db_with(pool, std::move(path), key, std::move(clock), true);
}

boost::asio::awaitable<StorageResult<std::shared_ptr<SqliteStorage>>> SqliteStorage::open_in_memory(BlockingPool& pool,
                                                                                                   UnixClock clock) {
  // Rows that never leave the process still get a key of their own, never a built-in one.
  auto key = security::random_array<security::kValueKeyLen>();
  if (!key) co_return fail(StorageError::custom(fmt::format("Encryption failed: {}", key.error().to_string())));
  co_return co_await open_mesh_db(pool, ":memory:", *key, std::move(clock));
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::set_wal_mode() {
  co_return co_await run<void>("Failed to set WAL mode: {}", nullptr,
                               [](MeshConnection& c) -> StorageResult<void> { return apply_tuning(c.db); });
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::checkpoint() {
  auto ok = co_await run<void>("Failed to checkpoint WAL: {}", nullptr, [](MeshConnection& c) -> StorageResult<void> {
    if (auto r = c.db.execute_script("PRAGMA wal_checkpoint(FULL);"); !r) return fail(db_error(std::move(r.error())));
    return {};
  });
  if (ok) KYR_LOG_INFO(kStorageLogTarget, "WAL checkpoint completed successfully");
  co_return ok;
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::checkpoint_for_vote() {
  co_return co_await run<void>("Failed to checkpoint WAL for vote: {}", nullptr,
                               [](MeshConnection& c) -> StorageResult<void> {
                                 if (auto r = c.db.execute_script("PRAGMA wal_checkpoint(FULL);"); !r) {
                                   return fail(db_error(std::move(r.error())));
                                 }
                                 return {};
                               });
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::close_mesh_db() {
  if (closed_->exchange(true)) {
    KYR_LOG_DEBUG(kStorageLogTarget, "Database connection already closed, skipping");
    co_return StorageResult<void>{};
  }
  if (auto ok = co_await checkpoint(); !ok) co_return ok;
  auto ok = co_await run<void>("Failed to close database: {}", nullptr, [](MeshConnection& c) -> StorageResult<void> {
    if (auto r = c.db.execute_script("PRAGMA optimize;"); !r) return fail(db_error(std::move(r.error())));
    return {};
  });
  if (ok) KYR_LOG_INFO(kStorageLogTarget, "Database connection closed successfully");
  co_return ok;
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::verify_schema() {
  co_return co_await run<void>("Schema verification failed: {}", nullptr, [](MeshConnection& c) -> StorageResult<void> {
    if (auto ok = verify_mesh_schema(c.db); !ok) return fail(db_error(std::move(ok.error())));
    return {};
  });
}

boost::asio::awaitable<StorageResult<std::uint32_t>> SqliteStorage::get_schema_version() {
  co_return co_await run<std::uint32_t>("Failed to get schema version: {}", nullptr,
                                        [](MeshConnection& c) -> StorageResult<std::uint32_t> {
                                          auto v = read_schema_version(c.db);
                                          if (!v) return fail(db_error(std::move(v.error())));
                                          return *v;
                                        });
}

boost::asio::awaitable<StorageResult<std::uint64_t>> SqliteStorage::used_bytes() {
  co_return co_await run<std::uint64_t>(
      "Task join error: {}", nullptr, [](MeshConnection& c) -> StorageResult<std::uint64_t> {
        auto stmt = c.cache.prepare(c.db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
        if (!stmt) return fail(db_error(std::move(stmt.error())));
        auto row = (*stmt)->step();
        if (!row) return fail(db_error(std::move(row.error())));
        const std::int64_t bytes = *row ? (*stmt)->column_int64(0) : 0;
        return static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes);
      });
}

// ---- transactions ----

boost::asio::awaitable<StorageResult<StorageTransaction>> SqliteStorage::begin_transaction(Txn outer) {
  std::optional<AsyncRwLock<>::WriteGuard> gate;
  if (outer == nullptr) {
    gate.emplace(co_await gate_.write());
  } else if (auto ok = check_txn(outer); !ok) {
    co_return fail(std::move(ok.error()));
  }
  auto job = [conn = conn_]() -> StorageResult<std::uint32_t> {
    std::lock_guard lock(conn->mutex);
    const std::uint32_t depth = conn->depth;
    const std::string sql = depth == 0 ? std::string("BEGIN IMMEDIATE TRANSACTION") : fmt::format("SAVEPOINT sp_{}", depth);
    if (auto ok = conn->db.execute_script(sql); !ok) return fail(db_error(std::move(ok.error())));
    conn->depth = depth + 1;
    return depth + 1;
  };
  auto joined = co_await run_blocking(*strand_, std::move(job));
  if (!joined) co_return fail(join_failure("Failed to begin transaction: {}", joined.error()));
  if (!*joined) co_return fail(std::move(joined->error()));
  co_return StorageTransaction(shared_from_this(), std::move(gate), **joined);
}

namespace {

// Ends the innermost level `depth`, counting it ended whatever the statement does.
StorageResult<void> end_level(MeshConnection& conn, std::uint32_t depth, bool commit) {
  // Levels opened inside this one and still open end with it.
  if (depth == 0 || conn.depth < depth) return fail(not_in_transaction());
  conn.depth = depth - 1;
  if (depth == 1) {
    if (auto ok = conn.db.execute_script(commit ? "COMMIT" : "ROLLBACK"); !ok) {
      // A COMMIT that SQLite keeps open (busy) must not stay open under nobody's hold.
      if (conn.db.in_transaction()) (void)conn.db.execute_script("ROLLBACK");
      return fail(db_error(std::move(ok.error())));
    }
    return {};
  }
  const std::string name = fmt::format("sp_{}", depth - 1);
  if (!commit) {
    if (auto ok = conn.db.execute_script(fmt::format("ROLLBACK TO SAVEPOINT {}", name)); !ok) {
      return fail(db_error(std::move(ok.error())));
    }
  }
  if (auto ok = conn.db.execute_script(fmt::format("RELEASE SAVEPOINT {}", name)); !ok) {
    return fail(db_error(std::move(ok.error())));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<StorageResult<void>> SqliteStorage::commit_transaction(StorageTransaction& txn) {
  auto self = shared_from_this();  // the transaction may hold the last handle
  if (!txn.active() || txn.storage_.get() != this) co_return fail(not_in_transaction());
  const std::uint32_t depth = txn.depth_;
  auto job = [conn = conn_, depth]() -> StorageResult<void> {
    std::lock_guard lock(conn->mutex);
    return end_level(*conn, depth, true);
  };
  auto joined = co_await run_blocking(*strand_, std::move(job));
  txn.storage_.reset();
  txn.gate_.reset();
  if (!joined) co_return fail(join_failure("Failed to commit transaction: {}", joined.error()));
  co_return std::move(*joined);
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::rollback_transaction(StorageTransaction& txn) {
  auto self = shared_from_this();
  if (!txn.active() || txn.storage_.get() != this) co_return fail(not_in_transaction());
  const std::uint32_t depth = txn.depth_;
  auto job = [conn = conn_, depth]() -> StorageResult<void> {
    std::lock_guard lock(conn->mutex);
    return end_level(*conn, depth, false);
  };
  auto joined = co_await run_blocking(*strand_, std::move(job));
  txn.storage_.reset();
  txn.gate_.reset();
  if (!joined) co_return fail(join_failure("Failed to rollback transaction: {}", joined.error()));
  co_return std::move(*joined);
}

}  // namespace kyr::core::mesh
