#include "core/sqlite/batched_wal_vfs.hpp"

#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/files.hpp"
#include "core/sqlite/sqlite.hpp"

namespace kyr::core::sqlite {
namespace {

// The unix VFS's write call, replaced through the VFS for a test: counts the writes and
// can fail those larger than a page (only batched WAL frames are).
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
PwriteFn g_real_pwrite = nullptr;
std::atomic<int> g_writes{0};
std::atomic<bool> g_fail_batched{false};

ssize_t counting_pwrite(int fd, const void* data, size_t n, off_t offset) {
  g_writes.fetch_add(1);
  if (g_fail_batched.load() && n > 4096 + 24) {
    errno = ENOSPC;
    return -1;
  }
  return g_real_pwrite(fd, data, n, offset);
}

// Which of the unix VFS's names carries its writes in this build.
const char* pwrite_name(sqlite3_vfs* vfs) {
  for (const char* name : {"pwrite64", "pwrite"}) {
    if (vfs->xGetSystemCall(vfs, name) != nullptr) return name;
  }
  return nullptr;
}

class BatchedWalVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kyr-batched-wal-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    dir_.emplace(std::move(*dir));
    writer_ = open();
    reader_ = open();
    // Every connection here goes through it.
    ASSERT_STREQ(sqlite3_vfs_find(nullptr)->zName, kBatchedWalVfsName);
    exec(*writer_, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  }
  void TearDown() override { unhook(); }

  std::filesystem::path path() const { return dir_->path() / "t.db"; }

  Database open() {
    auto db = Database::open(path());
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  }

  static int exec(Database& db, const std::string& sql) {
    return sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr);
  }

  // The first column of the query's first row, as text.
  static std::string first(Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->column_text(0);
  }
  static std::int64_t count(Database& db) { return std::stoll(first(db, "SELECT count(*) FROM t")); }
  static std::string integrity(Database& db) { return first(db, "PRAGMA integrity_check"); }

  void hook() {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    ASSERT_NE(vfs, nullptr);
    name_ = pwrite_name(vfs);
    ASSERT_NE(name_, nullptr);
    g_real_pwrite = reinterpret_cast<PwriteFn>(vfs->xGetSystemCall(vfs, name_));
    ASSERT_EQ(vfs->xSetSystemCall(vfs, name_, reinterpret_cast<sqlite3_syscall_ptr>(&counting_pwrite)), SQLITE_OK);
  }
  void unhook() {
    g_fail_batched = false;
    if (name_ == nullptr) return;
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    (void)vfs->xSetSystemCall(vfs, name_, reinterpret_cast<sqlite3_syscall_ptr>(g_real_pwrite));
    name_ = nullptr;
  }

  std::optional<TempDir> dir_;
  std::optional<Database> writer_;
  std::optional<Database> reader_;
  const char* name_ = nullptr;
};

// Whatever a transaction's shape, each commit is whole for another connection at once,
// and the file holds exactly the commits after a reopen.
TEST_F(BatchedWalVfsTest, EveryCommitIsWholeForOtherConnectionsAndAfterReopening) {
  struct Case {
    const char* what;
    int rows;
    int bytes;
    int cache_pages;  // small: pages spill to the WAL before the commit
    bool commit;
  };
  const Case cases[] = {
      {"one small row", 1, 10, 2000, true},
      {"about twenty pages", 60, 1200, 2000, true},
      {"past one batch", 200, 3000, 2000, true},
      {"a 5 MB value", 1, 5 << 20, 2000, true},
      {"spilled, then committed", 400, 3000, 10, true},
      {"spilled, then rolled back", 400, 3000, 10, false},
      {"one row after the rollback", 1, 10, 2000, true},
  };
  std::int64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(exec(*writer_, "PRAGMA cache_size = " + std::to_string(c.cache_pages)), SQLITE_OK);
    ASSERT_EQ(exec(*writer_, "BEGIN IMMEDIATE"), SQLITE_OK);
    for (int i = 0; i < c.rows; ++i) {
      ASSERT_EQ(exec(*writer_, "INSERT INTO t(v) VALUES (randomblob(" + std::to_string(c.bytes) + "))"), SQLITE_OK);
    }
    ASSERT_EQ(exec(*writer_, c.commit ? "COMMIT" : "ROLLBACK"), SQLITE_OK);
    if (c.commit) expected += c.rows;
    EXPECT_EQ(count(*reader_), expected);
    // The other connection writes where the rolled-back frames were.
    ASSERT_EQ(exec(*reader_, "INSERT INTO t(v) VALUES (x'01')"), SQLITE_OK);
    ++expected;
    EXPECT_EQ(count(*writer_), expected);
  }
  writer_.reset();
  reader_.reset();
  auto again = open();
  EXPECT_EQ(integrity(again), "ok");
  EXPECT_EQ(count(again), expected);
}

TEST_F(BatchedWalVfsTest, ACommitsFramesGoOutInAFewWrites) {
  hook();
  g_writes = 0;
  ASSERT_EQ(exec(*writer_, "BEGIN IMMEDIATE"), SQLITE_OK);
  // About 30 pages: two writes each, frame by frame.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(exec(*writer_, "INSERT INTO t(v) VALUES (randomblob(3500))"), SQLITE_OK);
  ASSERT_EQ(exec(*writer_, "COMMIT"), SQLITE_OK);
  EXPECT_LE(g_writes.load(), 4);
  EXPECT_EQ(count(*reader_), 30);
}

TEST_F(BatchedWalVfsTest, AFailedWriteFailsItsCommitAndLeavesTheDatabaseAsItWas) {
  // No sync at the commit: its own write is what must report the failure.
  ASSERT_EQ(exec(*writer_, "PRAGMA synchronous = NORMAL"), SQLITE_OK);
  ASSERT_EQ(exec(*writer_, "INSERT INTO t(v) VALUES (x'01')"), SQLITE_OK);
  hook();
  g_fail_batched = true;
  ASSERT_EQ(exec(*writer_, "BEGIN IMMEDIATE"), SQLITE_OK);
  for (int i = 0; i < 10; ++i) (void)exec(*writer_, "INSERT INTO t(v) VALUES (randomblob(3000))");
  const int rc = exec(*writer_, "COMMIT");
  EXPECT_NE(rc, SQLITE_OK);
  (void)exec(*writer_, "ROLLBACK");
  unhook();
  EXPECT_EQ(count(*reader_), 1);
  // And the connection goes on working once writes succeed again.
  ASSERT_EQ(exec(*writer_, "INSERT INTO t(v) VALUES (x'02')"), SQLITE_OK);
  EXPECT_EQ(count(*reader_), 2);
  writer_.reset();
  reader_.reset();
  auto again = open();
  EXPECT_EQ(integrity(again), "ok");
  EXPECT_EQ(count(again), 2);
}

// A process killed while it commits loses nothing it saw committed.
TEST_F(BatchedWalVfsTest, AKilledWriterLosesNoCommitItSawAcknowledged) {
  writer_.reset();
  reader_.reset();
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      auto db = Database::open(path());
      if (!db) _exit(2);
      for (std::uint32_t i = 0;; ++i) {
        // Some commits large enough to be flushed in several writes.
        const int bytes = i % 7 == 0 ? 200000 : 300;
        if (sqlite3_exec(db->handle(), ("INSERT INTO t(v) VALUES (randomblob(" + std::to_string(bytes) + "))").c_str(),
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
          _exit(3);
        }
        const char tick = 1;
        if (write(fds[1], &tick, 1) != 1) _exit(4);
      }
    }
    close(fds[1]);
    std::int64_t acknowledged = 0;
    char tick = 0;
    const std::int64_t stop_after = 150 + round * 100;
    while (acknowledged < stop_after && read(fds[0], &tick, 1) == 1) ++acknowledged;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // What was written before the kill but not yet read here counts too.
    while (read(fds[0], &tick, 1) == 1) ++acknowledged;
    close(fds[0]);
    auto db = open();
    EXPECT_EQ(integrity(db), "ok");
    const auto rows = count(db);
    EXPECT_GE(rows, acknowledged);
    // At most the one commit whose acknowledgement the kill cut off.
    EXPECT_LE(rows, acknowledged + 1);
    EXPECT_EQ(exec(db, "DELETE FROM t"), SQLITE_OK);
  }
}

}  // namespace
}  // namespace kyr::core::sqlite
