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
  // Under steady writes a pass here never catches up with the WAL's end, so the WAL
  // never restarts, and every commit past the threshold asks for another pass (two
  // fsyncs each) until one happens to. After such a pass the attached connection whose
  // writes can be held (the log writer's) finishes it: `finish` on it, with its writes
  // held, copies the few frames left, and its next write restarts the WAL. Passes here
  // wait meanwhile, until the WAL grew another quarter of the threshold, or a quarter
  // second went by without the writer finishing it (a writer gone idle).
  [[nodiscard]] bool finish_wanted() const { return finish_wanted_.load(std::memory_order_acquire); }
  void finish(sqlite3* db);
  [[nodiscard]] std::uint64_t checkpoints() const { return checkpoints_.load(); }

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
  void run();

  sqlite::Database db_;
  const int frames_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> checkpoints_{0};
  std::atomic<bool> finish_wanted_{false};
  std::atomic<int> resume_at_{0};  // WAL frames from which commits ask for passes again
  // Commits of the attached connections, and who waits for one.
  std::mutex commit_mutex_;
  std::condition_variable committed_;
  std::uint64_t commits_ = 0;
  std::atomic<int> waiting_{0};
  std::vector<std::unique_ptr<BusyWait>> waits_;  // under commit_mutex_
  std::thread thread_;
};

}  // namespace kyr::core::mesh
