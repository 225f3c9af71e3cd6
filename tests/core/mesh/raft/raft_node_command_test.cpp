// RaftNode with the command state machine on the switch: the envelope each entry gets,
// replies and indexes, one application per request id, and how long a cut-off node has
// known no leader (what makes its submitter refuse writes).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/registry/raft_command_submitter.hpp"
#include "raft_node_switch_fixture.hpp"

namespace kyr::core::testing {
namespace {

using mesh::CommandResponse;
using mesh::RaftNode;
using mesh::RaftNodeError;
using mesh::RaftNodeResult;
using mesh::RaftProposal;
using Cmd = KyrCommand;

// Members are destroyed in reverse order of declaration, so the node goes first, then the adapter
// it holds a raw pointer to, then the state machine the adapter was built on. Keep this order when
// adding fields.
struct CommandMember {
  std::filesystem::path db;
  std::unique_ptr<mesh::KyrStateMachine> sm;
  std::unique_ptr<mesh::FsmAdapter> fsm;
  // Shared, since the cut-off test hands the same node to a MeshNodeRecord as well.
  std::shared_ptr<RaftNode> node;
};

class RaftNodeCommandTest : public RaftNodeSwitchFixture<CommandMember> {
 protected:
  void SetUp() override {
    RaftNodeSwitchFixture::SetUp();
    for (raft_id id = 1; id <= 3; ++id) {
      // This creates the node's database when it is missing, so it comes before the state machine
      // opens the same path with the same key.
      auto options = switch_options(id, {1, 2, 3});
      ASSERT_TRUE(options);
      auto& m = members_[id];
      m.db = db_of(id);
      auto sm = mesh::KyrStateMachine::open(m.db, key_of(1));
      ASSERT_TRUE(sm);
      m.sm = std::move(*sm);
      m.fsm = std::make_unique<mesh::FsmAdapter>(*m.sm, mesh::FsmAdapter::Clock{}, mesh::FsmAdapter::SnapshotMode::OnLoop);
      options->command_fsm = m.fsm.get();
      // Every node gets the same constant wall time, so nothing here depends on the real clock.
      options->wall_clock_ms = [] { return std::int64_t{1'700'000'000'000}; };
      auto node = RaftNode::start(std::move(*options));
      ASSERT_TRUE(node) << node.error();
      m.node = std::shared_ptr<RaftNode>(std::move(*node));
    }
  }

  // One string per audit row in log order, such as "3 1 kv.cas success" for index 3 in term 1.
  std::vector<std::string> audit_of(raft_id id) {
    return query_at(members_[id].db, "SELECT raft_index || ' ' || raft_term || ' ' || operation || ' ' || result FROM "
                                     "audit_entries ORDER BY raft_index");
  }
};

TEST_F(RaftNodeCommandTest, EveryNodeAppliesTheLeadersEnvelopeOncePerRequest) {
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  const raft_id lead = leader();
  // Picks a node other than the leader: 1 gives 2, 2 gives 3, 3 gives 1.
  const raft_id follower = lead % 3 + 1;
  mesh::RequestId id{};
  id.fill(5);
  // Expects the key to be absent, so only the first application can swap; any later one finds the
  // value and answers false.
  const Cmd cas{Cmd::KvCompareAndSwap{"m", "k", std::nullopt, {1}}};

  // The refusal must not use up the request id: the leader gets the same id next and still has to
  // apply it. The outer optional tells whether the operation ended, the inner result whether it
  // succeeded.
  auto refused = drive(members_[follower].node->client_write(id, cas));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ((*refused).error(), RaftNodeError(RaftNodeError::Kind::NotLeader, "n" + std::to_string(lead), lead));

  auto first = drive(members_[lead].node->client_write(id, cas));
  ASSERT_TRUE(first && *first) << (first && !*first ? (*first).error().to_string() : "no result");
  EXPECT_EQ((**first).response, CommandResponse{CommandResponse::KvCompareAndSwapResult{true}});
  // A second attempt under the same id: the first reply, and nothing applied again
  // (a second swap from "absent" would fail).
  auto again = drive(members_[lead].node->client_write(id, cas));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((**again).response, CommandResponse{CommandResponse::KvCompareAndSwapResult{true}});
  // A different id makes the same command a new entry, which is applied and answers false because
  // the key now exists.
  auto other = drive(members_[lead].node->client_write(mesh::RequestId{1}, cas));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((**other).response, CommandResponse{CommandResponse::KvCompareAndSwapResult{false}});

  const auto last = (**other).index;
  ASSERT_TRUE(run_until([&] {
    for (auto& [n, m] : members_) {
      if (m.node->metrics().last_applied < last) return false;
    }
    return true;
  }));
  const auto term = members_[lead].node->metrics().term;
  // Three answered writes leave two rows, as the repeated id adds none. The swap that answered
  // false is still audited as "success".
  const std::vector<std::string> expected = {
      fmt::format("{} {} kv.cas success", (**first).index, term),
      fmt::format("{} {} kv.cas success", (**other).index, term),
  };
  for (raft_id n = 1; n <= 3; ++n) EXPECT_EQ(audit_of(n), expected) << n;
  // The applied id names the leader that appended the entry.
  for (auto& [n, m] : members_) EXPECT_EQ(m.sm->applied_log_id()->leader_id.node_id, lead) << n;
}

TEST_F(RaftNodeCommandTest, ACutOffNodeStopsTakingWritesAfterTwoLongestElectionTimeouts) {
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  const raft_id lead = leader();
  const raft_id follower = lead % 3 + 1;
  // The submitter reaches the follower's node through this record, which has to be in the Started
  // state with the node set.
  auto record = std::make_shared<mesh::MeshNodeRecord>("n" + std::to_string(follower));
  record->set_state(mesh::MeshNodeState::Started);
  record->set_raft(members_[follower].node);
  mesh::registry::RaftCommandSubmitter submitter({.node = record});
  EXPECT_EQ(members_[follower].node->leaderless_for(), std::chrono::milliseconds(0));

  switch_.isolate(follower, {1, 2, 3});
  const auto bound = 2 * members_[follower].node->max_election_timeout();
  // The 60000 ms pass on the manual clock in steps of 10, not in real time.
  ASSERT_TRUE(run_until([&] { return members_[follower].node->leaderless_for() >= bound; }, 60000));
  auto refused = drive(submitter.submit(Cmd{Cmd::KvPut{"m", "k", {1}, 1}}));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ((*refused).error(), mesh::registry::MeshRegistryError::not_leader());

  switch_.heal_all();
  // Hearing from a leader again brings the count back to exactly zero.
  ASSERT_TRUE(run_until([&] { return members_[follower].node->leaderless_for() == std::chrono::milliseconds(0); }, 60000));
}

}  // namespace
}  // namespace kyr::core::testing
