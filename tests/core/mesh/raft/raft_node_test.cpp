// RaftNode on the switch: proposals, their errors, membership changes and metrics, with
// the loop and the clock driven by the test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <algorithm>

#include "core/mesh/raft/raft_node.hpp"
#include "raft_node_switch_fixture.hpp"

namespace kyr::core::testing {
namespace {

using mesh::RaftNode;
using mesh::RaftNodeError;
using NodeResult = mesh::RaftNodeResult<void>;

struct CountingMember {
  CountingFsm fsm;
  std::unique_ptr<RaftNode> node;
};

class RaftNodeTest : public RaftNodeSwitchFixture<CountingMember> {
 protected:
  // Starts node `id` ("n<id>"); `voters` bootstraps it, none joins.
  void start(raft_id id, const std::vector<raft_id>& voters) {
    auto options = switch_options(id, voters);
    ASSERT_TRUE(options);
    auto& m = members_[id];
    m.fsm.applied.clear();
    options->fsm = &m.fsm.fsm;
    auto node = RaftNode::start(std::move(*options));
    ASSERT_TRUE(node) << node.error();
    m.node = std::move(*node);
  }

  static std::vector<std::uint8_t> value(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
  }
};

TEST_F(RaftNodeTest, ProposalsAreAppliedEverywhereAndFollowersNameTheLeader) {
  for (raft_id id = 1; id <= 3; ++id) start(id, {1, 2, 3});
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  const raft_id lead = leader();
  auto done = drive(members_[lead].node->propose(value(42)));
  ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "no result");
  // It returned once this node applied it.
  EXPECT_EQ(members_[lead].fsm.applied, std::vector<std::uint64_t>{42});
  ASSERT_TRUE(run_until([&] {
    for (auto& [id, m] : members_) {
      if (m.fsm.applied != std::vector<std::uint64_t>{42}) return false;
    }
    return true;
  }));

  const raft_id follower = lead % 3 + 1;
  auto refused = drive(members_[follower].node->propose(value(7)));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), RaftNodeError::Kind::NotLeader);
  EXPECT_EQ(refused->error().detail(), "n" + std::to_string(lead));

  const auto metrics = members_[lead].node->metrics();
  EXPECT_EQ(metrics.leader_id, lead);
  EXPECT_EQ(metrics.leader_address, "n" + std::to_string(lead));
  EXPECT_GE(metrics.last_applied, 2u);  // the configuration, then the value
  EXPECT_EQ(metrics.configuration.size(), 3u);
}

TEST_F(RaftNodeTest, WithoutAQuorumProposalsFailClearly) {
  start(1, {1, 2, 3});
  auto result = drive(members_[1].node->propose(value(1)));
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind(), RaftNodeError::Kind::NoLeader);
  EXPECT_EQ(result->error().to_string(), "No leader known");
}

TEST_F(RaftNodeTest, ACutOffLeaderReportsLeadershipLost) {
  for (raft_id id = 1; id <= 3; ++id) start(id, {1, 2, 3});
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  const raft_id lead = leader();
  switch_.isolate(lead, {1, 2, 3});
  auto result = drive(members_[lead].node->propose(value(5)));
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().to_string(), "Leadership lost; outcome unknown");
}

TEST_F(RaftNodeTest, AFollowerWhoseDiskFailsStopsAndSaysSo) {
  for (raft_id id = 1; id <= 3; ++id) start(id, {1, 2, 3});
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  const raft_id lead = leader();
  const raft_id faulty = lead % 3 + 1;
  {
    auto db = sqlite::Database::open(dir_.path() / ("n" + std::to_string(faulty) + ".db"), raw_options());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_script("CREATE TRIGGER disk_fault BEFORE INSERT ON kv_store WHEN NEW.key GLOB "
                                   "'raft_log_*' BEGIN SELECT RAISE(ABORT, 'disk fault'); END;"));
  }
  auto done = drive(members_[lead].node->propose(value(1)));
  ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "no result");
  ASSERT_TRUE(run_until([&] { return members_[faulty].node->metrics().state == RAFT_UNAVAILABLE; }));
  EXPECT_EQ(members_[faulty].node->metrics().leader_id, 0u);

  auto refused = drive(members_[faulty].node->propose(value(2)));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), RaftNodeError::Kind::Stopped);
  EXPECT_EQ(refused->error().to_string(), "Raft node stopped");
  // The leader goes on with the remaining majority.
  auto more = drive(members_[lead].node->propose(value(3)));
  ASSERT_TRUE(more && *more) << (more ? more->error().to_string() : "no result");
  EXPECT_EQ(members_[faulty].fsm.applied, std::vector<std::uint64_t>{});
}

TEST_F(RaftNodeTest, VotersAreAddedAndRemovedOneAtATime) {
  start(1, {1});
  ASSERT_TRUE(run_until([&] { return leader() == 1; }));
  start(2, {});
  start(3, {});
  // Both queued at once: the engine takes one change at a time (it refuses a second
  // while one is in progress), so the second waits for the first.
  auto second = std::make_shared<std::optional<NodeResult>>();
  boost::asio::co_spawn(loop_, members_[1].node->add_voter(3, "n3"),
                        [second](std::exception_ptr, NodeResult r) { *second = std::move(r); });
  auto first = drive(members_[1].node->add_voter(2, "n2"));
  ASSERT_TRUE(first && *first) << (first ? first->error().to_string() : "no result");
  ASSERT_TRUE(run_until([&] { return second->has_value(); }));
  ASSERT_TRUE(**second) << (*second)->error().to_string();
  auto voters = [&] {
    std::vector<raft_id> out;
    for (const auto& s : members_[1].node->metrics().configuration) {
      if (s.role == RAFT_VOTER) out.push_back(s.id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(voters(), (std::vector<raft_id>{1, 2, 3}));
  auto applied = drive(members_[1].node->propose(value(9)));
  ASSERT_TRUE(applied && *applied);
  EXPECT_TRUE(run_until([&] { return members_[3].fsm.applied == std::vector<std::uint64_t>{9}; }));

  auto removed = drive(members_[1].node->remove_node(3));
  ASSERT_TRUE(removed && *removed) << (removed ? removed->error().to_string() : "no result");
  EXPECT_EQ(voters(), (std::vector<raft_id>{1, 2}));
}

// An append in the leader's own term can only come from a second leader of that term (a
// peer at fault, or another cluster reached on a reused address). The engine would take
// its sender for the leader, over its own leader state, and crash at the next
// configuration it applies.
TEST_F(RaftNodeTest, AnAppendInTheLeadersOwnTermIsDropped) {
  start(1, {1});
  ASSERT_TRUE(run_until([&] { return leader() == 1; }));
  auto rogue = switch_.port(9);
  rogue->start(9, address_of(9), [](std::unique_ptr<mesh::ReceivedRaftMessage>) {});
  raft_message forged{};
  forged.type = RAFT_IO_APPEND_ENTRIES;
  forged.server_id = 1;
  forged.server_address = "n1";
  forged.append_entries = {.term = members_[1].node->metrics().term, .prev_log_index = 0, .prev_log_term = 0,
                           .leader_commit = 0, .entries = nullptr, .n_entries = 0};
  const auto delivered = switch_.delivered();
  rogue->send(forged);
  ASSERT_TRUE(run_until([&] { return switch_.delivered() > delivered; }));
  EXPECT_EQ(members_[1].node->metrics().leader_id, 1u);

  start(2, {});
  auto added = drive(members_[1].node->add_voter(2, "n2"));
  ASSERT_TRUE(added && *added) << (added ? added->error().to_string() : "no result");
  auto applied = drive(members_[1].node->propose(value(4)));
  ASSERT_TRUE(applied && *applied) << (applied ? applied->error().to_string() : "no result");
  EXPECT_TRUE(run_until([&] { return members_[2].fsm.applied == std::vector<std::uint64_t>{4}; }));
  rogue->stop();
}

// The engine fails a pending change as it gives up leadership, while it still counts
// itself leader: the change queued behind it must not reach the engine in that moment.
TEST_F(RaftNodeTest, AChangeQueuedBehindOneCutShortByALostLeadershipFailsClearly) {
  for (raft_id id = 1; id <= 3; ++id) start(id, {1, 2, 3});
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  const raft_id lead = leader();
  auto result_of = [&](raft_id id) {
    auto out = std::make_shared<std::optional<NodeResult>>();
    boost::asio::co_spawn(loop_, members_[lead].node->add_voter(id, address_of(id)),
                          [out](std::exception_ptr, NodeResult r) { *out = std::move(r); });
    return out;
  };
  // Node 4 never answers: its promotion to voter waits for it to catch up.
  auto first = result_of(4);
  auto second = result_of(5);
  ASSERT_TRUE(run_until([&] {
    for (const auto& s : members_[lead].node->metrics().configuration) {
      if (s.id == 4 && s.role == RAFT_STANDBY) return true;
    }
    return false;
  }));
  switch_.isolate(lead, {1, 2, 3});
  ASSERT_TRUE(run_until([&] { return first->has_value() && second->has_value(); }));
  ASSERT_FALSE(**first);
  EXPECT_EQ((*first)->error().kind(), RaftNodeError::Kind::LeadershipLost) << (*first)->error().to_string();
  ASSERT_FALSE(**second);
  const auto kind = (*second)->error().kind();
  EXPECT_TRUE(kind == RaftNodeError::Kind::NoLeader || kind == RaftNodeError::Kind::NotLeader)
      << (*second)->error().to_string();
  for (const auto& s : members_[lead].node->metrics().configuration) EXPECT_NE(s.id, 5u);

  // Healed, the cluster goes on, without node 5.
  switch_.heal_all();
  ASSERT_TRUE(run_until([&] { return leader() != 0; }));
  auto applied = drive(members_[leader()].node->propose(value(6)));
  ASSERT_TRUE(applied && *applied) << (applied ? applied->error().to_string() : "no result");
}

}  // namespace
}  // namespace kyr::core::testing
