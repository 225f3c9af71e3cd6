#include "core/sqlite/statement_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace kyr::core::sqlite {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(":memory:");
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->execute_script("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  }
  std::optional<Database> db_;
};

TEST_F(StatementCacheTest, StatementsComeBackResetWithoutBindings) {
  StatementCache cache(4);
  {
    auto insert = cache.prepare(*db_, "INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE((*insert)->bind_int64(1, 1));
    ASSERT_TRUE((*insert)->bind_text(2, "a"));
    ASSERT_TRUE((*insert)->run());
  }
  {
    auto select = cache.prepare(*db_, "SELECT v FROM t WHERE k = ?1");
    ASSERT_TRUE(select);
    ASSERT_TRUE((*select)->bind_int64(1, 1));
    auto row = (*select)->step();
    ASSERT_TRUE(row && *row);  // left mid-way: the lease resets it
  }
  EXPECT_EQ(cache.size(), 2u);
  auto again = cache.prepare(*db_, "INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(again);
  EXPECT_EQ(cache.size(), 1u);  // lent out
  ASSERT_TRUE((*again)->bind_int64(1, 2));
  // ?2 was cleared: NULL, not the earlier "a".
  ASSERT_TRUE((*again)->run());
  auto check = db_->prepare("SELECT v IS NULL FROM t WHERE k = 2");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->column_int64(0), 1);
}

TEST_F(StatementCacheTest, LeastRecentlyUsedGoesBeyondCapacity) {
  StatementCache cache(2);
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 2"}) {
    auto stmt = cache.prepare(*db_, sql);
    ASSERT_TRUE(stmt);
  }
  EXPECT_EQ(cache.size(), 2u);
  // The same text twice at once: each lease has its own statement.
  auto a = cache.prepare(*db_, "SELECT 9");
  auto b = cache.prepare(*db_, "SELECT 9");
  ASSERT_TRUE(a && b);
  EXPECT_NE(&**a, &**b);
  auto bad = cache.prepare(*db_, "SELECT FROM");
  EXPECT_FALSE(bad);
}

// Statements alive on the connection, cached or lent.
int live_statements(const Database& db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) ++n;
  return n;
}

TEST_F(StatementCacheTest, ALentStatementKeepsItsPlaceThroughEvictionAndClear) {
  StatementCache cache(1);
  {
    auto a = cache.prepare(*db_, "SELECT 1");
    ASSERT_TRUE(a);
    for (const char* sql : {"SELECT 2", "SELECT 3"}) ASSERT_TRUE(cache.prepare(*db_, sql));
    // The lent one is not evicted; "SELECT 3" is the one held.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(live_statements(*db_), 2);
  }
  // Back, it is the most recent: the other goes.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(live_statements(*db_), 1);
  {
    auto again = cache.prepare(*db_, "SELECT 1");
    ASSERT_TRUE(again);
    EXPECT_EQ(live_statements(*db_), 1);  // the cached one, not a new one
    auto moved = std::move(*again);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    auto row = moved->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(moved->column_int64(0), 1);
  }
  // Cleared while out: finalized when its lease ended.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(live_statements(*db_), 0);
  ASSERT_TRUE(cache.prepare(*db_, "SELECT 1"));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace kyr::core::sqlite
