#pragma once
// Runs a node database's WAL checkpoints on a thread of its own. SQLite's automatic
// checkpoint runs inside the commit that crosses its threshold, stalling whichever thread
// committed: the Raft loop when it applies an entry, or the log writer while followers
// wait for its fsync.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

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

  // Replaces the connection's automatic checkpoints with a request to this thread. The
  // caller keeps this object alive as long as the connection.
  void attach(sqlite3* db);
  void request();
  [[nodiscard]] std::uint64_t checkpoints() const { return checkpoints_.load(); }

 private:
  WalCheckpointer(sqlite::Database db, int frames);
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void run();

  sqlite::Database db_;
  const int frames_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> checkpoints_{0};
  std::thread thread_;
};

}  // namespace kyr::core::mesh
