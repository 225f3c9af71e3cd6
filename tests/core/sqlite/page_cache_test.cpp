#include "core/sqlite/page_cache.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "core/common/files.hpp"
#include "core/sqlite/sqlite.hpp"

namespace kyr::core::sqlite {
namespace {

// Where a rebalance parks a page while it swaps two: the pending-byte page of 4 KiB pages.
constexpr unsigned kParked = 262145;

// One cache of the installed methods, driven the way a pager drives it.
class PageCacheMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening a database configures and initializes the library.
    auto dir = TempDir::create("kyr-page-cache-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    ASSERT_TRUE(Database::open(dir->path() / "init.db", {}));
    m_ = page_cache_methods();
    ASSERT_NE(m_, nullptr) << "the page cache was not installed";
    cache_ = m_->xCreate(4096, 64, 1);
    ASSERT_NE(cache_, nullptr);
    m_->xCachesize(cache_, 200);
  }
  void TearDown() override {
    if (cache_ != nullptr) m_->xDestroy(cache_);
  }

  void create(unsigned from, unsigned to) {
    for (unsigned key = from; key <= to; ++key) {
      auto* page = m_->xFetch(cache_, key, 1);
      ASSERT_NE(page, nullptr) << key;
      m_->xUnpin(cache_, page, 0);
    }
  }
  void rekey(unsigned from, unsigned to) {
    auto* page = m_->xFetch(cache_, from, 0);
    ASSERT_NE(page, nullptr) << from;
    m_->xRekey(cache_, page, from, to);
    m_->xUnpin(cache_, page, 0);
  }
  bool held(unsigned key) {
    auto* page = m_->xFetch(cache_, key, 0);
    if (page != nullptr) m_->xUnpin(cache_, page, 0);
    return page != nullptr;
  }
  // Whether the truncation went through to SQLite's cache.
  bool truncate(unsigned limit) {
    const auto before = page_cache_truncations_passed();
    m_->xTruncate(cache_, limit);
    return page_cache_truncations_passed() != before;
  }

  const sqlite3_pcache_methods2* m_ = nullptr;
  sqlite3_pcache* cache_ = nullptr;
};

TEST_F(PageCacheMethods, ASwapThroughTheParkingKeyLeavesNothingToTruncate) {
  create(1, 10);
  rekey(5, kParked);
  rekey(6, 5);
  rekey(kParked, 6);
  EXPECT_FALSE(truncate(11));
  for (unsigned key = 1; key <= 10; ++key) EXPECT_TRUE(held(key)) << key;
  EXPECT_FALSE(held(kParked));
}

TEST_F(PageCacheMethods, PagesAtOrPastTheLimitAreDropped) {
  create(1, 10);
  rekey(7, kParked);  // left parked, as by a rebalance cut short
  EXPECT_TRUE(truncate(11));
  EXPECT_FALSE(held(kParked));
  EXPECT_FALSE(truncate(11)) << "nothing is past the limit any more";

  EXPECT_TRUE(truncate(6));
  for (unsigned key = 1; key <= 5; ++key) EXPECT_TRUE(held(key)) << key;
  for (unsigned key = 6; key <= 10; ++key) EXPECT_FALSE(held(key)) << key;
  EXPECT_FALSE(truncate(6));

  // Grown again past the last limit: the next truncation below it goes through.
  create(6, 12);
  EXPECT_TRUE(truncate(9));
  EXPECT_TRUE(held(8));
  EXPECT_FALSE(held(9));
}

TEST_F(PageCacheMethods, MoreParkedPagesThanItCountsStillGetTruncated) {
  create(1, 20);
  for (unsigned i = 0; i < 9; ++i) rekey(1 + i, kParked + i);
  // The first eight come back; the ninth, past what it counts, stays parked.
  for (unsigned i = 0; i < 8; ++i) rekey(kParked + i, 1 + i);
  EXPECT_TRUE(truncate(21));
  EXPECT_FALSE(held(kParked + 8));
  for (unsigned key = 1; key <= 8; ++key) EXPECT_TRUE(held(key)) << key;
  EXPECT_FALSE(truncate(21));
}

// Through SQLite itself: splits that swap pages, and transactions that grow the file and
// roll back, on a cache that holds every page.
TEST(PageCache, CommitsAfterSplitsPassNoTruncationAndRollbacksLeaveNoStalePage) {
  auto dir = TempDir::create("kyr-page-cache-");
  ASSERT_TRUE(dir) << dir.error().to_string();
  auto db = Database::open(dir->path() / "t.db", {});
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(page_cache_installed());
  ASSERT_TRUE(db->execute_script("PRAGMA cache_size = -64000; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                                 "CREATE INDEX t_v ON t(v);"));
  auto value = [](unsigned k, char fill) { return std::string(1 + (k * 7919u) % 300, fill) + std::to_string(k); };
  auto insert_rows = [&](unsigned from, unsigned to, char fill) {
    auto stmt = db->prepare("INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt);
    for (unsigned i = from; i < to; ++i) {
      const unsigned k = (i * 2654435761u) % 1000003u;  // scattered keys: splits everywhere
      ASSERT_TRUE(stmt->bind_int64(1, k));
      ASSERT_TRUE(stmt->bind_text(2, value(k, fill)));
      ASSERT_TRUE(stmt->run());
      stmt->reset();
    }
  };
  const auto before = page_cache_truncations_passed();
  int commits = 0;
  int rollbacks = 0;
  for (unsigned batch = 0; batch < 80; ++batch) {
    ASSERT_TRUE(db->execute_script("BEGIN"));
    insert_rows(batch * 50, batch * 50 + 50, 'a');
    ASSERT_TRUE(db->execute_script("COMMIT"));
    ++commits;
    if (batch % 10 == 9) {
      // Grows the file by far more than a page, then takes it back.
      ASSERT_TRUE(db->execute_script("BEGIN"));
      insert_rows(1000000 + batch * 400, 1000000 + batch * 400 + 400, 'z');
      ASSERT_TRUE(db->execute_script("ROLLBACK"));
      ++rollbacks;
    }
  }
  const auto passed = page_cache_truncations_passed() - before;
  EXPECT_LE(passed, static_cast<unsigned long long>(rollbacks + 2)) << "of " << commits << " commits";

  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  auto row = check->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(check->column_text_view(0), "ok");
  // Only what was committed, with what was committed.
  auto rows = db->prepare("SELECT k, v FROM t");
  ASSERT_TRUE(rows);
  int n = 0;
  for (;;) {
    auto next = rows->step();
    ASSERT_TRUE(next);
    if (!*next) break;
    const auto k = static_cast<unsigned>(rows->column_int64(0));
    ASSERT_EQ(rows->column_text_view(1), value(k, 'a')) << k;
    ++n;
  }
  EXPECT_EQ(n, commits * 50);
}

}  // namespace
}  // namespace kyr::core::sqlite
