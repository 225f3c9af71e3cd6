#include "core/mesh/storage/wal_checkpointer.hpp"

#include <pthread.h>

#include "core/log/log.hpp"

namespace kyr::core::mesh {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::storage";

// The longest sleep between two tries: a commit that lands between SQLite's failed try
// and the wait is not seen, and a rollback wakes no one.
constexpr auto kLongestBusyWait = std::chrono::microseconds(200);

// A pass left short is tried again after this long if no writer finished it meanwhile:
// a writer gone idle would leave the rest of the WAL uncopied until the next burst.
constexpr auto kShortPassRetry = std::chrono::milliseconds(250);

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
  // No timeout set: SQLite would fail at once, and so does the handler.
  if (wait->limit.count() <= 0) return;
  sqlite3_busy_handler(db, &WalCheckpointer::on_busy, wait.get());
  std::lock_guard lock(commit_mutex_);
  waits_.push_back(std::move(wait));
}

int WalCheckpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto* me = static_cast<WalCheckpointer*>(self);
  try {
    if (me->waiting_.load(std::memory_order_acquire) > 0) {
      {
        std::lock_guard lock(me->commit_mutex_);
        ++me->commits_;
      }
      me->committed_.notify_all();
    }
    if (frames >= me->frames_ && frames >= me->resume_at_.load(std::memory_order_acquire)) me->request();
  } catch (...) {
    // A failed wake-up only leaves a waiter to its next try.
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
  try {
    std::unique_lock lock(me->commit_mutex_);
    const std::uint64_t seen = me->commits_;
    me->waiting_.fetch_add(1, std::memory_order_acq_rel);
    me->committed_.wait_for(lock, kLongestBusyWait, [&] { return me->commits_ != seen; });
    me->waiting_.fetch_sub(1, std::memory_order_acq_rel);
  } catch (...) {
    std::this_thread::sleep_for(kLongestBusyWait);
  }
  return 1;
}

void WalCheckpointer::finish(sqlite3* db) {
  if (!finish_wanted_.exchange(false, std::memory_order_acq_rel)) return;
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc == SQLITE_OK) {
    checkpoints_.fetch_add(1);
    // Left behind by a reader elsewhere: the passes here take it on as the WAL grows.
    resume_at_.store(copied < log ? log + frames_ / 4 : 0, std::memory_order_release);
  } else if (rc == SQLITE_BUSY) {
    finish_wanted_.store(true, std::memory_order_release);  // a pass here runs: after the next write
  } else {
    resume_at_.store(0, std::memory_order_release);
    KYR_LOG_WARN(kTarget, "WAL checkpoint failed", {{"error", sqlite3_errmsg(db)}});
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

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  const auto wanted = [this] { return requested_ || stopping_; };
  for (;;) {
    if (finish_wanted_.load(std::memory_order_acquire)) {
      if (!wake_.wait_for(lock, kShortPassRetry, wanted) && !finish_wanted_.load(std::memory_order_acquire)) continue;
    } else {
      wake_.wait(lock, wanted);
    }
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // PASSIVE: never waits for readers or writers; what it cannot copy now waits for the
    // next request.
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc == SQLITE_OK) {
      checkpoints_.fetch_add(1);
      if (copied < log) {
        resume_at_.store(log + frames_ / 4, std::memory_order_release);
        finish_wanted_.store(true, std::memory_order_release);
      } else {
        // All copied: the next write restarts the WAL, no writer needs to finish.
        finish_wanted_.store(false, std::memory_order_release);
        resume_at_.store(0, std::memory_order_release);
      }
    } else if (rc != SQLITE_BUSY) {
      KYR_LOG_WARN(kTarget, "WAL checkpoint failed", {{"error", sqlite3_errmsg(db_.handle())}});
    }
    lock.lock();
  }
}

}  // namespace kyr::core::mesh
