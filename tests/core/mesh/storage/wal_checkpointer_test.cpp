// Commits on an attached connection leave checkpoints to the checkpointer's thread, and
// attached connections waiting for the write lock wake when it is free.
#include "core/mesh/storage/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "core/common/files.hpp"
#include "support/eventually.hpp"

namespace kyr::core::mesh {
namespace {

struct WalFrames {
  int log = -1;     // frames in the WAL
  int copied = -1;  // of them already in the database file
};

// Writes `commits` transactions of one 4 KiB row each (at least one WAL page apiece).
void write_rows(sqlite::Database& db, int commits) {
  auto insert = db.prepare("INSERT INTO t (v) VALUES (zeroblob(4096))");
  ASSERT_TRUE(insert);
  for (int i = 0; i < commits; ++i) {
    ASSERT_TRUE(insert->step());
    insert->reset();
  }
}

// A WAL database made at `path` with the table the rows go to.
std::optional<sqlite::Database> with_table(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path);  // WAL by default
  if (!db || !db->execute_script("CREATE TABLE t (v BLOB)")) return std::nullopt;
  return std::move(*db);
}

// Another connection to the database at `path`, in the mode it is in.
sqlite::SqliteResult<sqlite::Database> open_existing(const std::filesystem::path& path) {
  sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;
  return sqlite::Database::open(path, options);
}

WalFrames frames_of(const std::filesystem::path& path) {
  auto probe = open_existing(path);
  WalFrames f;
  EXPECT_TRUE(probe) << probe.error().to_string();
  if (!probe) return f;
  // A connection learns that the file is in WAL on its first read.
  EXPECT_TRUE(probe->execute_script("SELECT count(*) FROM sqlite_master"));
  // PASSIVE reports the WAL's frame count (copying what it can does not matter here). Busy
  // while the checkpointer's thread runs a pass of its own.
  int rc = SQLITE_BUSY;
  for (int tries = 0; rc == SQLITE_BUSY && tries < 1000; ++tries) {
    rc = sqlite3_wal_checkpoint_v2(probe->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &f.log, &f.copied);
    if (rc == SQLITE_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(probe->handle());
  return f;
}

TEST(WalCheckpointer, CommitsLeaveCheckpointsToItsThread) {
  auto dir = TempDir::create("kyr-ckpt-").value();
  const auto path = dir.path() / "node.db";
  auto db = with_table(path);
  ASSERT_TRUE(db);

  // A threshold never reached: nothing may checkpoint, so the WAL keeps every frame
  // (SQLite's own automatic checkpoint would have restarted it near 1000).
  auto idle = WalCheckpointer::start(path, 1'000'000);
  ASSERT_TRUE(idle);
  idle->attach(db->handle());
  write_rows(*db, 1500);
  EXPECT_EQ(idle->checkpoints(), 0u);
  EXPECT_GE(frames_of(path).log, 1500);

  // A threshold that is reached: the thread checkpoints and restarts the WAL itself.
  // A connection of its own: one connection is attached to one checkpointer for its life.
  auto writer = sqlite::Database::open(path);
  ASSERT_TRUE(writer);
  auto busy = WalCheckpointer::start(path, 100);
  ASSERT_TRUE(busy);
  busy->attach(writer->handle());
  const auto before = std::filesystem::file_size(path);  // the probe above copied the rows so far
  write_rows(*writer, 200);
  EXPECT_TRUE(kyr::test::eventually([&] { return busy->restarts() >= 1; }));
  // The new rows reach the database file: a checkpoint that only reports success leaves
  // the file as it was and the WAL growing for as long as the node runs. Rows written
  // while the last pass ran stay in the WAL until the threshold is passed again, so the
  // writer goes on, a row at a time, until a pass takes them.
  EXPECT_TRUE(kyr::test::eventually([&] {
    if (std::filesystem::file_size(path) >= before + 200u * 4096u) return true;
    write_rows(*writer, 1);
    return false;
  })) << before << " -> " << std::filesystem::file_size(path);
  // And the WAL starts over (the rows alone are 400 frames): a write once the thread has
  // caught up begins it again from its start.
  EXPECT_TRUE(kyr::test::eventually([&] {
    write_rows(*writer, 1);
    return frames_of(path).log < 10;
  })) << "the WAL did not restart";
}

// A reader holding its snapshot while 150 rows go past the threshold (100 frames) keeps
// the WAL from restarting, and the writer keeps writing meanwhile; once the reader is
// gone the thread copies the rest with no further commit, and the next write restarts
// the WAL.
TEST(WalCheckpointer, AReaderDefersTheRestartUntilItLeaves) {
  auto dir = TempDir::create("kyr-ckpt-").value();
  const auto path = dir.path() / "node.db";
  auto db = with_table(path);
  ASSERT_TRUE(db);
  auto checkpointer = WalCheckpointer::start(path, 100);
  ASSERT_TRUE(checkpointer);
  checkpointer->attach(db->handle());

  auto reader = open_existing(path);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->execute_script("BEGIN; SELECT count(*) FROM t"));
  const auto size_before = std::filesystem::file_size(path);
  write_rows(*db, 150);
  EXPECT_TRUE(kyr::test::eventually([&] { return checkpointer->checkpoints() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few retries
  EXPECT_EQ(checkpointer->restarts(), 0u) << "restarted under a reader";
  ASSERT_TRUE(reader->execute_script("COMMIT"));

  EXPECT_TRUE(kyr::test::eventually([&] { return checkpointer->restarts() >= 1; }));
  EXPECT_GE(std::filesystem::file_size(path), size_before + 150u * 4096u);
  // Every frame is in the file, and the next write starts the WAL over.
  const auto after = frames_of(path);
  EXPECT_EQ(after.copied, after.log);
  write_rows(*db, 1);
  EXPECT_LT(frames_of(path).log, 10) << "the WAL did not restart";
}

sqlite::Database open_attached(const std::filesystem::path& path, WalCheckpointer& checkpointer,
                               std::chrono::milliseconds busy_timeout) {
  sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;
  options.busy_timeout = busy_timeout;
  auto db = sqlite::Database::open(path, options);
  EXPECT_TRUE(db) << db.error().to_string();
  checkpointer.attach(db->handle());
  return std::move(*db);
}

// One connection holds the write lock; another, attached, asks for it and gets it once
// the first lets go, by commit or by rollback, or gives up at its own busy timeout.
TEST(WalCheckpointer, AWriterWaitsForTheLockWithinItsBusyTimeout) {
  struct Case {
    const char* name;
    const char* release;  // how the holder lets go; nullptr: it holds past the timeout
    std::chrono::milliseconds waiter_timeout;
  };
  const Case cases[] = {
      {"commit", "COMMIT", std::chrono::milliseconds(10000)},
      {"rollback", "ROLLBACK", std::chrono::milliseconds(10000)},
      {"held past the timeout", nullptr, std::chrono::milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir::create("kyr-ckpt-").value();
    const auto path = dir.path() / "node.db";
    {
      auto init = sqlite::Database::open(path);
      ASSERT_TRUE(init);
      ASSERT_TRUE(init->execute_script("CREATE TABLE t (v INTEGER)"));
    }
    auto checkpointer = WalCheckpointer::start(path);
    ASSERT_TRUE(checkpointer);
    auto holder = open_attached(path, *checkpointer, std::chrono::milliseconds(10000));
    auto waiter = open_attached(path, *checkpointer, c.waiter_timeout);
    ASSERT_TRUE(holder.execute_script("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));

    std::atomic<bool> holding{true};
    std::atomic<bool> answered_while_held{false};
    auto asked = std::async(std::launch::async, [&] {
      auto got = waiter.execute_script("BEGIN IMMEDIATE");
      answered_while_held = holding.load();
      if (got) (void)waiter.execute_script("INSERT INTO t VALUES (2); COMMIT");
      return got;
    });
    if (c.release != nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      holding = false;
      ASSERT_TRUE(holder.execute_script(c.release));
      const auto got = asked.get();
      ASSERT_TRUE(got) << got.error().debug_string();
      EXPECT_FALSE(answered_while_held.load());
    } else {
      const auto got = asked.get();  // answers while the holder still holds
      holding = false;
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), sqlite::SqliteError::Kind::Busy);
      EXPECT_TRUE(answered_while_held.load());
      ASSERT_TRUE(holder.execute_script("COMMIT"));
    }
  }
}

TEST(WalCheckpointer, NoneForAMissingDatabase) {
  auto dir = TempDir::create("kyr-ckpt-").value();
  EXPECT_EQ(WalCheckpointer::start(dir.path() / "absent.db"), nullptr);
}

}  // namespace
}  // namespace kyr::core::mesh
