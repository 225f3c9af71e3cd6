// Commits on an attached connection leave checkpoints to the checkpointer's thread.
#include "core/mesh/storage/wal_checkpointer.hpp"

#include <gtest/gtest.h>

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

WalFrames frames_of(const std::filesystem::path& path) {
  sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;
  auto probe = sqlite::Database::open(path, options);
  WalFrames f;
  EXPECT_TRUE(probe) << probe.error().to_string();
  if (!probe) return f;
  // A connection learns that the file is in WAL on its first read.
  EXPECT_TRUE(probe->execute_script("SELECT count(*) FROM sqlite_master"));
  // PASSIVE reports the WAL's frame count (copying what it can does not matter here).
  const int rc = sqlite3_wal_checkpoint_v2(probe->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &f.log, &f.copied);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(probe->handle());
  return f;
}

TEST(WalCheckpointer, CommitsLeaveCheckpointsToItsThread) {
  auto dir = TempDir::create("kyr-ckpt-").value();
  const auto path = dir.path() / "node.db";
  auto db = sqlite::Database::open(path);  // WAL by default
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_script("CREATE TABLE t (v BLOB)"));

  // A threshold never reached: nothing may checkpoint, so the WAL keeps every frame
  // (SQLite's own automatic checkpoint would have restarted it near 1000).
  auto idle = WalCheckpointer::start(path, 1'000'000);
  ASSERT_TRUE(idle);
  idle->attach(db->handle());
  write_rows(*db, 1500);
  EXPECT_EQ(idle->checkpoints(), 0u);
  EXPECT_GE(frames_of(path).log, 1500);

  // A threshold that is reached: the thread checkpoints, and the next writer restarts the WAL.
  auto busy = WalCheckpointer::start(path, 100);
  ASSERT_TRUE(busy);
  busy->attach(db->handle());
  idle.reset();
  write_rows(*db, 200);
  EXPECT_TRUE(kyr::test::eventually([&] { return busy->checkpoints() >= 1; }));
}

TEST(WalCheckpointer, NoneForAMissingDatabase) {
  auto dir = TempDir::create("kyr-ckpt-").value();
  EXPECT_EQ(WalCheckpointer::start(dir.path() / "absent.db"), nullptr);
}

}  // namespace
}  // namespace kyr::core::mesh
