#pragma once
// Mesh nodes of this process, each with its own database, plaintext transport on a
// loopback port and consensus engine, started by the real start and serving the system
// messages. Links named with `via_proxy` go through a TcpProxy that a test can cut.
// Waits and pauses are shortened; nothing is timed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/cluster/mesh_membership.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/system_handlers.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "support/eventually.hpp"
#include "support/mesh_storage_fixture.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::core::testing {

class MeshNodeCluster : public MeshStorageFixture {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;
  using MeshNode = mesh::MeshNode;

 protected:
  struct Member {
    std::shared_ptr<MeshNode> node;
    std::filesystem::path db;
    Endpoint listen;
    // The start, run in the background for nodes that wait to be admitted.
    std::shared_ptr<std::optional<mesh::MeshResult<void>>> started =
        std::make_shared<std::optional<mesh::MeshResult<void>>>();
  };

  void TearDown() override {
    for (auto& [id, m] : members_) {
      if (m.node) (void)run(mesh::shutdown_mesh_node(m.node));
    }
    proxies_.clear();
    members_.clear();
  }

  static Endpoint free_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, Endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint();
  }

  // A node that is not started yet.
  MeshNode& make(const std::string& id, std::uint64_t change_membership_timeout_ms = 30000) {
    auto& m = members_[id];
    m.db = dir_.path() / (id + ".db");
    m.listen = free_loopback_port();
    auto storage = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), m.db, key_of(1)));
    EXPECT_TRUE(storage) << storage.error().to_string();
    mesh::MeshNodeConfig c;
    c.node_id = id;
    c.listen_addr = m.listen;
    c.data_dir = dir_.path();
    c.tls_enabled = false;
    c.election_timeout_ms = 300;
    c.heartbeat_interval_ms = 50;
    c.change_membership_timeout_ms = change_membership_timeout_ms;
    c.master_key = key_of(1);
    c.timings.raft_setup_pause = std::chrono::milliseconds(10);
    c.timings.first_join_after = std::chrono::hours(1);  // tests admit nodes themselves
    c.timings.poll = std::chrono::milliseconds(20);
    c.timings.membership_wait = std::chrono::seconds(60);
    mesh::MeshNodeParts parts;
    parts.runtime = &runtime_;
    parts.storage = *storage;
    parts.database = m.db;
    parts.system_handlers = [this](const std::shared_ptr<MeshNode>& node) {
      mesh::register_system_handlers(node, membership_timings_);
    };
    m.node = MeshNode::create(std::move(c), std::move(parts));
    return *m.node;
  }

  // The first node: a one-node cluster that leads.
  void start_single(const std::string& id) {
    auto& m = members_.at(id);
    auto done = run(mesh::start_mesh_node(m.node, {}, {}, false));
    ASSERT_TRUE(done) << done.error().to_string();
    ASSERT_TRUE(kyr::test::eventually([&] { return m.node->raft()->metrics().state == RAFT_LEADER; }));
  }

  // Starts `id` as a node that waits for `seed` to admit it, in the background.
  void start_joining(const std::string& id, const std::string& seed) {
    auto& m = members_.at(id);
    boost::asio::co_spawn(runtime_.executor(),
                          mesh::start_mesh_node(m.node, {seed}, {{seed, address_of(seed, id)}}, false),
                          [out = m.started](std::exception_ptr, mesh::MeshResult<void> r) { *out = std::move(r); });
    ASSERT_TRUE(kyr::test::eventually([&] { return m.node->raft() != nullptr; }));
  }

  // Where `from` reaches `to`: through the link's proxy when there is one.
  Endpoint address_of(const std::string& to, const std::string& from) {
    if (auto it = proxies_.find({from, to}); it != proxies_.end()) return it->second->endpoint();
    return members_.at(to).listen;
  }
  std::string address_text(const std::string& to, const std::string& from) {
    return mesh::endpoint_text(address_of(to, from));
  }
  kyr::test::TcpProxy& via_proxy(const std::string& from, const std::string& to) {
    auto& proxy = proxies_[{from, to}];
    proxy = std::make_unique<kyr::test::TcpProxy>(members_.at(to).listen);
    return *proxy;
  }

  // `leader` admits `id` (started with start_joining), whose start then completes.
  void admit(const std::string& leader, const std::string& id) {
    auto added = run(mesh::add_node(node(leader), id, address_text(id, leader), membership_timings_));
    ASSERT_TRUE(added) << added.error().to_string();
    auto& started = members_.at(id).started;
    ASSERT_TRUE(kyr::test::eventually([&] { return started->has_value(); }));
    ASSERT_TRUE(**started) << (*started)->error().to_string();
  }

  // `ids[0]` leads a cluster of all of them, each admitted in turn.
  void form(const std::vector<std::string>& ids) {
    for (const auto& id : ids) make(id);
    start_single(ids[0]);
    for (std::size_t i = 1; i < ids.size(); ++i) {
      start_joining(ids[i], ids[0]);
      admit(ids[0], ids[i]);
    }
  }

  std::shared_ptr<MeshNode> node(const std::string& id) { return members_.at(id).node; }
  mesh::RaftMetrics metrics(const std::string& id) { return node(id)->raft()->metrics(); }
  std::map<std::uint64_t, int> roles(const std::string& id) {
    std::map<std::uint64_t, int> out;
    for (const auto& s : metrics(id).configuration) out[s.id] = s.role;
    return out;
  }

  // Rows of the node's own database.
  std::vector<std::string> query(const std::string& id, std::string_view sql) { return query_at(members_.at(id).db, sql); }
  // A row of the nodes table for `node_id` in `on`'s database, as a registry write would leave it.
  void add_node_row(const std::string& on, const std::string& node_id) {
    auto db = sqlite::Database::open(members_.at(on).db, raw_options());
    ASSERT_TRUE(db) << db.error().to_string();
    auto ran = db->execute_script("INSERT INTO nodes (node_id, address, state, last_seen) VALUES ('" + node_id +
                                  "', '127.0.0.1:1', 3, 0)");
    ASSERT_TRUE(ran) << ran.error().to_string();
  }

  mesh::MembershipTimings membership_timings_{.add_learner_timeout = std::chrono::seconds(15),
                                              .notify_retry_pause = std::chrono::milliseconds(50)};
  std::map<std::string, Member> members_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<kyr::test::TcpProxy>> proxies_;
};

}  // namespace kyr::core::testing
