// Three nodes, each on its own `kyr-raft` thread, over real transports on loopback with a
// proxy on every link: writes, a cut-off leader and the heal.
#include <gtest/gtest.h>

#include "../transport/transport_fixture.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "support/eventually.hpp"
#include "support/loopback_mesh.hpp"
#include "support/raft_switch_cluster.hpp"

namespace kyr::core::testing {
namespace {

namespace tt = mesh::transport_test;

class RaftNodeLoopbackTest : public LoopbackMeshFixture {
 protected:
  // The node is declared after the state machine it points to, so it is destroyed before it.
  struct Member {
    std::string name;
    CountingFsm fsm;
    std::unique_ptr<mesh::RaftNode> node;
  };

  void SetUp() override {
    LoopbackMeshFixture::SetUp();
    // Every link goes through a proxy of its own, so that one can be cut.
    ASSERT_NO_FATAL_FAILURE(start_transports({"alpha", "beta", "gamma"}, tt::plain_config));
    for (const auto& name : names_) {
      auto& m = members_.emplace_back(std::make_unique<Member>());
      m->name = name;
      // The options keep a pointer into the member. Each member has its own heap allocation, so
      // the pointer stays valid as the vector grows.
      m->node = start_raft_node(name, [&](mesh::RaftNodeOptions& options) { options.fsm = &m->fsm.fsm; });
      ASSERT_TRUE(m->node);
    }
  }

  void TearDown() override {
    // The nodes go before the base fixture takes down what they run over.
    for (auto& m : members_) m->node.reset();
    LoopbackMeshFixture::TearDown();
  }

  // An empty set means any node. After a cut the old leader may still report itself as leader, so
  // the caller then names the nodes to look among.
  Member* leader(const std::set<std::string>& among = {}) {
    for (auto& m : members_) {
      if ((among.empty() || among.contains(m->name)) && m->node->metrics().state == RAFT_LEADER) return m.get();
    }
    return nullptr;
  }
  // Sends the value as its eight bytes in host order and blocks until the node answers; false
  // stands for any error.
  bool propose(Member& m, std::uint64_t v) {
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &v, 8);
    auto done = run(m.node->propose(std::move(bytes)));
    return done.has_value();
  }

  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(RaftNodeLoopbackTest, WritesReachEveryNodeAndSurviveACutOffLeader) {
  ASSERT_TRUE(kyr::test::eventually([&] { return leader() != nullptr; }));
  Member* first = leader();
  for (std::uint64_t v = 1; v <= 5; ++v) ASSERT_TRUE(propose(*first, v));
  auto applied_everywhere = [&](raft_index at_least) {
    for (auto& m : members_) {
      if (m->node->metrics().last_applied < at_least) return false;
    }
    return true;
  };
  // Taken from the log index rather than the number of writes, because configuration entries take
  // up indexes too.
  const raft_index after_five = first->node->metrics().last_applied;
  ASSERT_TRUE(kyr::test::eventually([&] { return applied_everywhere(after_five); }));

  proxies_.isolate(first->name, true);
  std::set<std::string> others;
  for (auto& m : members_) {
    if (m.get() != first) others.insert(m->name);
  }
  ASSERT_TRUE(kyr::test::eventually([&] { return leader(others) != nullptr; }));
  Member* second = leader(others);
  ASSERT_TRUE(propose(*second, 6));
  // The cut-off leader cannot commit: its write fails clearly.
  std::vector<std::uint8_t> lost(8, 0);
  auto refused = run(first->node->propose(std::move(lost)));
  ASSERT_FALSE(refused);

  proxies_.isolate(first->name, false);
  const raft_index after_six = second->node->metrics().last_applied;
  ASSERT_TRUE(kyr::test::eventually([&] { return applied_everywhere(after_six); }));
  // Each node runs on its own thread, so all are stopped before their applied values are read
  // here.
  for (auto& m : members_) m->node->stop();
  // Exact equality covers order, duplicates and the refused 0, and shows that the healed node
  // caught up on 6.
  for (auto& m : members_) EXPECT_EQ(m->fsm.applied, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6})) << m->name;
}

}  // namespace
}  // namespace kyr::core::testing
