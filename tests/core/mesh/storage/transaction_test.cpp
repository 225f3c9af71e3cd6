/*
 * Checks how storage transactions nest, how they roll back, and how they keep the writes of other
 * callers out. A call belongs to a transaction only when it is given a pointer to it; a call
 * without one waits until the open transaction has ended. Nested levels are savepoints inside the
 * outermost transaction. The tests either run one call at a time or spawn several on the runtime,
 * and then compare the stored rows.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/mesh/storage/sqlite_storage.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

using mesh::StorageTransaction;

class TransactionTest : public OpenMeshStorageFixture {
 protected:
  // Without an outer transaction this opens level 1; with one it opens a level nested in it.
  std::optional<StorageTransaction> begin(StorageTransaction* outer = nullptr) {
    return begin_txn(storage_, outer);
  }
  // Returns void because ASSERT_TRUE needs that. Leaving txn out makes the write wait for an open
  // transaction, so a test must pass the one it holds or it would block itself.
  void put(std::string_view key, StorageTransaction* txn = nullptr) {
    ASSERT_TRUE(run(storage_->kv_put("m", key, bytes("v"), 1, txn)));
  }
  std::vector<std::string> keys() { return raw_query("SELECT key FROM kv_store ORDER BY key"); }
};

TEST_F(TransactionTest, NestedLevelsUseSavepoints) {
  auto outer = begin();
  ASSERT_TRUE(outer);
  put("a", &*outer);
  auto inner = begin(&*outer);
  ASSERT_TRUE(inner);
  // The outermost transaction is level 1, so this one is level 2 and stands on the first
  // savepoint, sp_1.
  EXPECT_EQ(inner->depth(), 2u);
  put("b", &*inner);
  auto innermost = begin(&*inner);
  ASSERT_TRUE(innermost);
  put("c", &*innermost);
  ASSERT_TRUE(run(storage_->rollback_transaction(*innermost)));  // back to sp_2
  ASSERT_TRUE(run(storage_->commit_transaction(*inner)));        // release sp_1
  // A second level opened after the first one was released. Its rollback takes back "d" only; "b"
  // already belongs to the outer transaction and is kept with "a" by the final commit.
  auto again = begin(&*outer);
  put("d", &*again);
  ASSERT_TRUE(run(storage_->rollback_transaction(*again)));
  ASSERT_TRUE(run(storage_->commit_transaction(*outer)));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
  // An ended level cannot be ended again.
  EXPECT_EQ(error_of(run(storage_->commit_transaction(*outer))),
            "Database error: Execute returned results - did you mean to call query?");
  EXPECT_EQ(error_of(run(storage_->kv_put("m", "x", bytes("v"), 1, &*outer))),
            "Database error: Execute returned results - did you mean to call query?");
}

TEST_F(TransactionTest, DroppingAnOpenTransactionRollsItBack) {
  {
    // The block ends without a commit, so the destructor has to undo the write. The put after the
    // block passes no transaction and would go on waiting if the connection were still held.
    auto txn = begin();
    ASSERT_TRUE(txn);
    put("dropped", &*txn);
  }
  put("after");
  EXPECT_EQ(keys(), std::vector<std::string>{"after"});
}

// B's write, issued while A's transaction is open, waits for it and is not part of it.
TEST_F(TransactionTest, AnotherTasksWriteSurvivesTheOwnersRollback) {
  auto a = begin();
  ASSERT_TRUE(a);
  put("a-row", &*a);
  const ModuleId id{"b", "1", "i"};
  ModuleMetadata metadata;
  metadata.name = "b";
  metadata.version = "1";
  // Spawned and not run, because the call cannot finish until A ends, and this thread has to stay
  // free to end it.
  auto b_done = spawn_future(runtime_.executor(), storage_->register_module(id, "node", metadata, 5));
  // The timeout is the expected outcome: the write is still waiting after 50 ms. Finishing earlier
  // would mean that it ran inside A's transaction and would be lost in the rollback.
  EXPECT_EQ(b_done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(run(storage_->rollback_transaction(*a)));
  ASSERT_TRUE(b_done.get());
  EXPECT_EQ(raw_query("SELECT module_id FROM registry"), std::vector<std::string>{"b@1/i"});
  // Limited to module m, since registering the module put a view row of its own into kv_store.
  EXPECT_EQ(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{});
}

// Calls outside a transaction share the connection with each other, never with an open
// transaction: a rollback begun among many of them takes back its own row only.
boost::asio::awaitable<bool> txn_test_put(std::shared_ptr<mesh::SqliteStorage> storage, std::string key,
                                          mesh::StorageTransaction* txn) {
  const std::vector<std::uint8_t> value{1};
  auto put = co_await storage->kv_put("m", key, value, 1, txn);
  co_return static_cast<bool>(put);
}

boost::asio::awaitable<bool> txn_test_rolled_back_write(std::shared_ptr<mesh::SqliteStorage> storage) {
  auto txn = co_await storage->begin_transaction();
  if (!txn) co_return false;
  if (!co_await txn_test_put(storage, "in-txn", &*txn)) co_return false;
  auto rolled_back = co_await storage->rollback_transaction(*txn);
  co_return static_cast<bool>(rolled_back);
}

TEST_F(TransactionTest, ConcurrentCallsOutsideStayOutOfARolledBackTransaction) {
  std::vector<std::future<bool>> puts;
  // Half of the writes are spawned before the transaction and half after it, so that it has to
  // find its place among them. The keys k00 to k47 are distinct, so 48 stored rows mean that none
  // was lost.
  for (int i = 0; i < 24; ++i) {
    puts.push_back(spawn_future(runtime_.executor(), txn_test_put(storage_, fmt::format("k{:02}", i), nullptr)));
  }
  auto rolled_back = spawn_future(runtime_.executor(), txn_test_rolled_back_write(storage_));
  for (int i = 24; i < 48; ++i) {
    puts.push_back(spawn_future(runtime_.executor(), txn_test_put(storage_, fmt::format("k{:02}", i), nullptr)));
  }
  EXPECT_TRUE(rolled_back.get());
  for (auto& put : puts) EXPECT_TRUE(put.get());
  auto stored = keys();
  EXPECT_EQ(stored.size(), 48u);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "in-txn"), 0);
}

TEST_F(TransactionTest, AStrayTransactionOfAJobIsRolledBack) {
  log::ScopedLogCapture capture;
  // The job opens a transaction behind the storage's back and reports success without ending it.
  // The storage has to notice this once the job returns, or the next user of the connection would
  // start inside that transaction.
  auto left_open = run(storage_->run<void>("Task join error: {}", nullptr, [](mesh::MeshConnection& c) -> StorageResult<void> {
    (void)c.db.execute_script("BEGIN; INSERT INTO routes VALUES ('s', '[]', 0, 1);");
    return {};
  }));
  ASSERT_TRUE(left_open);
  EXPECT_EQ(capture.sink().count("Rolled back a transaction left open by a storage job"), 1u);
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM routes"), std::vector<std::string>{"0"});
}

TEST_F(TransactionTest, AFailedBeginLeavesNothingOpen) {
  // Another connection holds the write lock past the busy timeout.
  auto other = sqlite::Database::open(db_path_, raw_options());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
  ASSERT_TRUE(other->execute_script("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE"));
  // Sets the timeout on the storage's own connection to 0, so that the begin below fails
  // immediately instead of waiting for the lock.
  ASSERT_TRUE(run(storage_->run<void>("Task join error: {}", nullptr, [](mesh::MeshConnection& c) -> StorageResult<void> {
    (void)c.db.execute_script("PRAGMA busy_timeout = 0");
    return {};
  })));
  auto failed = run(begin_wrapped(storage_, nullptr));
  // There are two results here: the outer one belongs to the wrapper and must succeed, the inner
  // one is that of the begin itself.
  ASSERT_TRUE(failed);
  EXPECT_EQ(error_of(*failed), "Database error: database is locked");
  ASSERT_TRUE(other->execute_script("ROLLBACK"));
  auto txn = begin();
  ASSERT_TRUE(txn);
  // Level 1 shows that the failed begin was not counted as an open level.
  EXPECT_EQ(txn->depth(), 1u);
}

}  // namespace
}  // namespace kyr::core::testing
