// Three nodes, each on its own `kyr-raft` thread, over real transports on loopback with a
// proxy on every link: writes, a cut-off leader and the heal.
#include <gtest/gtest.h>

#include "../transport/transport_fixture.hpp"
#include "core/mesh/raft/raft_network_transport.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "support/eventually.hpp"
#include "support/raft_switch_cluster.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::core::testing {
namespace {

namespace tt = mesh::transport_test;

class RaftNodeLoopbackTest : public MeshStorageFixture {
 protected:
  struct Member {
    std::string name;
    raft_id id = 0;
    std::shared_ptr<mesh::CapnpTransport> transport;
    CountingFsm fsm;
    std::unique_ptr<mesh::RaftNode> node;
  };

  void SetUp() override {
    MeshStorageFixture::SetUp();
    for (const char* name : {"alpha", "beta", "gamma"}) {
      auto m = std::make_unique<Member>();
      m->name = name;
      m->id = mesh::raft_node_id_of(name);
      m->transport = mesh::CapnpTransport::create(tt::plain_config(name));
      ASSERT_TRUE(run(m->transport->start_transport()));
      members_.push_back(std::move(m));
    }
    // Every link goes through a proxy of its own, so that one can be cut.
    for (auto& from : members_) {
      for (auto& to : members_) {
        if (from == to) continue;
        auto proxy = std::make_unique<kyr::test::TcpProxy>(to->transport->bound_addr().value());
        (void)run(from->transport->connect_peer(to->name, proxy->endpoint()));
        proxies_[{from->name, to->name}] = std::move(proxy);
      }
    }
    for (auto& m : members_) {
      const auto db = dir_.path() / (m->name + ".db");
      ASSERT_TRUE(run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db, key_of(1))));
      auto loop = std::make_unique<boost::asio::io_context>(1);
      auto log = mesh::LogStorage::open({.path = db, .key = key_of(1), .leader_of = {}, .clock = {}}, loop->get_executor());
      ASSERT_TRUE(log);
      mesh::RaftNodeOptions options;
      options.id = m->id;
      options.address = m->name;
      options.storage = std::move(*log);
      options.network = mesh::TransportRaftNetwork::create({.transport = m->transport,
                                                             .loop = loop->get_executor(),
                                                             .io = runtime_.executor(),
                                                             .election_timeout = std::chrono::milliseconds(300)});
      options.fsm = &m->fsm.fsm;
      options.election_timeout_ms = 300;
      options.heartbeat_ms = 50;
      for (auto& v : members_) options.bootstrap.push_back({.id = v->id, .address = v->name, .role = RAFT_VOTER});
      auto node = mesh::RaftNode::start(std::move(options), std::move(loop));
      ASSERT_TRUE(node) << node.error();
      m->node = std::move(*node);
    }
  }

  void TearDown() override {
    for (auto& m : members_) m->node.reset();
    for (auto& m : members_) (void)run(m->transport->shutdown_transport());
    proxies_.clear();
  }

  Member* leader(const std::set<std::string>& among = {}) {
    for (auto& m : members_) {
      if ((among.empty() || among.contains(m->name)) && m->node->metrics().state == RAFT_LEADER) return m.get();
    }
    return nullptr;
  }
  void cut_off(const std::string& name, bool on) {
    for (auto& [link, proxy] : proxies_) {
      if (link.first == name || link.second == name) proxy->partition(on);
    }
  }
  bool propose(Member& m, std::uint64_t v) {
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &v, 8);
    auto done = run(m.node->propose(std::move(bytes)));
    return done.has_value();
  }

  std::vector<std::unique_ptr<Member>> members_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<kyr::test::TcpProxy>> proxies_;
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
  const raft_index after_five = first->node->metrics().last_applied;
  ASSERT_TRUE(kyr::test::eventually([&] { return applied_everywhere(after_five); }));

  cut_off(first->name, true);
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

  cut_off(first->name, false);
  const raft_index after_six = second->node->metrics().last_applied;
  ASSERT_TRUE(kyr::test::eventually([&] { return applied_everywhere(after_six); }));
  for (auto& m : members_) m->node->stop();
  for (auto& m : members_) EXPECT_EQ(m->fsm.applied, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6})) << m->name;
}

}  // namespace
}  // namespace kyr::core::testing
