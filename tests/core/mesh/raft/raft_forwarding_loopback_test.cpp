// Three nodes with the command state machine, each on its own `kyr-raft` thread, over
// real transports on loopback with a proxy on every link: a follower's proposal and a
// follower's registry submission reach every database once, and nodes outside the
// configuration cannot write through either road.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "../transport/transport_fixture.hpp"
#include "core/mesh/raft/forwarded_proposal.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/registry/forwarded_submission.hpp"
#include "core/mesh/registry/raft_command_submitter.hpp"
#include "support/eventually.hpp"
#include "support/loopback_mesh.hpp"

namespace kyr::core::testing {
namespace {

namespace tt = mesh::transport_test;
using mesh::CommandResponse;
using mesh::RaftNodeError;
using Cmd = KyrCommand;

class RaftForwardingLoopbackTest : public LoopbackMeshFixture {
 protected:
  struct Member {
    std::string name;
    std::filesystem::path db;
    std::shared_ptr<mesh::CapnpTransport> transport;
    std::unique_ptr<mesh::KyrStateMachine> sm;
    std::unique_ptr<mesh::FsmAdapter> fsm;
    std::shared_ptr<mesh::RaftNode> node;
    std::shared_ptr<mesh::MeshNodeRecord> record;
    std::shared_ptr<mesh::registry::RaftCommandSubmitter> submitter;
  };

  void SetUp() override {
    LoopbackMeshFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_transports({"alpha", "beta", "gamma"}, tt::plain_config));
    for (const auto& name : names_) {
      auto& m = members_.emplace_back(std::make_unique<Member>());
      m->name = name;
      m->transport = transports_.at(name);
      m->db = db_of(name);
      auto node = start_raft_node(name, [&](mesh::RaftNodeOptions& options) {
        auto sm = mesh::KyrStateMachine::open(m->db, key_of(1));
        ASSERT_TRUE(sm);
        m->sm = std::move(*sm);
        m->fsm = std::make_unique<mesh::FsmAdapter>(*m->sm, mesh::FsmAdapter::Clock{}, mesh::FsmAdapter::SnapshotMode::OnLoop);
        options.command_fsm = m->fsm.get();
        options.transport = m->transport;
      });
      ASSERT_TRUE(node);
      m->node = std::move(node);
      mesh::RaftNode::serve_forwarded_proposals(*m->transport, m->node);

      m->record = std::make_shared<mesh::MeshNodeRecord>(m->name);
      m->record->set_state(mesh::MeshNodeState::Started);
      m->record->set_raft(m->node);
      for (const auto& v : names_) m->record->map_node(mesh::raft_node_id_of(v), v);
      // No leader provider: a forward crosses the registry write channel.
      m->submitter = std::make_shared<mesh::registry::RaftCommandSubmitter>(
          mesh::registry::RaftCommandSubmitter::Options{.node = m->record, .transport = m->transport});
      m->transport->set_registry_write_handler(std::make_shared<const mesh::RegistryWriteHandler>(
          mesh::registry::RaftCommandSubmitter::forwarded_submission_handler(m->submitter)));
    }
  }

  void TearDown() override {
    for (auto& m : members_) {
      if (m->node) m->node->stop();
    }
    LoopbackMeshFixture::TearDown();
  }

  Member* leader() {
    for (auto& m : members_) {
      if (m->node->metrics().state == RAFT_LEADER) return m.get();
    }
    return nullptr;
  }
  Member* a_follower() {
    for (auto& m : members_) {
      if (m->node->metrics().state == RAFT_FOLLOWER && m->node->metrics().leader_id != 0) return m.get();
    }
    return nullptr;
  }
  bool applied_everywhere(raft_index at_least) {
    for (auto& m : members_) {
      if (m->node->metrics().last_applied < at_least) return false;
    }
    return true;
  }
  std::vector<std::string> audit_of(const Member& m) {
    return query_at(m.db, "SELECT raft_index || ' ' || raft_term || ' ' || operation || ' ' || result FROM audit_entries "
                          "ORDER BY raft_index");
  }

  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(RaftForwardingLoopbackTest, FollowerWritesReachEveryNodeOnce) {
  ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr && a_follower() != nullptr; }));
  Member* follower = a_follower();
  Member* lead = leader();
  ASSERT_NE(follower, nullptr);
  mesh::RequestId id{};
  id.fill(0x42);
  const Cmd cas{Cmd::KvCompareAndSwap{"m", "k", std::nullopt, {1}}};

  // Through the leader's `__raft_propose`, answered after the leader applied it.
  auto first = run(follower->node->propose_command(id, cas));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->response, CommandResponse{CommandResponse::KvCompareAndSwapResult{true}});
  // The same request again (a retried attempt): the first reply, nothing applied twice.
  auto again = run(lead->node->client_write(id, cas));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->response, CommandResponse{CommandResponse::KvCompareAndSwapResult{true}});
  EXPECT_GT(again->index, first->index);

  // A follower's registry submission crosses the write channel to the leader's submitter.
  auto submitted = run(follower->submitter->submit(Cmd{Cmd::KvPut{"m", "other", {2}, 1}}));
  ASSERT_TRUE(submitted) << submitted.error().to_string();
  EXPECT_EQ(*submitted, CommandResponse{CommandResponse::Success{}});

  const raft_index last = lead->node->metrics().last_applied;
  ASSERT_TRUE(kyr::test::eventually([&] { return applied_everywhere(last); }));
  for (auto& m : members_) m->node->stop();
  const auto audit = audit_of(*members_[0]);
  ASSERT_EQ(audit.size(), 2U);  // the compare-and-swap once, the put once
  for (auto& m : members_) {
    EXPECT_EQ(audit_of(*m), audit) << m->name;
    EXPECT_EQ(query_at(m->db, "SELECT count(*) FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{"2"})
        << m->name;
  }
}

// The follower's link to the leader holds every byte (the leader's own links stay up, so
// the follower keeps hearing from it), and each forward gives up after its short bound.
// Healed midway, a submission succeeds with the first reply while its request held on
// the link arrives late and applies nothing a second time; held throughout, it spends its
// 15 attempts and fails with the retry text, none followed by a back-off.
TEST_F(RaftForwardingLoopbackTest, AForwardOverAHeldLinkCostsOneAttemptAndAppliesOnce) {
  ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr && a_follower() != nullptr; }));
  Member* follower = a_follower();
  Member* lead = leader();
  std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  auto submitter = std::make_shared<mesh::registry::RaftCommandSubmitter>(mesh::registry::RaftCommandSubmitter::Options{
      .node = follower->record,
      .transport = follower->transport,
      .clock = mesh::registry::SubmitClock{.now = [] { return std::chrono::steady_clock::now(); },
                                           .sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                                             std::lock_guard lock(sleeps_mutex);
                                             sleeps.push_back(d);
                                             co_return;
                                           }},
      .forward_timeout = std::chrono::milliseconds(150),
  });
  // A forward first, so that the follower holds a connection to the leader: the next
  // request is written onto it and held there.
  auto first = run(submitter->submit(Cmd{Cmd::KvPut{"m", "first", {1}, 1}}));
  ASSERT_TRUE(first) << first.error().to_string();
  auto& held = proxies_.link(follower->name, lead->name);

  held.partition(true);
  const auto dialled = held.accepted();
  auto pending = boost::asio::co_spawn(runtime_.executor(),
                                       submitter->submit(Cmd{Cmd::KvCompareAndSwap{"m", "healed", std::nullopt, {2}}}),
                                       boost::asio::use_future);
  ASSERT_TRUE(kyr::test::eventually([&] { return held.accepted() >= dialled + 2; }));  // attempts given up
  held.partition(false);
  auto healed = pending.get();
  ASSERT_TRUE(healed) << healed.error().to_string();
  EXPECT_EQ(*healed, CommandResponse{CommandResponse::KvCompareAndSwapResult{true}});

  held.partition(true);
  sleeps.clear();
  auto failed = run(submitter->submit(Cmd{Cmd::KvCompareAndSwap{"m", "held", std::nullopt, {3}}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Consensus error: Raft error after 15 retries: Unknown error");
  EXPECT_TRUE(sleeps.empty()) << sleeps.size() << " back-offs after timed-out forwards";
  held.partition(false);

  // The held bytes have arrived once a later write is through (on the leader: the heal
  // may have started an election, whose window the follower answers with ForwardToLeader).
  ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr; }));
  lead = leader();
  auto last_write = run(lead->submitter->submit(Cmd{Cmd::KvPut{"m", "last", {4}, 1}}));
  ASSERT_TRUE(last_write) << last_write.error().to_string();
  // The held swap may still be on its way and land after the last write: every member
  // holds the same entries only once nothing new has come for a while.
  raft_index settled = 0;
  for (int quiet = 0; quiet < 3;) {
    const raft_index top = lead->node->metrics().last_index;
    ASSERT_TRUE(kyr::test::eventually([&] { return applied_everywhere(top); }));
    quiet = top == settled ? quiet + 1 : 0;
    settled = top;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& m : members_) m->node->stop();
  const auto audit = audit_of(*members_[0]);
  const auto held_rows = query_at(members_[0]->db, "SELECT count(*) FROM kv_store WHERE key = 'held'");
  ASSERT_EQ(held_rows.size(), 1U);
  // The two puts and the healed swap once each; the failed swap, delivered late, at most once.
  EXPECT_EQ(audit.size(), 3U + std::stoul(held_rows[0]));
  for (auto& m : members_) {
    EXPECT_EQ(audit_of(*m), audit) << m->name;
    EXPECT_EQ(query_at(m->db, "SELECT count(*) FROM kv_store WHERE key = 'healed'"), std::vector<std::string>{"1"}) << m->name;
  }
}

// A forward the follower's transport refuses before dialling never reached the leader:
// the proposal is known not applied, not "outcome unknown", and a client may send it
// again without risk.
TEST_F(RaftForwardingLoopbackTest, AForwardThatNeverLeftIsKnownNotApplied) {
  ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr && a_follower() != nullptr; }));
  Member* follower = a_follower();
  Member* lead = leader();
  (void)run(follower->transport->set_peer_blocked(lead->name, true));
  mesh::RequestId id{};
  id.fill(7);
  auto refused = run(follower->node->propose_command(id, Cmd{Cmd::KvPut{"m", "refused", {1}, 1}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RaftNodeError::Kind::NotSent);
  EXPECT_EQ(refused.error().to_string(), fmt::format("Leader unreachable; not sent: {0}: Connection failed: Peer {0} "
                                                     "is blocked for partition testing",
                                                     lead->name));

  (void)run(follower->transport->set_peer_blocked(lead->name, false));
  id.fill(8);
  auto later = run(follower->node->propose_command(id, Cmd{Cmd::KvPut{"m", "later", {2}, 1}}));
  ASSERT_TRUE(later) << later.error().to_string();
  ASSERT_TRUE(kyr::test::eventually([&] { return applied_everywhere(later->index); }));
  for (auto& m : members_) {
    EXPECT_EQ(query_at(m->db, "SELECT count(*) FROM kv_store WHERE key = 'refused'"), std::vector<std::string>{"0"})
        << m->name;
  }
}

TEST_F(RaftForwardingLoopbackTest, NodesOutsideTheConfigurationCannotWrite) {
  ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr; }));
  Member* lead = leader();
  auto outsider = mesh::CapnpTransport::create(tt::plain_config("mallory"));
  ASSERT_TRUE(run(outsider->start_transport()));
  ASSERT_TRUE(run(outsider->connect_peer(lead->name, lead->transport->bound_addr().value())));
  mesh::ForwardedProposal proposal;
  proposal.request_id.fill(9);
  proposal.command = Cmd{Cmd::KvPut{"m", "stolen", {1}, 1}};

  // Kind 6 to `__raft_propose`.
  mesh::MeshMessage request{mesh::ServiceRequest{std::string(mesh::kRaftProposeService), "c1",
                                                 mesh::ServiceMessage{.topic = std::string(mesh::kRaftProposeService),
                                                                      .payload = mesh::encode_forwarded_proposal(proposal).value()}}};
  auto reply = run(outsider->send_mesh_message(lead->name, std::move(request)));
  ASSERT_TRUE(reply);
  const auto& answer = std::get<mesh::ServiceResult::Reply>(std::get<mesh::ServiceResponse>(*reply).result.value);
  auto outcome = mesh::decode_forwarded_outcome(answer.message.payload);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().to_string(), "Unauthorized: node mallory is not a member of the cluster");

  // Kind 9 to the registry write channel.
  mesh::MeshMessage write{mesh::RegistryWrite{mesh::registry::encode_forwarded_submission(proposal).value(), "c2"}};
  auto written = run(outsider->send_mesh_message(lead->name, std::move(write)));
  ASSERT_TRUE(written);
  const auto& result = std::get<mesh::RegistryWriteResult>(*written);
  auto decoded = mesh::registry::decode_submission_reply(result.success, result.error);
  ASSERT_TRUE(decoded);
  ASSERT_FALSE(*decoded);
  EXPECT_EQ(decoded->error().to_string(),
            "Configuration error: Unauthorized: node mallory is not a member of the cluster");

  (void)run(outsider->shutdown_transport());
  EXPECT_EQ(query_at(lead->db, "SELECT count(*) FROM kv_store WHERE key = 'stolen'"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kyr::core::testing
