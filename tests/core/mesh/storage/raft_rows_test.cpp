#include "core/mesh/storage/raft_rows.hpp"

#include <gtest/gtest.h>

#include "core/mesh/raft/log_store.hpp"
#include "core/types/log_entry_codec.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

using mesh::LogState;
using mesh::RaftLogStore;

LogId log_id_at(std::uint64_t term, std::uint64_t node, std::uint64_t index) { return LogId{{term, node}, index}; }

TEST(RaftRowForms, VoteBytes) {
  EXPECT_EQ(mesh::encode_vote(Vote{300, 1, true}), (std::vector<std::uint8_t>{0xFB, 0x2C, 0x01, 0x01, 0x01}));
  EXPECT_EQ(mesh::encode_vote(Vote{5, 2, false}), (std::vector<std::uint8_t>{0x05, 0x02, 0x00}));
  const Vote big{UINT64_MAX, 0x1'0000'0000ULL, true};
  auto back = mesh::decode_vote(mesh::encode_vote(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

TEST(RaftRowForms, HostileVotesAreRefused) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},                  // nothing
      {0x05},              // no node, no flag
      {0x05, 0x02},        // no flag
      {0xFE, 0x01, 0x00},  // marker 254
      {0xFF, 0x01, 0x00},  // marker 255
      {0xFB, 0x2C},        // a 2-byte term cut short
      {0x05, 0x02, 0x02},  // a flag that is no boolean
      {0x05, 0x02, 0x00, 0x00},  // bytes after the vote
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    EXPECT_FALSE(mesh::decode_vote(bytes));
  }
}

TEST(RaftRowForms, LogIdJson) {
  EXPECT_EQ(mesh::log_id_json(log_id_at(3, 7, 10)), R"({"leader_id":{"term":3,"node_id":7},"index":10})");
  EXPECT_EQ(mesh::log_id_json(std::nullopt), "null");
  struct Case {
    std::string text;
    bool ok;
    std::optional<LogId> id;
  };
  const std::vector<Case> cases = {
      {R"({"leader_id":{"term":3,"node_id":7},"index":10})", true, log_id_at(3, 7, 10)},
      {" { \"index\" : 10 , \"leader_id\" : { \"node_id\" : 7, \"term\" : 3 } , \"x\": [1] } ", true,
       log_id_at(3, 7, 10)},
      {"null", true, std::nullopt},
      {R"({"leader_id":{"term":18446744073709551615,"node_id":0},"index":0})", true, log_id_at(UINT64_MAX, 0, 0)},
      {R"({"leader_id":{"term":18446744073709551616,"node_id":0},"index":0})", false, std::nullopt},
      {R"({"leader_id":{"term":-1,"node_id":0},"index":0})", false, std::nullopt},
      {R"({"leader_id":{"term":1,"node_id":0},"index":0} x)", false, std::nullopt},
      {R"({"leader_id":{"term":1,"node_id":0},"index":0,"index":1})", false, std::nullopt},
      {R"({"leader_id":{"term":1,"node_id":0}})", false, std::nullopt},
      {"", false, std::nullopt},
      {"[", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = mesh::parse_optional_log_id(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error());
    if (c.ok) {
      EXPECT_EQ(*parsed, c.id);
    }
  }
}

TEST(RaftRowForms, StoredMembershipJson) {
  mesh::StoredMembership stored;
  stored.log_id = log_id_at(2, 1, 9);
  stored.membership.configs = {{3, 1}, {2}};
  stored.membership.nodes = {{10, {"10.0.0.1:7000", NodeRole::Standby}}, {2, {"[::1]:7000"}}, {11, {"s", NodeRole::Spare}}};
  const std::string json = mesh::stored_membership_json(stored);
  EXPECT_EQ(json,
            R"({"log_id":{"leader_id":{"term":2,"node_id":1},"index":9},"membership":{"configs":[[1,3],[2]],)"
            R"("nodes":{"2":{"addr":"[::1]:7000","role":"voter"},"10":{"addr":"10.0.0.1:7000","role":"standby"},)"
            R"("11":{"addr":"s","role":"spare"}}}})");
  auto back = mesh::parse_stored_membership(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, stored);

  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"([null,{"configs":[],"nodes":{}}])", true},
      {R"({"membership":{"configs":[],"nodes":{}},"extra":1})", true},
      {R"({"log_id":null})", false},
      {R"({"log_id":null,"log_id":null,"membership":{"configs":[],"nodes":{}}})", false},
      {R"({"membership":{"configs":[],"nodes":{}},"membership":{"configs":[],"nodes":{}}})", false},
      {R"({"membership":{"configs":[],"nodes":{"x":{"addr":"a"}}}})", false},
      {R"({"membership":{"configs":[],"nodes":{"1":{"addr":"a"},"01":{"addr":"b"}}}})", false},
      {R"({"membership":{"configs":[[18446744073709551616]],"nodes":{}}})", false},
      {R"({"membership":{"configs":[],"nodes":{}}} [])", false},
      {R"({"membership":{"configs":[],"nodes":{"1":{"addr":"a","role":"leader"}}}})", false},
      {R"({"membership":{"configs":[],"nodes":{"1":{"addr":"a","role":null}}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = mesh::parse_stored_membership(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error());
  }
}

// Rows written before servers had a role: the voter sets of the same row tell it.
TEST(RaftRowForms, StoredMembershipWithoutRolesReadsThemFromTheVoterSets) {
  struct Case {
    std::string text;
    std::map<std::uint64_t, NodeRole> roles;
  };
  const std::vector<Case> cases = {
      {R"({"log_id":null,"membership":{"configs":[[1,2]],"nodes":{"1":{"addr":"a"},"2":{"addr":"b"},"3":{"addr":"c"}}}})",
       {{1, NodeRole::Voter}, {2, NodeRole::Voter}, {3, NodeRole::Standby}}},
      {R"({"log_id":null,"membership":{"configs":[[1],[1,3]],"nodes":{"3":{"addr":"c"}}}})", {{3, NodeRole::Voter}}},
      {R"({"log_id":null,"membership":{"configs":[],"nodes":{"7":{"addr":"a"}}}})", {{7, NodeRole::Voter}}},
      // A stated role stands, whatever the voter sets say.
      {R"({"log_id":null,"membership":{"configs":[[1]],"nodes":{"1":{"addr":"a","role":"spare"}}}})",
       {{1, NodeRole::Spare}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = mesh::parse_stored_membership(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    std::map<std::uint64_t, NodeRole> roles;
    for (const auto& [id, node] : parsed->membership.nodes) roles[id] = node.role;
    EXPECT_EQ(roles, c.roles);
  }
}

class LogStoreTest : public OpenMeshStorageFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenMeshStorageFixture::SetUp());
    log_ = std::make_unique<RaftLogStore>(storage_);
  }
  void TearDown() override {
    log_.reset();
    OpenMeshStorageFixture::TearDown();
  }

  static Entry entry_at(std::uint64_t index) {
    Entry e;
    e.log_id = log_id_at(1, 1, index);
    e.payload.value = EntryPayload::Blank{};
    return e;
  }
  // Log rows as the append writes them, in one caller-owned transaction.
  void append(std::initializer_list<std::uint64_t> indexes) {
    auto txn = begin_txn(storage_);
    ASSERT_TRUE(txn);
    for (auto i : indexes) {
      auto encoded = encode_log_entry(entry_at(i));
      ASSERT_TRUE(encoded);
      ASSERT_TRUE(run(storage_->put_system_key(mesh::raft_log_key(i), *encoded, &*txn)));
    }
    ASSERT_TRUE(run(storage_->commit_transaction(*txn)));
  }
  std::vector<std::uint64_t> stored_indexes() {
    std::vector<std::uint64_t> out;
    for (const auto& key : raw_query("SELECT key FROM kv_store WHERE key LIKE 'raft\\_log\\_%' ESCAPE '\\' ORDER BY "
                                     "CAST(substr(key, 10) AS INTEGER)")) {
      out.push_back(std::stoull(key.substr(9)));
    }
    return out;
  }
  std::vector<std::uint64_t> read(std::uint64_t start, std::uint64_t end) {
    auto entries = run(log_->read_log_entries(start, end));
    EXPECT_TRUE(entries) << entries.error().to_string();
    std::vector<std::uint64_t> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.log_id.index);
    }
    return out;
  }
  std::optional<LogId> stored_log_id(std::string_view key) {
    auto value = run(storage_->get_system_key(key));
    if (!value || !*value) return std::nullopt;
    auto id = mesh::parse_optional_log_id(text(**value));
    return id ? *id : std::nullopt;
  }

  std::unique_ptr<RaftLogStore> log_;
};

TEST_F(LogStoreTest, EmptyDatabaseReadsAsEmptyState) {
  auto state = run(log_->read_log_state());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->last_log_id);
  EXPECT_FALSE(state->last_purged_log_id);
  std::optional<LogId> in_memory;
  auto applied = run(mesh::load_applied_state(*storage_, in_memory));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->last_applied_log_id);
  EXPECT_EQ(applied->membership, mesh::StoredMembership{});
}

TEST_F(LogStoreTest, VoteAndCommittedRows) {
  ASSERT_TRUE(run(log_->save_vote(Vote{300, 1, true})));
  auto vote = run(storage_->get_system_key("raft_vote"));
  ASSERT_TRUE(vote && *vote);
  EXPECT_EQ(**vote, (Bytes{0xFB, 0x2C, 0x01, 0x01, 0x01}));
  ASSERT_TRUE(run(log_->save_committed_log_id(std::nullopt)));
  auto committed = run(storage_->get_system_key("raft_committed_log_id"));
  ASSERT_TRUE(committed && *committed);
  EXPECT_EQ(text(**committed), "null");
}

TEST_F(LogStoreTest, KeysAreDecimalAndGapsEndReads) {
  append({0, 10});
  EXPECT_EQ(raw_query("SELECT key FROM kv_store ORDER BY key"), (std::vector<std::string>{"raft_log_0", "raft_log_10"}));
  raw_sql("DELETE FROM kv_store");
  append({3, 4, 6, 7});
  struct Case {
    std::uint64_t start, end;
    std::vector<std::uint64_t> indexes;
  };
  for (const auto& c : std::vector<Case>{{3, 8, {3, 4}}, {5, 5, {}}, {6, 8, {6, 7}}, {2, 8, {}}, {7, 3, {}},
                                         {4, 5, {4}}}) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
    EXPECT_EQ(read(c.start, c.end), c.indexes);
  }
  raw_sql("UPDATE kv_store SET value = zeroblob(40) WHERE key = 'raft_log_4'");
  EXPECT_EQ(error_of(run(log_->read_log_entries(3, 8))),
            "error reading logs: Failed to read log entry 4: Custom error: Decryption failed: wrong key or corrupted "
            "data");
}

TEST_F(LogStoreTest, DeleteLogsAfter) {
  struct Case {
    std::vector<std::uint64_t> rows;
    std::uint64_t after;
    std::vector<std::uint64_t> left;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, {1, 2, 3, 4, 5}},
      {{5, 6, 8}, 5, {5, 8}},  // stops at the first missing row
      {{1, 2}, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    raw_sql("DELETE FROM kv_store");
    for (auto i : c.rows) append({i});
    ASSERT_TRUE(run(log_->delete_logs_after(log_id_at(1, 1, c.after))));
    EXPECT_EQ(stored_indexes(), c.left);
    EXPECT_EQ(stored_log_id("raft_last_log_id"), log_id_at(1, 1, c.after));
  }
}

TEST_F(LogStoreTest, PurgeStartsAfterThePurgePoint) {
  append({0, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(run(log_->purge_logs_upto(log_id_at(1, 1, 3))));
  EXPECT_EQ(stored_indexes(), (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(stored_log_id("raft_last_purged_log_id"), log_id_at(1, 1, 3));
  // A row below the purge point (written behind the store's back) is not revisited.
  append({2});
  ASSERT_TRUE(run(log_->purge_logs_upto(log_id_at(1, 1, 5))));
  EXPECT_EQ(stored_indexes(), (std::vector<std::uint64_t>{2, 6}));
  // A purge point far ahead visits only the rows there are.
  ASSERT_TRUE(run(log_->purge_logs_upto(log_id_at(1, 1, UINT64_MAX - 1))));
  EXPECT_EQ(stored_indexes(), (std::vector<std::uint64_t>{2}));
}

TEST_F(LogStoreTest, ATruncateOrPurgeFailingMidwayChangesNothing) {
  append({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(run(log_->delete_logs_after(log_id_at(1, 1, 8))));
  raw_sql("CREATE TRIGGER keep_7 BEFORE DELETE ON kv_store WHEN OLD.key = 'raft_log_7' "
          "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(error_of(run(log_->delete_logs_after(log_id_at(1, 1, 4)))),
            "error writing logs: Failed to delete entry 7: Database error: disk says no");
  EXPECT_EQ(stored_indexes(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(stored_log_id("raft_last_log_id"), log_id_at(1, 1, 8));

  raw_sql("DROP TRIGGER keep_7; CREATE TRIGGER keep_3 BEFORE DELETE ON kv_store WHEN OLD.key = 'raft_log_3' "
          "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(error_of(run(log_->purge_logs_upto(log_id_at(1, 1, 5)))),
            "error writing logs: Failed to purge entry 3: Database error: disk says no");
  EXPECT_EQ(stored_indexes(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(stored_log_id("raft_last_purged_log_id"));
}

TEST_F(LogStoreTest, LogStateReaders) {
  struct Case {
    std::string last, purged;  // empty: no row
    std::string error;
    std::optional<LogId> last_id, purged_id;
  };
  const std::string id5 = mesh::log_id_json(log_id_at(1, 1, 5));
  const std::vector<Case> cases = {
      {id5, id5, "", log_id_at(1, 1, 5), log_id_at(1, 1, 5)},
      {"null", "null", "", std::nullopt, std::nullopt},
      {"", "not json", "", std::nullopt, std::nullopt},
      {"", id5 + " trailing", "", std::nullopt, std::nullopt},
      {"not json", "", "error reading logs: Failed to deserialize last_log_id: ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last + " / " + c.purged);
    raw_sql("DELETE FROM kv_store");
    if (!c.last.empty()) {
      ASSERT_TRUE(run(storage_->put_system_key("raft_last_log_id", bytes(c.last))));
    }
    if (!c.purged.empty()) {
      ASSERT_TRUE(run(storage_->put_system_key("raft_last_purged_log_id", bytes(c.purged))));
    }
    auto state = run(log_->read_log_state());
    if (!c.error.empty()) {
      ASSERT_FALSE(state);
      EXPECT_TRUE(state.error().to_string().starts_with(c.error)) << state.error().to_string();
      continue;
    }
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->last_log_id, c.last_id);
    EXPECT_EQ(state->last_purged_log_id, c.purged_id);
  }
}

TEST_F(LogStoreTest, AppliedStateKeepsTheInMemoryIdAndReturnsTheStoredOne) {
  mesh::StoredMembership stored;
  stored.log_id = log_id_at(1, 1, 2);
  stored.membership.configs = {{1}};
  stored.membership.nodes = {{1, {"127.0.0.1:1"}}};
  ASSERT_TRUE(run(storage_->put_system_key("raft_membership", bytes(mesh::stored_membership_json(stored)))));
  ASSERT_TRUE(run(storage_->put_system_key("raft_last_applied_log_id", bytes(mesh::log_id_json(log_id_at(1, 1, 7))))));
  std::optional<LogId> in_memory = log_id_at(1, 1, 9);
  auto applied = run(mesh::load_applied_state(*storage_, in_memory));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->last_applied_log_id, log_id_at(1, 1, 7));
  EXPECT_EQ(in_memory, log_id_at(1, 1, 9));
  EXPECT_EQ(applied->membership, stored);
  in_memory.reset();
  ASSERT_TRUE(run(mesh::load_applied_state(*storage_, in_memory)));
  EXPECT_EQ(in_memory, log_id_at(1, 1, 7));

  ASSERT_TRUE(run(storage_->put_system_key("raft_membership", bytes("{\"log_id\":null}"))));
  EXPECT_TRUE(error_of(run(mesh::load_applied_state(*storage_, in_memory)))
                  .starts_with("error reading state machine: Failed to deserialize raft_membership: missing field "
                               "`membership`"));
}

}  // namespace
}  // namespace kyr::core::testing
