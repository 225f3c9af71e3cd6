#include "core/mesh/storage/wal_checkpointer.hpp"

#include <pthread.h>

#include "core/log/log.hpp"

namespace kyr::core::mesh {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::storage";
}

std::shared_ptr<WalCheckpointer> WalCheckpointer::start(const std::filesystem::path& path, int frames) {
  sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;  // the database is in WAL already
  options.busy_timeout = std::chrono::milliseconds(100);
  auto db = sqlite::Database::open(path, options);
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

void WalCheckpointer::attach(sqlite3* db) { sqlite3_wal_hook(db, &WalCheckpointer::on_commit, this); }

int WalCheckpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto* me = static_cast<WalCheckpointer*>(self);
  if (frames >= me->frames_) me->request();
  return SQLITE_OK;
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
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // PASSIVE: never waits for readers or writers; what it cannot copy now waits for the
    // next request.
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc == SQLITE_OK) {
      checkpoints_.fetch_add(1);
    } else if (rc != SQLITE_BUSY) {
      KYR_LOG_WARN(kTarget, "WAL checkpoint failed", {{"error", sqlite3_errmsg(db_.handle())}});
    }
    lock.lock();
  }
}

}  // namespace kyr::core::mesh
