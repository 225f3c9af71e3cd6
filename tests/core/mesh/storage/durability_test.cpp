// What a power cut or a killed process leaves of acknowledged writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "core/mesh/storage/raft_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "support/crash_child.hpp"
#include "support/mesh_storage_fixture.hpp"
#include "support/power_cut_vfs.hpp"

extern char** environ;

namespace kyr::core::testing {
namespace {

class PowerCutTest : public MeshStorageFixture {
 protected:
  void SetUp() override {
    MeshStorageFixture::SetUp();
    // SQLite ties a connection to its VFS when it is opened, so the install has to come before
    // write_cut_reopen makes its storage.
    vfs_.install();
  }
  void TearDown() override { vfs_.uninstall(); }

  // A kv_put and a log batch of 64 rows in one transaction, both acknowledged, then
  // the power goes. Returns what the next open finds of them.
  std::pair<bool, std::size_t> write_cut_reopen(bool normal_sync) {
    auto storage = open(1, true);
    EXPECT_TRUE(storage);
    if (!storage) return {false, 0};
    if (normal_sync) {
      // The synchronous setting belongs to a connection, not to the file, so it is changed through
      // run on the storage's own connection. In WAL mode NORMAL leaves the log unsynced at commit,
      // while FULL syncs it each time.
      EXPECT_TRUE(run(storage->run<void>("Task join error: {}", nullptr, [](mesh::MeshConnection& c) -> StorageResult<void> {
        (void)c.db.execute_script("PRAGMA synchronous = NORMAL");
        return {};
      })));
    }
    EXPECT_TRUE(run(storage->kv_put("m", "acked", bytes("v"), 1)));
    // The 64 log rows share one transaction, so a reopen should count 64 or 0 of them and nothing
    // between.
    auto txn = begin_txn(storage);
    EXPECT_TRUE(txn);
    for (std::uint64_t i = 1; i <= 64; ++i) {
      EXPECT_TRUE(run(storage->put_system_key(mesh::raft_log_key(i), Bytes(256, 7), &*txn)));
    }
    EXPECT_TRUE(run(storage->commit_transaction(*txn)));
    // The cut must come before the storage is dropped. The last connection to close a WAL database
    // checkpoints it, which would sync the very rows that NORMAL had left unsynced.
    vfs_.cut();
    storage.reset();
    EXPECT_TRUE(vfs_.restart());
    auto reopened = open(1, true);
    EXPECT_TRUE(reopened);
    if (!reopened) return {false, 0};
    auto got = run(reopened->kv_get("m", "acked"));
    auto keys = run(reopened->list_system_keys("raft_log_"));
    EXPECT_TRUE(run(reopened->verify_schema()));
    // A failed read counts as a loss here: false for the key, 0 for the log rows.
    return {got && *got, keys ? keys->size() : 0};
  }

  // One instance is shared by the whole process, which is why TearDown uninstalls it: other tests
  // in the same binary would otherwise run on it.
  PowerCutVfs& vfs_ = PowerCutVfs::instance();
};

TEST_F(PowerCutTest, FullSyncKeepsEveryAcknowledgedCommit) {
  auto [put_kept, log_rows] = write_cut_reopen(false);
  EXPECT_TRUE(put_kept);
  EXPECT_EQ(log_rows, 64u);
}

// The control for the test above. It shows that the cut really discards unsynced writes; if it
// kept them, the full-sync test would pass without proving anything.
TEST_F(PowerCutTest, NormalSyncWouldLoseThem) {
  auto [put_kept, log_rows] = write_cut_reopen(true);
  EXPECT_FALSE(put_kept);
  EXPECT_EQ(log_rows, 0u);
}

// The writer of the crash test, run in a child process; skipped unless started so.
TEST(MeshCrashWriter, Child) {
  const char* path = std::getenv("KYR_MESH_CRASH_DB");
  const char* fd_text = std::getenv("KYR_MESH_CRASH_ACK_FD");
  if (path == nullptr || fd_text == nullptr) GTEST_SKIP() << "run by MeshCrashTest only";
  const int ack_fd = std::atoi(fd_text);
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
  ASSERT_TRUE(runtime.start());
  auto storage = block_on(runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), path,
                                                                        security::ValueKey{}));
  ASSERT_TRUE(storage);
  // The loop has no end of its own: the parent's kill stops it, or a failed assertion or
  // acknowledgement write.
  for (std::uint64_t i = 0;; ++i) {
    const std::string key = "k" + std::to_string(i);
    // Writes 4, 9, 14 and so on take this branch. For i = 4 the rows k4_0 to k4_7 and then k4 are
    // committed together; the parent later looks up k4 alone.
    if (i % 5 == 4) {
      // A log batch in a caller-owned transaction.
      auto txn = block_on(runtime, MeshStorageFixture::begin_wrapped(*storage, nullptr));
      ASSERT_TRUE(txn && *txn);
      for (int j = 0; j < 8; ++j) {
        ASSERT_TRUE(block_on(runtime, (*storage)->kv_put("crash", key + "_" + std::to_string(j),
                                                         std::vector<std::uint8_t>(300, 1), 1, &**txn)));
      }
      ASSERT_TRUE(block_on(runtime, (*storage)->kv_put("crash", key, std::vector<std::uint8_t>(10, 2), 1, &**txn)));
      ASSERT_TRUE(block_on(runtime, (*storage)->commit_transaction(**txn)));
    } else {
      ASSERT_TRUE(block_on(runtime, (*storage)->kv_put("crash", key, std::vector<std::uint8_t>(100, 3), 1)));
    }
    // The number goes out after the put or commit has returned. A kill between the two leaves a
    // stored row that was never acknowledged, and the parent makes no claim about it.
    const std::string ack = std::to_string(i) + "\n";
    if (::write(ack_fd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return;
  }
}

using MeshCrashTest = MeshStorageFixture;

TEST_F(MeshCrashTest, KilledWritersLoseNothingAcknowledged) {
  std::mt19937 random(std::random_device{}());
  // Kept across the rounds, as they share one database. The child counts from 0 again each time:
  // if round 0 acknowledged 0 to 39 and round 1 only 0 to 4, k5 to k39 must still be found after
  // round 1.
  std::set<std::uint64_t> acked;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Kill it after a random number of acknowledged writes, mid-way through another.
    const std::uint64_t stop_after = std::uniform_int_distribution<std::uint64_t>(1, 60)(random);
    auto crash = kyr::test::run_crash_child("MeshCrashWriter.Child", {"KYR_MESH_CRASH_DB=" + db_path_.string()},
                                            "KYR_MESH_CRASH_ACK_FD", stop_after,
                                            [&](std::uint64_t n) { acked.insert(n); });
    // A child that failed an assertion exits normally, so a signal as the cause of death shows
    // that it was still writing when it was stopped.
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << "the writer ended by itself: " << crash.status;

    auto storage = open(0);
    ASSERT_TRUE(storage);
    EXPECT_TRUE(run(storage->verify_schema()));
    for (auto i : acked) {
      auto got = run(storage->kv_get("crash", "k" + std::to_string(i)));
      ASSERT_TRUE(got && *got) << "acknowledged write k" << i << " is gone";
    }
    auto check = run(storage->run<std::string>("Task join error: {}", nullptr,
                                               [](mesh::MeshConnection& c) -> StorageResult<std::string> {
                                                 // SQLite answers a single row "ok" for a sound file
                                                 // and describes the damage otherwise, so the first
                                                 // row is enough to tell them apart.
                                                 auto stmt = c.db.prepare("PRAGMA integrity_check");
                                                 if (!stmt) return fail(mesh::db_error(stmt.error()));
                                                 auto row = stmt->step();
                                                 if (!row || !*row) return std::string("no result");
                                                 return stmt->column_text(0);
                                               }));
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, "ok");
  }
  // Guards against a run that passes because hardly anything was written. Numbers repeat between
  // rounds, so the set grows to about the longest round, not to the sum of them.
  EXPECT_GT(acked.size(), 8u);
}

// The creator of the crash test below: new node databases one after another in one
// directory, each acknowledged once made; skipped unless started by it.
TEST(MeshCreateCrashWriter, Child) {
  const char* dir = std::getenv("KYR_MESH_CREATE_DIR");
  const char* fd_text = std::getenv("KYR_MESH_CRASH_ACK_FD");
  if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "run by MeshCrashTest only";
  const int ack_fd = std::atoi(fd_text);
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
  ASSERT_TRUE(runtime.start());
  for (std::uint64_t i = 0;; ++i) {
    // A fresh name each time makes every open a creation, so the kill can fall at any step of
    // making a database.
    const auto path = std::filesystem::path(dir) / ("mesh_" + std::to_string(i) + ".db");
    auto storage = block_on(runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), path,
                                                                          security::ValueKey{}));
    ASSERT_TRUE(storage);
    const std::string ack = std::to_string(i) + "\n";
    if (::write(ack_fd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return;
  }
}

// Killed while it makes a database: every one made opens whole, and the one it was
// making is either absent or whole, and opens.
TEST_F(MeshCrashTest, AKillWhileADatabaseIsMadeLeavesNoHalfMadeOne) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // A directory per round: the last round's storages may still be closing their files.
    const auto dir = db_path_.parent_path() / ("created_" + std::to_string(round));
    std::filesystem::create_directories(dir);
    const std::uint64_t stop_after = std::uniform_int_distribution<std::uint64_t>(1, 12)(random);
    std::uint64_t acked = 0;
    // Turns the highest acknowledged index into a count: after number 3 arrives, acked is 4 and
    // mesh_0 to mesh_3 are known to be complete.
    auto crash = kyr::test::run_crash_child("MeshCreateCrashWriter.Child", {"KYR_MESH_CREATE_DIR=" + dir.string()},
                                            "KYR_MESH_CRASH_ACK_FD", stop_after,
                                            [&](std::uint64_t n) { acked = std::max(acked, n + 1); });
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << "the creator ended by itself: " << crash.status;
    // The bound is inclusive on purpose. With acked at 4, mesh_4 is the database that may have
    // been under way at the kill; if it is absent, the open below simply creates it.
    for (std::uint64_t i = 0; i <= acked; ++i) {
      SCOPED_TRACE(i);
      const auto path = dir / ("mesh_" + std::to_string(i) + ".db");
      auto storage = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), path, security::ValueKey{}));
      ASSERT_TRUE(storage) << storage.error().to_string();
      EXPECT_TRUE(run((*storage)->verify_schema()));
      EXPECT_EQ(query_at(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
  }
}

}  // namespace
}  // namespace kyr::core::testing
