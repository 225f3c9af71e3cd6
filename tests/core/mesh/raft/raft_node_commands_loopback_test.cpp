// Three nodes on their own threads with the command state machine, over real transports
// on loopback: the state machine applies on a thread beside the engine's loop, so each
// answer must still carry its own entry's reply, come only once the entry is readable,
// survive snapshots cut in the middle of the load, and nothing applied may be left
// uncommitted by a stop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "../transport/transport_fixture.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "support/eventually.hpp"
#include "support/loopback_mesh.hpp"

namespace kyr::core::testing {
namespace {

namespace tt = mesh::transport_test;
using mesh::CommandResponse;
using mesh::RaftNodeResult;
using mesh::RaftProposal;
using Cmd = KyrCommand;

// Whether another connection to `db` reads the key `key` of module "m".
bool readable(const std::filesystem::path& db, const std::string& key) {
  sqlite3* conn = nullptr;
  bool found = false;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM kv_store WHERE module_id = 'm' AND key = ?1", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == 1;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return found;
}

class RaftNodeCommandsLoopbackTest : public LoopbackMeshFixture {
 protected:
  using Member = CommandNode;

  void SetUp() override {
    LoopbackMeshFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_transports({"alpha", "beta", "gamma"}, tt::plain_config));
    for (const auto& name : names_) {
      auto& m = *members_.emplace_back(std::make_unique<Member>());
      m.name = name;
      m.node = start_raft_node(name, [&](mesh::RaftNodeOptions& options) {
        use_command_machine(m, options);
        // Snapshots cut while entries are still being applied.
        options.snapshot_threshold = 64;
        options.snapshot_trailing = 16;
      });
      ASSERT_TRUE(m.node);
    }
  }

  void TearDown() override {
    for (auto& m : members_) m->node.reset();
    LoopbackMeshFixture::TearDown();
  }

  Member* leader() {
    for (auto& m : members_) {
      if (m->node->metrics().state == RAFT_LEADER) return m.get();
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(RaftNodeCommandsLoopbackTest, EachAnswerCarriesItsOwnReplyOnceItsEntryIsReadable) {
  // Per key, all in flight at once: a swap from absent (true), a second one (false, it is
  // present now), and the deletion of a key never written (false).
  constexpr int kKeys = 150;
  struct Case {
    Cmd command;
    CommandResponse expected;
    std::string written;  // a key the answer says is there
  };
  struct Batch {
    std::vector<Case> cases;
    std::mutex mutex;
    std::vector<std::optional<RaftNodeResult<RaftProposal>>> results;
    std::vector<bool> seen_readable;
    std::size_t left = 0;
    std::promise<void> all;
  };
  const auto key_of_try = [](std::uint8_t attempt, int k) { return fmt::format("t{}k{}", attempt, k); };
  std::shared_ptr<Batch> made;  // held by its answers too, should one come late
  std::uint8_t attempt = 0;
  // A leader that loses its leadership mid-load (a loaded machine can delay heartbeats past
  // the short election timeout) answers "outcome unknown", which is right but checks
  // nothing here: the load goes again, on fresh keys, to the next leader.
  for (bool lost = true; lost;) {
    ASSERT_LT(attempt, 3) << "no leader kept its leadership through the load in three tries";
    ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr; }));
    Member& lead = *leader();
    const auto db = db_of(lead.name);
    made = std::make_shared<Batch>();
    Batch& batch = *made;
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = key_of_try(attempt, k);
      const std::vector<std::uint8_t> value{static_cast<std::uint8_t>(k)};
      batch.cases.push_back({Cmd{Cmd::KvCompareAndSwap{"m", key, std::nullopt, value}},
                             CommandResponse{CommandResponse::KvCompareAndSwapResult{true}}, key});
      batch.cases.push_back({Cmd{Cmd::KvCompareAndSwap{"m", key, std::nullopt, value}},
                             CommandResponse{CommandResponse::KvCompareAndSwapResult{false}}, key});
      batch.cases.push_back({Cmd{Cmd::KvDelete{"m", fmt::format("never-{}", k)}},
                             CommandResponse{CommandResponse::KvDeleteResult{false}}, ""});
    }
    batch.results.resize(batch.cases.size());
    batch.seen_readable.assign(batch.cases.size(), false);
    batch.left = batch.cases.size();
    for (std::size_t i = 0; i < batch.cases.size(); ++i) {
      mesh::RequestId id{};
      id[0] = static_cast<std::uint8_t>(i & 0xFF);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      id[2] = 1;
      id[3] = attempt;
      boost::asio::co_spawn(runtime_.executor(), lead.node->client_write(id, batch.cases[i].command),
                            [keep = made, db, i](std::exception_ptr, RaftNodeResult<RaftProposal> result) {
                              Batch& batch = *keep;
                              // Checked the moment the answer arrives, before anything else runs.
                              const auto& written = batch.cases[i].written;
                              const bool now = written.empty() || readable(db, written);
                              std::lock_guard lock(batch.mutex);
                              batch.seen_readable[i] = now;
                              batch.results[i] = std::move(result);
                              if (--batch.left == 0) batch.all.set_value();
                            });
    }
    // Every answer is in before the batch is looked at or made again.
    ASSERT_EQ(batch.all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    lost = false;
    for (const auto& result : batch.results) {
      if (result && !*result && result->error().kind() == mesh::RaftNodeError::Kind::LeadershipLost) lost = true;
    }
    if (lost) ++attempt;
  }

  // The two swaps of a key may commit in either order; which one wins is the log's.
  Batch& batch = *made;
  auto& cases = batch.cases;
  auto& results = batch.results;
  std::uint64_t last = 0;
  for (int k = 0; k < kKeys; ++k) {
    const auto first = 3 * static_cast<std::size_t>(k);
    for (std::size_t i = first; i < first + 3; ++i) {
      ASSERT_TRUE(results[i] && *results[i]) << i << ": "
                                             << (results[i] ? (*results[i]).error().to_string() : "no answer");
      EXPECT_TRUE(batch.seen_readable[i]) << "answered before key " << cases[i].written << " was readable";
      last = std::max(last, (*results[i])->index);
    }
    auto& a = **results[first];
    auto& b = **results[first + 1];
    // The earlier entry of the two swaps is the one that swapped.
    const bool a_first = a.index < b.index;
    EXPECT_EQ(a.response, CommandResponse{CommandResponse::KvCompareAndSwapResult{a_first}}) << k;
    EXPECT_EQ(b.response, CommandResponse{CommandResponse::KvCompareAndSwapResult{!a_first}}) << k;
    EXPECT_EQ((**results[first + 2]).response, cases[first + 2].expected) << k;
  }

  // Every node applies everything; a stop leaves nothing applied but uncommitted.
  ASSERT_TRUE(kyr::test::eventually([&] {
    for (auto& m : members_) {
      if (m->node->metrics().last_applied < last) return false;
    }
    return true;
  }));
  for (auto& m : members_) {
    m->node->stop();
    EXPECT_GE(m->sm->committed_index(), last) << m->name;
    EXPECT_EQ(m->sm->committed_index(), m->sm->applied_index()) << m->name;
  }
  for (auto& m : members_) {
    m->node.reset();
    m->fsm.reset();
    m->sm.reset();
    auto reopened = mesh::KyrStateMachine::open(db_of(m->name), key_of(1));
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_GE((*reopened)->applied_index(), last) << m->name;
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_TRUE(readable(db_of(m->name), key_of_try(attempt, k))) << m->name << " " << key_of_try(attempt, k);
    }
  }
}

// A stop while the apply thread is busy: it returns, every write answered as applied is
// in the database afterwards, and nothing applied is left uncommitted.
TEST_F(RaftNodeCommandsLoopbackTest, AStopInTheMiddleOfTheLoadLosesNothingAnswered) {
  constexpr std::size_t kWrites = 400;
  // Outlives the test's frame: writes refused late still reach it.
  struct Load {
    std::mutex mutex;
    std::vector<std::string> answered;
    std::size_t left = kWrites;
    std::promise<void> all;
  };
  std::shared_ptr<Load> load;
  Member* lead = nullptr;
  // A leader that loses its leadership just after it was found refuses every write; the
  // load then goes to the next one.
  for (std::uint8_t attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr; }));
    lead = leader();
    load = std::make_shared<Load>();
    for (std::size_t i = 0; i < kWrites; ++i) {
      mesh::RequestId id{};
      id[0] = static_cast<std::uint8_t>(i & 0xFF);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      id[2] = 2;
      id[3] = attempt;
      const std::string key = fmt::format("s{}", i);
      boost::asio::co_spawn(runtime_.executor(),
                            lead->node->client_write(id, Cmd{Cmd::KvPut{"m", key, {static_cast<std::uint8_t>(i)}, 0}}),
                            [load, key](std::exception_ptr, RaftNodeResult<RaftProposal> result) {
                              std::lock_guard lock(load->mutex);
                              if (result) load->answered.push_back(key);
                              if (--load->left == 0) load->all.set_value();
                            });
    }
    // Once the first answers are in, the thread has entries in hand.
    ASSERT_TRUE(kyr::test::eventually([&] {
      std::lock_guard lock(load->mutex);
      return !load->answered.empty() || load->left == 0;
    }));
    std::lock_guard lock(load->mutex);
    if (!load->answered.empty()) break;
  }
  {
    std::lock_guard lock(load->mutex);
    ASSERT_FALSE(load->answered.empty()) << "no leader kept its leadership for a write in three tries";
  }
  const auto started = std::chrono::steady_clock::now();
  lead->node->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(lead->sm->committed_index(), lead->sm->applied_index());
  // Every write is answered one way or the other once the node is gone.
  lead->node.reset();
  ASSERT_EQ(load->all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::lock_guard lock(load->mutex);
  for (const auto& key : load->answered) EXPECT_TRUE(readable(db_of(lead->name), key)) << key;
}

}  // namespace
}  // namespace kyr::core::testing
