/*
 * Checks the import of a snapshot into kv_store, handed over as a list of chunks that are each
 * either rows or an error. The import replaces the application and registry rows but keeps the
 * node's own __system__ rows and passes over those in the snapshot. It either succeeds as a whole
 * or leaves the table unchanged. The tests seed a few rows, import, and compare the table, the
 * returned count and the log lines.
 */
#include <gtest/gtest.h>

#include "core/mesh/storage/raft_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

using mesh::SnapshotRow;
using Chunks = std::vector<StorageResult<std::vector<SnapshotRow>>>;

class SnapshotImportTest : public OpenMeshStorageFixture {
 protected:
  void SetUp() override {
    // A failed ASSERT returns only from the function it stands in. Without this wrapper, a failure
    // in the base SetUp would let the lines below use a storage that did not open.
    ASSERT_NO_FATAL_FAILURE(OpenMeshStorageFixture::SetUp());
    // The node's own Raft state and an application row it had before the snapshot.
    ASSERT_TRUE(run(storage_->put_system_key("raft_vote", Bytes{5, 2, 0})));
    ASSERT_TRUE(run(storage_->put_system_key("raft_log_1", bytes("entry"))));
    ASSERT_TRUE(run(storage_->kv_put("app", "old", bytes("x"), 1)));
  }

  static SnapshotRow row(std::string module, std::string key, std::string value) {
    // 50 is the update time; the two empty fields are the creation and expiry times. A row without
    // a creation time is stored with its update time for both, hence app|a|50|50|NULL below.
    return SnapshotRow{std::move(module), std::move(key), Bytes(value.begin(), value.end()), 50, std::nullopt,
                       std::nullopt};
  }
  // Leaves the value column out; a test that needs a value reads it through the storage. The fixed
  // order allows whole tables to be compared.
  std::vector<std::string> rows() {
    return raw_query("SELECT module_id, key, created_at, updated_at, expires_at FROM kv_store ORDER BY module_id, key");
  }
};

TEST_F(SnapshotImportTest, ImportKeepsTheNodesRaftRowsAndSkipsTheLeaders) {
  auto with_ttl = row("app", "ttl", "t");
  with_ttl.created_at = 40;
  with_ttl.expires_at = 9'000'000;
  Chunks chunks;
  // The middle row has the same key as the node's own vote. Taking it over would replace what this
  // node voted with the vote of another.
  chunks.push_back(std::vector<SnapshotRow>{row("app", "a", "1"), row("__system__", "raft_vote", "leader's"),
                                            with_ttl});
  // A chunk without rows is valid and does not end the import.
  chunks.push_back(std::vector<SnapshotRow>{});
  chunks.push_back(std::vector<SnapshotRow>{row("__registry__", "m@1/i", "{}")});
  log::ScopedLogCapture capture;
  auto count = run(storage_->import_kv_entries(std::move(chunks)));
  ASSERT_TRUE(count) << count.error().to_string();
  // Four rows came in and one was skipped; the count covers only the rows written.
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"__registry__|m@1/i|50|50|NULL", "__system__|raft_log_1|1000000|1000000|NULL",
                                              "__system__|raft_vote|1000000|1000000|NULL", "app|a|50|50|NULL",
                                              "app|ttl|40|50|9000000"}));
  auto vote = run(storage_->get_system_key("raft_vote"));
  ASSERT_TRUE(vote && *vote);
  EXPECT_EQ(**vote, (Bytes{5, 2, 0}));
  auto a = run(storage_->kv_get("app", "a"));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(text(**a), "1");
  EXPECT_EQ(capture.sink().count("Skipped 1 __system__ rows of a snapshot"), 1u);
  EXPECT_EQ(capture.sink().count("Snapshot import complete: 3 total KV entries imported"), 1u);
}

TEST_F(SnapshotImportTest, AFailureAnywhereLeavesTheTableAsItWas) {
  const auto before = rows();
  {
    Chunks chunks;
    chunks.push_back(std::vector<SnapshotRow>{row("app", "a", "1")});
    chunks.push_back(std::vector<SnapshotRow>{row("app", "b", "2")});
    // The error stands last, so good chunks precede it. The table must still equal its earlier
    // state, including the row "old" that a completed import would have removed.
    chunks.push_back(fail(StorageError::custom("chunk 3 did not decode")));
    EXPECT_EQ(error_of(run(storage_->import_kv_entries(std::move(chunks)))), "Custom error: chunk 3 did not decode");
    EXPECT_EQ(rows(), before);
  }
  {
    Chunks chunks;
    chunks.push_back(std::vector<SnapshotRow>{row("app", "a", "1")});
    // The same key in two chunks is an error; the later row does not replace the earlier one.
    chunks.push_back(std::vector<SnapshotRow>{row("app", "a", "again")});
    EXPECT_EQ(error_of(run(storage_->import_kv_entries(std::move(chunks)))),
              "Database error: UNIQUE constraint failed: kv_store.module_id, kv_store.key");
    EXPECT_EQ(rows(), before);
  }
  // The connection is free and outside any transaction afterwards.
  EXPECT_TRUE(run(storage_->kv_put("app", "after", bytes("x"), 2)));
}

TEST_F(SnapshotImportTest, AnEmptySnapshotClearsTheOldRows) {
  auto count = run(storage_->import_kv_entries({}));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  // An import without chunks still clears the table: the row "old" goes, and the two __system__
  // rows from SetUp stay.
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM kv_store WHERE module_id <> '__system__'"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM kv_store WHERE module_id = '__system__'"), std::vector<std::string>{"2"});
}

TEST_F(SnapshotImportTest, ProgressIsLoggedPerTenThousandRows) {
  Chunks chunks;
  for (int c = 0; c < 3; ++c) {
    std::vector<SnapshotRow> chunk;
    // The factor 10000 keeps the keys of the three chunks apart (0 to 4749, 10000 to 14749, 20000
    // to 24749), since a repeated key would fail the import.
    for (int i = 0; i < 4750; ++i) chunk.push_back(row("app", std::to_string(c * 10000 + i), ""));
    chunks.push_back(std::move(chunk));
  }
  log::ScopedLogCapture capture;
  auto count = run(storage_->import_kv_entries(std::move(chunks)));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 14250u);
  // The running totals after the chunks are 4750, 9500 and 14250. Only the last has passed 10000,
  // and the line gives the total reached, not the round number.
  EXPECT_EQ(capture.sink().count("Snapshot import progress: 14250 KV entries imported"), 1u);
  EXPECT_EQ(capture.sink().count("Snapshot import progress: 9500 KV entries imported"), 0u);
}

}  // namespace
}  // namespace kyr::core::testing
