#include "core/mesh/storage/wal_checkpointer.hpp"

#include <pthread.h>

#include <algorithm>

#include "core/log/log.hpp"

namespace kyr::core::mesh {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::storage";

// The longest sleep between two tries: a commit that lands between SQLite's failed try
// and the wait is not seen, and a rollback wakes no one.
constexpr auto kLongestBusyWait = std::chrono::microseconds(200);

// How long the restart may wait for the write lock, and then hold it waiting for readers.
// Beside that wait, a try holds the writers for the copy of what was written since the
// pass and two syncs (WAL and database file): 5-40 ms on a busy disk, once per threshold.
constexpr auto kRestartWait = std::chrono::milliseconds(3);
// A restart not had is tried again after this, doubled after each miss up to the longest:
// a snapshot being built holds its frames for tens of milliseconds.
constexpr auto kFirstRetry = std::chrono::milliseconds(10);
constexpr auto kLongestRetry = std::chrono::milliseconds(1000);

// The connection's busy timeout, as set before the handler replaces it.
std::chrono::milliseconds busy_timeout_of(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t ms = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    ms = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return std::chrono::milliseconds(ms);
}
}  // namespace

std::shared_ptr<WalCheckpointer> WalCheckpointer::start(const std::filesystem::path& path, int frames) {
  sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;  // the database is in WAL already
  options.busy_timeout = std::chrono::milliseconds(100);
  auto db = sqlite::Database::open(path, options);
  // A connection learns that the file is in WAL on its first read; until then a
  // checkpoint on it does nothing and reports success. The header's cookie is such a
  // read, and unlike a query it does not parse the whole schema, which this connection
  // never uses.
  if (db) {
    if (auto read = db->execute_script("PRAGMA schema_version"); !read) {
      db = std::unexpected(std::move(read.error()));
    }
  }
  if (!db) {
    KYR_LOG_WARN(kTarget, "WAL checkpoints stay inside commits: no connection for them",
                 {{"error", db.error().to_string()}});
    return nullptr;
  }
  return std::shared_ptr<WalCheckpointer>(new WalCheckpointer(std::move(*db), frames));
}

WalCheckpointer::WalCheckpointer(sqlite::Database db, int frames) : db_(std::move(db)), frames_(frames) {
  // Its own commits (there are none) must not checkpoint either.
  sqlite3_wal_autocheckpoint(db_.handle(), 0);
  sqlite3_busy_handler(db_.handle(), &WalCheckpointer::on_own_busy, this);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kyr-wal-ckpt");
    run();
  });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::attach(sqlite3* db) {
  sqlite3_wal_hook(db, &WalCheckpointer::on_commit, this);
  auto wait = std::make_unique<BusyWait>();
  wait->owner = this;
  wait->limit = busy_timeout_of(db);
  // No timeout set: SQLite would fail at once, and so does no handler.
  if (wait->limit.count() <= 0) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    return;
  }
  sqlite3_busy_handler(db, &WalCheckpointer::on_busy, wait.get());
  std::lock_guard lock(commit_mutex_);
  waits_.push_back(std::move(wait));
}

int WalCheckpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto* me = static_cast<WalCheckpointer*>(self);
  try {
    me->wake_waiters();
    if (frames >= me->frames_ && !me->retrying_.load(std::memory_order_acquire)) me->request();
  } catch (...) {
    // A request that failed is made again by the next commit.
  }
  return SQLITE_OK;
}

int WalCheckpointer::on_busy(void* p, int count) noexcept {
  auto* wait = static_cast<BusyWait*>(p);
  auto* me = wait->owner;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) {
    wait->since = now;
  } else if (now - wait->since >= wait->limit) {
    return 0;  // SQLITE_BUSY, as the busy timeout would give
  }
  me->wait_for_commit();
  return 1;
}

int WalCheckpointer::on_own_busy(void* p, int /*count*/) noexcept {
  auto* me = static_cast<WalCheckpointer*>(p);
  if (std::chrono::steady_clock::now() >= me->own_deadline_) return 0;
  me->wait_for_commit();
  return 1;
}

void WalCheckpointer::wait_for_commit() noexcept {
  try {
    std::unique_lock lock(commit_mutex_);
    const std::uint64_t seen = commits_;
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    committed_.wait_for(lock, kLongestBusyWait, [&] { return commits_ != seen; });
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
  } catch (...) {
    std::this_thread::sleep_for(kLongestBusyWait);
  }
}

void WalCheckpointer::wake_waiters() noexcept {
  if (waiting_.load(std::memory_order_acquire) == 0) return;
  try {
    {
      std::lock_guard lock(commit_mutex_);
      ++commits_;
    }
    committed_.notify_all();
  } catch (...) {
    // A failed wake-up only leaves a waiter to its next try.
  }
}

void WalCheckpointer::request() {
  {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
  }
  wake_.notify_one();
}

bool WalCheckpointer::pass() {
  sqlite3* db = db_.handle();
  // PASSIVE first: it waits for no one, and copies all but what was written meanwhile.
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc == SQLITE_BUSY) return false;  // another connection is checkpointing
  if (rc != SQLITE_OK) {
    KYR_LOG_WARN(kTarget, "WAL checkpoint failed", {{"error", sqlite3_errmsg(db)}});
    return false;
  }
  checkpoints_.fetch_add(1);
  // Started over since it was asked for (a commit in flight asks once more): the restart
  // would only sync a few frames under the write lock.
  if (log < frames_) return true;
  if (copied < log) return false;  // a reader holds frames: a restart would wait for it
  own_deadline_ = std::chrono::steady_clock::now() + kRestartWait;
  rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &log, &copied);
  wake_waiters();  // writers that asked for the lock meanwhile
  if (rc == SQLITE_OK) {
    restarts_.fetch_add(1);
    return true;
  }
  if (rc != SQLITE_BUSY) KYR_LOG_WARN(kTarget, "WAL checkpoint failed", {{"error", sqlite3_errmsg(db)}});
  return false;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  auto retry = kFirstRetry;
  for (;;) {
    if (retrying_.load(std::memory_order_acquire)) {
      // Commits do not ask meanwhile: the retries' pace is the one here.
      wake_.wait_for(lock, retry, [this] { return stopping_; });
    } else {
      wake_.wait(lock, [this] { return requested_ || stopping_; });
    }
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    if (pass()) {
      retry = kFirstRetry;
      retrying_.store(false, std::memory_order_release);
    } else {
      if (retrying_.load(std::memory_order_acquire)) retry = std::min(retry * 2, kLongestRetry);
      retrying_.store(true, std::memory_order_release);
    }
    lock.lock();
  }
}

}  // namespace kyr::core::mesh
