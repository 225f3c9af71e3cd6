// Nodes of the consensus engine over the log storage and the in-process switch:
// elections, restarts, partitions and snapshot catch-up, under a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "support/raft_switch_cluster.hpp"

namespace kyr::core::testing {
namespace {

std::vector<std::uint64_t> sequence(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto v = from; v <= to; ++v) out.push_back(v);
  return out;
}

class RaftSwitchTest : public RaftSwitchCluster {
 protected:
  // Starts three nodes and waits for a leader.
  raft_id three_nodes(RaftClusterSettings settings = {}) {
    make_nodes(3, settings);
    for (raft_id id = 1; id <= 3; ++id) start(id);
    EXPECT_TRUE(run_until([this] { return leader() != 0; }));
    return leader();
  }
  // Proposes each value on the leader of the moment, retrying through elections.
  void propose_all(const std::vector<std::uint64_t>& values) {
    for (auto v : values) {
      ASSERT_TRUE(run_until([this] { return leader() != 0; }));
      ASSERT_EQ(propose(leader(), v), 0);
      step(1);
    }
  }
};

TEST_F(RaftSwitchTest, ElectsAndReplicatesToEveryNode) {
  ASSERT_NE(three_nodes(), 0u);
  const auto values = sequence(1, 30);
  propose_all(values);
  EXPECT_TRUE(run_until([&] { return all_applied(values); }));
}

TEST_F(RaftSwitchTest, RestartedNodesReloadTheirLogAndCatchUp) {
  const raft_id first = three_nodes();
  ASSERT_NE(first, 0u);
  propose_all(sequence(1, 10));
  ASSERT_TRUE(run_until([&] { return all_applied(sequence(1, 10)); }));

  // A follower down while the others go on, then the leader itself.
  const raft_id follower = first % 3 + 1;
  stop(follower);
  propose_all(sequence(11, 20));
  start(follower);
  EXPECT_TRUE(run_until([&] { return all_applied(sequence(1, 20)); }));

  stop(first);
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  EXPECT_NE(leader(), first);
  propose_all(sequence(21, 25));
  start(first);
  EXPECT_TRUE(run_until([&] { return all_applied(sequence(1, 25)); }));
  // Its term and vote came back from its database: it did not depose the new leader.
  EXPECT_NE(leader(), first);
}

TEST_F(RaftSwitchTest, CutOffLeaderCommitsNothingAndConvergesAfterHealing) {
  const raft_id old = three_nodes();
  ASSERT_NE(old, 0u);
  propose_all(sequence(1, 5));
  ASSERT_TRUE(run_until([&] { return all_applied(sequence(1, 5)); }));

  switch_->isolate(old, {1, 2, 3});
  auto lost = std::make_shared<int>(-1);
  ASSERT_EQ(propose(old, 999, lost), 0);
  // The majority elects another leader within a few election timeouts.
  ASSERT_TRUE(run_until([&] {
    for (raft_id id = 1; id <= 3; ++id) {
      if (id != old && raft_state(nodes_[id].r.get()) == RAFT_LEADER) return true;
    }
    return false;
  }, 3 * 2 * settings_.election_timeout_ms));
  raft_id fresh = 0;
  for (raft_id id = 1; id <= 3; ++id) {
    if (id != old && raft_state(nodes_[id].r.get()) == RAFT_LEADER) fresh = id;
  }
  ASSERT_EQ(propose(fresh, 6), 0);
  ASSERT_TRUE(run_until([&] {
    for (raft_id id = 1; id <= 3; ++id) {
      if (id != old && nodes_[id].fsm.applied != sequence(1, 6)) return false;
    }
    return true;
  }));
  EXPECT_EQ(nodes_[old].fsm.applied, sequence(1, 5));

  switch_->heal_all();
  EXPECT_TRUE(run_until([&] { return all_applied(sequence(1, 6)); }));
  // The cut-off leader's entry was never committed and is gone; its proposer heard so.
  EXPECT_NE(*lost, 0);
  EXPECT_EQ(leader(), fresh);
}

TEST_F(RaftSwitchTest, LaggingFollowerCatchesUpBySnapshot) {
  const raft_id first = three_nodes({.snapshot_threshold = 16, .snapshot_trailing = 4});
  ASSERT_NE(first, 0u);
  const raft_id follower = first % 3 + 1;
  stop(follower);
  const auto values = sequence(1, 80);
  propose_all(values);
  ASSERT_TRUE(run_until([&] { return nodes_[first].fsm.applied == values; }));
  start(follower);
  EXPECT_TRUE(run_until([&] { return all_applied(values); }));
  EXPECT_GE(nodes_[follower].fsm.restores, 1);

  // And it restarts from what the snapshot left in its database.
  stop(follower);
  start(follower);
  EXPECT_TRUE(run_until([&] { return all_applied(values); }));
}

// A port whose every third send throws, as an encoding out of memory would.
class ThrowingPort final : public mesh::RaftNetwork {
 public:
  explicit ThrowingPort(std::shared_ptr<mesh::RaftNetwork> inner) : inner_(std::move(inner)) {}
  void start(raft_id id, std::string address, Receive receive) override {
    inner_->start(id, std::move(address), std::move(receive));
  }
  void send(const raft_message& message) override {
    if (++sends_ % 3 == 0) throw std::bad_alloc();
    inner_->send(message);
  }
  void stop() override { inner_->stop(); }

 private:
  std::shared_ptr<mesh::RaftNetwork> inner_;
  std::uint64_t sends_ = 0;
};

// The engine's C frames call the I/O: an exception there must become the engine's
// error code, not unwind through them. A send that throws is a failed send, and the
// cluster still elects and replicates.
TEST_F(RaftSwitchTest, ASendThatThrowsFailsAsASendAndTheClusterGoesOn) {
  wrap_network_ = [](std::shared_ptr<mesh::RaftNetwork> port) { return std::make_shared<ThrowingPort>(std::move(port)); };
  ASSERT_NE(three_nodes(), 0u);
  const auto values = sequence(1, 20);
  propose_all(values);
  EXPECT_TRUE(run_until([&] { return all_applied(values); }));
}

TEST_F(RaftSwitchTest, LossDuplicationAndReorderingStillConverge) {
  ASSERT_NE(three_nodes({.seed = 7}), 0u);
  switch_->set_faults({.drop = 0.1, .duplicate = 0.1, .max_delay_ms = 40});
  std::vector<std::uint64_t> acked;
  for (std::uint64_t v = 1; v <= 25; ++v) {
    ASSERT_TRUE(run_until([this] { return leader() != 0; }));
    auto status = std::make_shared<int>(-1);
    if (propose(leader(), v, status) != 0) continue;
    ASSERT_TRUE(run_until([&] { return *status != -1; }));
    if (*status == 0) acked.push_back(v);
  }
  switch_->set_faults({});
  ASSERT_TRUE(run_until([&] {
    auto& reference = nodes_[1].fsm.applied;
    return all_applied(reference) && reference.size() >= acked.size();
  }));
  // Every acknowledged value is applied, once, in the order acknowledged.
  std::vector<std::uint64_t> applied_acked;
  for (auto v : nodes_[1].fsm.applied) {
    if (std::find(acked.begin(), acked.end(), v) != acked.end()) applied_acked.push_back(v);
  }
  EXPECT_EQ(applied_acked, acked);
}

// A failed write of the log on one node's disk stops that node (fail-stop): it writes and
// applies nothing more and disturbs no one, the other two go on, nothing acknowledged is
// lost. The fault is brief: a node that went on writing after it would hold a log with a
// hole its restart refuses. Restarted, it catches up from what it had stored.
class RaftSwitchDiskFaultTest : public RaftSwitchTest, public ::testing::WithParamInterface<bool> {
 protected:
  void on_disk_of(raft_id id, std::string_view sql) {
    auto db = sqlite::Database::open(nodes_.at(id).db, raw_options());
    ASSERT_TRUE(db) << db.error().to_string();
    auto ran = db->execute_script(sql);
    ASSERT_TRUE(ran) << ran.error().to_string();
  }
  // The leader among the nodes other than `skip`, 0 when none.
  raft_id leader_besides(raft_id skip) {
    for (auto& [id, node] : nodes_) {
      if (id != skip && node.r && raft_state(node.r.get()) == RAFT_LEADER) return id;
    }
    return 0;
  }
};

TEST_P(RaftSwitchDiskFaultTest, FailedAppendStopsTheNodeAndTheOthersGoOn) {
  const bool leader_faults = GetParam();
  const raft_id first = three_nodes();
  ASSERT_NE(first, 0u);
  propose_all(sequence(1, 5));
  ASSERT_TRUE(run_until([&] { return all_applied(sequence(1, 5)); }));
  const raft_id faulty = leader_faults ? first : first % 3 + 1;
  on_disk_of(faulty, "CREATE TRIGGER disk_fault BEFORE INSERT ON kv_store WHEN NEW.key GLOB 'raft_log_*' "
                     "BEGIN SELECT RAISE(ABORT, 'disk fault'); END;");

  std::vector<std::uint64_t> acked;
  std::vector<std::shared_ptr<int>> statuses;
  for (std::uint64_t v = 6; v <= 15; ++v) {
    ASSERT_TRUE(run_until([&] { return leader_besides(faulty) != 0 || (v == 6 && leader_faults); }));
    const raft_id at = (v == 6 && leader_faults) ? faulty : leader_besides(faulty);
    auto status = std::make_shared<int>(-1);
    if (propose(at, v, status) != 0) continue;
    statuses.push_back(status);
    // A proposal on the stopped leader may never be answered: its outcome is unknown.
    if (at == faulty) {
      step(10);
    } else {
      ASSERT_TRUE(run_until([&] { return *status != -1; }));
      if (*status == 0) acked.push_back(v);
    }
    // The faulty node's write of entry 6 has failed; the disk heals.
    if (v == 6) on_disk_of(faulty, "DROP TRIGGER disk_fault;");
  }
  EXPECT_TRUE(nodes_[faulty].io->stopped());
  ASSERT_GE(acked.size(), 9u);

  // The other two agree and hold every acknowledged value, in order.
  const raft_id healthy = faulty % 3 + 1;
  auto& survivor = nodes_[healthy].fsm.applied;
  ASSERT_TRUE(run_until([&] {
    for (auto& [id, node] : nodes_) {
      if (id != faulty && node.fsm.applied != survivor) return false;
    }
    return survivor.size() >= 5 + acked.size();
  }));
  const std::vector<std::uint64_t> history = survivor;
  std::vector<std::uint64_t> applied_acked;
  for (auto v : history) {
    if (v > 5 && std::find(acked.begin(), acked.end(), v) != acked.end()) applied_acked.push_back(v);
  }
  EXPECT_EQ(applied_acked, acked);

  // The stopped node applied a prefix and stays where it is; its silence deposes no one.
  const raft_id steady = leader_besides(faulty);
  const auto stopped_at = nodes_[faulty].fsm.applied;
  step(5 * 2 * settings_.election_timeout_ms);
  EXPECT_EQ(nodes_[faulty].fsm.applied, stopped_at);
  ASSERT_LE(stopped_at.size(), history.size());
  EXPECT_TRUE(std::equal(stopped_at.begin(), stopped_at.end(), history.begin()));
  EXPECT_EQ(leader_besides(faulty), steady);

  // Restarted, it loads what it stored and catches up.
  stop(faulty);
  start(faulty);
  EXPECT_FALSE(nodes_[faulty].io->stopped());
  propose_all({16});
  auto full = history;
  full.push_back(16);
  EXPECT_TRUE(run_until([&] { return all_applied(full); }));
}

INSTANTIATE_TEST_SUITE_P(FaultyNode, RaftSwitchDiskFaultTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Leader" : "Follower"; });

}  // namespace
}  // namespace kyr::core::testing
