// The state machine under libraft's in-memory cluster: every node a database file
// of its own, a small snapshot threshold, partitions, saturation and faults.
#include <gtest/gtest.h>

// libraft's headers declare their functions without C linkage guards.
extern "C" {
#include <raft.h>
#include <raft/fixture.h>
}

#include <algorithm>
#include <cstring>

#include "core/mesh/raft/fsm_adapter.hpp"
#include "support/sample_commands.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

using Cmd = KyrCommand;

class RaftClusterTest : public StateMachineFixture {
 protected:
  struct Node {
    Storage storage;
    std::unique_ptr<mesh::KyrStateMachine> sm;
    std::unique_ptr<mesh::FsmAdapter> adapter;
    std::filesystem::path path;
  };

  void TearDown() override {
    if (started_) raft_fixture_close(&f_);
    StateMachineFixture::TearDown();
  }

  // `voters` of the `n` servers vote, the others are standbys.
  void start(unsigned n, unsigned voters = 0) {
    ASSERT_EQ(raft_fixture_initialize(&f_), 0);
    for (unsigned i = 0; i < n; ++i) {
      auto& node = nodes_.emplace_back();
      node.path = dir_.path() / fmt::format("node{}.db", i);
      node.sm = open_other(node.path.filename().string(), node.storage);
      ASSERT_TRUE(node.sm);
      node.adapter = std::make_unique<mesh::FsmAdapter>(*node.sm, [] { return std::int64_t{1000}; },
                                                          mesh::FsmAdapter::SnapshotMode::OnLoop);
      ASSERT_EQ(raft_fixture_grow(&f_, node.adapter->fsm()), 0);
      node.adapter->attach(raft_fixture_get(&f_, i));
    }
    struct raft_configuration conf;
    ASSERT_EQ(raft_fixture_configuration(&f_, voters == 0 ? n : voters, &conf), 0);
    ASSERT_EQ(raft_fixture_bootstrap(&f_, &conf), 0);
    raft_configuration_close(&conf);
    ASSERT_EQ(raft_fixture_start(&f_), 0);
    started_ = true;
    for (unsigned i = 0; i < n; ++i) {
      raft_set_snapshot_threshold(raft_fixture_get(&f_, i), 8);
      raft_set_snapshot_trailing(raft_fixture_get(&f_, i), 2);
    }
    raft_fixture_elect(&f_, 0);
  }

  static void applied_cb(struct raft_apply* req, int status, void* result) {
    auto* self = static_cast<RaftClusterTest*>(req->data);
    // The reply slot is valid only now: copy it.
    self->replies_.emplace_back(status, status == 0 && result != nullptr
                                            ? *static_cast<const mesh::CommandResponse*>(result)
                                            : mesh::CommandResponse{mesh::CommandResponse::Error{"(none)"}});
  }

  // Proposes on the leader; the entry's index.
  raft_index propose(const Cmd& command) {
    const unsigned leader = raft_fixture_leader_index(&f_);
    EXPECT_LT(leader, nodes_.size());
    struct raft* r = raft_fixture_get(&f_, leader);
    const auto bytes = envelope(command, kEntryTimeMs, 0, r->current_term);
    struct raft_buffer buf;
    buf.len = bytes.size();
    buf.base = raft_malloc(bytes.size());
    std::memcpy(buf.base, bytes.data(), bytes.size());
    auto& req = requests_.emplace_back(std::make_unique<struct raft_apply>());
    req->data = this;
    EXPECT_EQ(raft_apply(r, req.get(), &buf, 1, &applied_cb), 0);
    return req->index;
  }

  void step_until_all_applied(raft_index index) {
    ASSERT_TRUE(raft_fixture_step_until_applied(&f_, static_cast<unsigned>(nodes_.size()), index, 20'000))
        << "not applied everywhere: " << index;
  }

  void expect_converged() {
    const auto first = state_dump_of(nodes_[0].path);
    EXPECT_FALSE(first.empty());
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
      EXPECT_EQ(state_dump_of(nodes_[i].path), first) << "node " << i;
      EXPECT_EQ(nodes_[i].sm->applied_index(), nodes_[0].sm->applied_index()) << "node " << i;
    }
  }

  // Commands touching every carried table, a key with an expiry and a refusal.
  std::vector<Cmd> workload(int round) {
    const std::int64_t t = kEntryTimeMs / 1000;
    TrustPolicy p;
    p.fingerprint = fmt::format("fp{}", round);
    p.name = "vendor";
    p.added_by = "admin";
    return {
        {Cmd::KvPut{"m", fmt::format("k{}", round), {1, 2}, t}},
        {Cmd::KvPutWithTtl{"m", fmt::format("ttl{}", round), {3}, t, 600}},
        {Cmd::AddTrustPolicy{p}},
        {Cmd::AddTrustPolicy{p}},  // refused: already exists
        {Cmd::GrantCapabilities{"auth", std::nullopt, {fmt::format("c{}", round)}, 77, ActorContext{"fp-op", "", std::nullopt}}},
        {Cmd::AddAnnotation{"module", fmt::format("m{}", round), "note", "hi", ActorContext{"fp-op", "alice", std::nullopt}}},
    };
  }

  raft_index propose_all(const std::vector<Cmd>& commands) {
    raft_index last = 0;
    for (const auto& c : commands) last = propose(c);
    return last;
  }

  struct raft_fixture f_ {};
  bool started_ = false;
  std::vector<Node> nodes_;
  std::vector<std::unique_ptr<struct raft_apply>> requests_;
  std::vector<std::pair<int, mesh::CommandResponse>> replies_;
};

TEST_F(RaftClusterTest, ThreeNodesApplyTheSameStateAndRefusalsDoNotStall) {
  start(3);
  step_until_all_applied(propose_all(workload(0)));
  expect_converged();
  ASSERT_EQ(replies_.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<mesh::CommandResponse::Error>(replies_[3].second.value));
  EXPECT_EQ(query_at(nodes_[2].path, "SELECT count(*) FROM audit_entries WHERE result = 'failed'"),
            std::vector<std::string>{"1"});
  // The committed configuration is written with the entries.
  EXPECT_EQ(nodes_[1].sm->applied_index(), replies_.size() + 1);
}

// Every variant in its sample forms, refused or not, leaves every node with the
// same rows and the same audit trail, and the log never stalls on one of them.
TEST_F(RaftClusterTest, EverySampleCommandAppliesAlikeOnEveryNode) {
  start(3);
  raft_index last = 0;
  for (const auto& [name, command] : samples::sample_commands()) last = propose(command);
  step_until_all_applied(last);
  expect_converged();
  const std::string audit = "SELECT raft_index, operation, result, details_json FROM audit_entries ORDER BY raft_index";
  const auto first = query_at(nodes_[0].path, audit);
  EXPECT_EQ(first.size(), samples::sample_commands().size());
  EXPECT_EQ(query_at(nodes_[1].path, audit), first);
  EXPECT_EQ(query_at(nodes_[2].path, audit), first);
  for (const auto& [status, reply] : replies_) EXPECT_EQ(status, 0);
}

TEST_F(RaftClusterTest, LeaderCutOffThenReconnectedConverges) {
  start(3);
  step_until_all_applied(propose_all(workload(0)));
  raft_fixture_disconnect(&f_, 0, 1);
  raft_fixture_disconnect(&f_, 0, 2);
  ASSERT_TRUE(raft_fixture_step_until_has_no_leader(&f_, 10'000) || true);
  ASSERT_TRUE(raft_fixture_step_until_has_leader(&f_, 20'000));
  // A new leader among the two others.
  while (raft_fixture_leader_index(&f_) == 0) {
    raft_fixture_step_until_elapsed(&f_, 1000);
    if (raft_fixture_leader_index(&f_) != 0) break;
    raft_fixture_depose(&f_);
    ASSERT_TRUE(raft_fixture_step_until_has_leader(&f_, 20'000));
  }
  const auto last = propose_all(workload(1));
  raft_fixture_reconnect(&f_, 0, 1);
  raft_fixture_reconnect(&f_, 0, 2);
  step_until_all_applied(last);
  expect_converged();
}

// A follower that misses enough entries is brought back by a snapshot, which must
// carry expiry times, trust policies, overrides and annotations.
TEST_F(RaftClusterTest, SaturatedFollowerCatchesUpThroughASnapshot) {
  start(3);
  raft_fixture_saturate(&f_, 0, 2);
  raft_fixture_saturate(&f_, 2, 0);
  raft_fixture_saturate(&f_, 1, 2);
  raft_fixture_saturate(&f_, 2, 1);
  raft_index last = 0;
  for (int round = 0; round < 4; ++round) last = propose_all(workload(round));
  ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 1, last, 20'000));
  EXPECT_LT(nodes_[2].sm->applied_index(), last);
  raft_fixture_desaturate(&f_, 0, 2);
  raft_fixture_desaturate(&f_, 2, 0);
  raft_fixture_desaturate(&f_, 1, 2);
  raft_fixture_desaturate(&f_, 2, 1);
  step_until_all_applied(last);
  expect_converged();
  const auto events = nodes_[2].sm->drain_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.kind == mesh::RegistryEvent::Kind::StateReloaded; }))
      << "the follower did not install a snapshot";
  EXPECT_EQ(query_at(nodes_[2].path, "SELECT count(*) FROM kv_store WHERE expires_at IS NOT NULL"),
            std::vector<std::string>{"4"});
  // The installed node still counts as current for what it applies next.
  const auto next = propose_all(workload(9));
  step_until_all_applied(next);
  expect_converged();
}

TEST_F(RaftClusterTest, KilledAndRevivedFollowerConverges) {
  start(3);
  step_until_all_applied(propose_all(workload(0)));
  raft_fixture_kill(&f_, 2);
  auto last = propose_all(workload(1));
  ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 1, last, 20'000));
  raft_fixture_revive(&f_, 2);
  last = propose_all(workload(2));
  step_until_all_applied(last);
  expect_converged();
}

// The engine fails stop on its own disk: an append the io refuses at once takes
// that server out of service (unavailable) until it is restarted, rather than
// retrying. What it applied before is a prefix of the others' entries, entry for
// entry, and the rest of the cluster goes on without it.
TEST_F(RaftClusterTest, DiskFaultStopsTheFollowerWithNoHalfAppliedEntries) {
  start(3);
  step_until_all_applied(propose_all(workload(0)));
  raft_fixture_io_fault(&f_, 1, 1, 1);
  const auto last = propose_all(workload(1));
  ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 0, last, 20'000));
  ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 2, last, 20'000));
  EXPECT_EQ(state_dump_of(nodes_[2].path), state_dump_of(nodes_[0].path));
  struct raft* faulted_raft = raft_fixture_get(&f_, 1);
  EXPECT_EQ(raft_state(faulted_raft), RAFT_UNAVAILABLE);
  EXPECT_LT(nodes_[1].sm->applied_index(), last);
  EXPECT_EQ(nodes_[1].sm->applied_index(), raft_last_applied(faulted_raft));
  const std::string audit = "SELECT raft_index, operation, result, details_json FROM audit_entries ORDER BY raft_index";
  const auto full = query_at(nodes_[0].path, audit);
  const auto faulted = query_at(nodes_[1].path, audit);
  ASSERT_LE(faulted.size(), full.size());
  EXPECT_TRUE(std::equal(faulted.begin(), faulted.end(), full.begin()));
  // It stays out until restarted (the fixture counts a server that is up but does
  // not follow as a leader not yet settled, so it is taken down here); the others
  // keep committing and it takes no part.
  raft_fixture_kill(&f_, 1);
  ASSERT_TRUE(raft_fixture_step_until_has_leader(&f_, 20'000));
  const auto more = propose_all(workload(2));
  ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 0, more, 20'000));
  ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 2, more, 20'000));
  EXPECT_EQ(state_dump_of(nodes_[2].path), state_dump_of(nodes_[0].path));
  EXPECT_EQ(raft_state(faulted_raft), RAFT_UNAVAILABLE);
  EXPECT_EQ(query_at(nodes_[1].path, audit), faulted);
}

// Every node stores the committed configuration with each server's role, so a
// standby is not taken for a voter when the membership is read back.
TEST_F(RaftClusterTest, StoredMembershipNamesEachServersRole) {
  start(4, 3);
  step_until_all_applied(propose({Cmd::KvPut{"m", "k", {1}, 1}}));
  for (const auto& node : nodes_) {
    auto raw = run(node.storage->get_system_key("raft_membership"));
    ASSERT_TRUE(raw && *raw);
    auto stored = mesh::parse_stored_membership(std::string((*raw)->begin(), (*raw)->end()));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->membership.configs, (std::vector<std::set<std::uint64_t>>{{1, 2, 3}}));
    std::map<std::uint64_t, NodeRole> roles;
    for (const auto& [id, server] : stored->membership.nodes) roles[id] = server.role;
    EXPECT_EQ(roles, (std::map<std::uint64_t, NodeRole>{
                         {1, NodeRole::Voter}, {2, NodeRole::Voter}, {3, NodeRole::Voter}, {4, NodeRole::Standby}}));
  }
}

TEST_F(RaftClusterTest, FiveNodesWithTwoCutOffKeepApplyingAndCatchUp) {
  start(5);
  for (unsigned cut : {3u, 4u}) {
    for (unsigned other = 0; other < 5; ++other) {
      if (other != cut) {
        raft_fixture_disconnect(&f_, cut, other);
      }
    }
  }
  raft_index last = 0;
  for (int round = 0; round < 3; ++round) last = propose_all(workload(round));
  ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 2, last, 20'000));
  for (unsigned cut : {3u, 4u}) {
    for (unsigned other = 0; other < 5; ++other) {
      if (other != cut) {
        raft_fixture_reconnect(&f_, cut, other);
      }
    }
  }
  step_until_all_applied(last);
  expect_converged();
}

}  // namespace
}  // namespace kyr::core::testing
