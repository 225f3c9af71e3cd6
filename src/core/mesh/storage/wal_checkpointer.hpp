#pragma once
// Runs a node database's WAL checkpoints on a thread of its own. SQLite's automatic
// checkpoint runs inside the commit that crosses its threshold, stalling whichever thread
// committed: the Raft loop when it applies an entry, or the log writer while followers
// wait for its fsync.
//
// The connections attached to one checkpointer also wait for each other's write lock
// through it: a connection that finds the lock taken wakes when another attached
// connection commits, where SQLite's own busy handler sleeps 1, 2, 5, 10 ms and more
// between tries (the Raft loop would sleep through the log writer's fsync and beyond).
//
// Under steady writes a passive pass never finds the WAL's end where it left it, and a
// writer restarts the WAL only when it begins right after a complete pass with no reader
// on the WAL: rarely, so every commit past the threshold asked for another pass, which
// copied nearly every frame to the file a second time and synced it. So each pass ends
// with one under the write lock (RESTART) for the few frames written meanwhile, which
// leaves no reader on the WAL and so makes the next write start it over; given up after
// a few milliseconds when a reader (a snapshot being built) holds frames, it is retried,
// less and less often, until it is had.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sqlite/sqlite.hpp"

namespace kyr::core::mesh {

class WalCheckpointer {
 public:
  // SQLite's own threshold: a checkpoint once the WAL holds this many frames.
  static constexpr int kDefaultFrames = 1000;

  // Opens a connection of its own on `path` (in WAL already). None when it cannot be
  // opened: the connections then keep their automatic checkpoints.
  static std::shared_ptr<WalCheckpointer> start(const std::filesystem::path& path, int frames = kDefaultFrames);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Replaces the connection's automatic checkpoints with a request to this thread, and
  // its busy handler with a wait for the next commit of an attached connection, within
  // the connection's busy timeout as set before. The caller keeps this object alive as
  // long as the connection.
  void attach(sqlite3* db);
  void request();
  [[nodiscard]] std::uint64_t checkpoints() const { return checkpoints_.load(); }
  // Passes that left the WAL to start over at the next write.
  [[nodiscard]] std::uint64_t restarts() const { return restarts_.load(); }

 private:
  WalCheckpointer(sqlite::Database db, int frames);
  // One per attached connection, for its busy handler.
  struct BusyWait {
    WalCheckpointer* owner = nullptr;
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point since;
  };

  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  static int on_busy(void* wait, int count) noexcept;
  // The busy handler of this thread's own connection: waits for commits until `own_deadline_`.
  static int on_own_busy(void* self, int count) noexcept;
  void wait_for_commit() noexcept;
  void wake_waiters() noexcept;
  // One pass, then the restart once every frame is in the file. False: the WAL is still
  // to restart (a reader holds frames, or a lock was not had in time).
  bool pass();
  void run();

  sqlite::Database db_;
  const int frames_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> checkpoints_{0};
  std::atomic<std::uint64_t> restarts_{0};
  // Commits ask for passes once the WAL holds `frames_`, unless a restart is being retried.
  std::atomic<bool> retrying_{false};
  std::chrono::steady_clock::time_point own_deadline_;  // this thread only
  // Commits of the attached connections, and who waits for one.
  std::mutex commit_mutex_;
  std::condition_variable committed_;
  std::uint64_t commits_ = 0;
  std::atomic<int> waiting_{0};
  std::vector<std::unique_ptr<BusyWait>> waits_;  // under commit_mutex_
  std::thread thread_;
};

}  // namespace kyr::core::mesh
