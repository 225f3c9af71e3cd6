#pragma once
// Mesh nodes in this process on loopback, each on its own database, with a TCP proxy in
// front of each node's listener (the address its peers are given) and short timings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "support/eventually.hpp"
#include "support/loopback_mesh.hpp"
#include "support/short_mesh_settings.hpp"

namespace kyr::core::mesh::node_test {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

class MeshNodeFixture : public core::testing::LoopbackMeshFixture {
 protected:
  struct Member {
    std::string id;
    tcp::endpoint listen;             // on a port nobody listened on when it was chosen
    test::TcpProxy* proxy = nullptr;  // what the peers dial
    std::shared_ptr<MeshNode> node;
  };

  void TearDown() override {
    for (auto& [id, m] : members_) {
      if (m.node && m.node->state() != MeshNodeState::Failed) (void)run(shutdown_mesh_node(m.node));
    }
    LoopbackMeshFixture::TearDown();
  }

  Member& member(const std::string& id) {
    auto& m = members_[id];
    if (m.id.empty()) {
      m.id = id;
      m.listen = test::free_loopback_endpoint();
      m.proxy = &proxies_.add_front(id, m.listen);
    }
    return m;
  }

  MeshNodeConfig config_for(const std::string& id) {
    MeshNodeConfig c;
    c.node_id = id;
    c.listen_addr = member(id).listen;
    c.tls_enabled = false;  // loopback
    c.election_timeout_ms = 300;
    c.heartbeat_interval_ms = 50;
    c.master_key = key_of(7);
    c.data_dir = dir_.path() / id;
    c.timings = testing::short_node_timings();
    return c;
  }

  // A fresh node record for `id` over its own database (kept across restarts).
  std::shared_ptr<MeshNode> make_node(const std::string& id, std::optional<MeshNodeConfig> config = std::nullopt,
                                      MeshNodeParts extra = {}) {
    auto& m = member(id);
    const auto db = dir_.path() / ("mesh_" + id + ".db");
    auto storage = run(SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db, key_of(7)));
    EXPECT_TRUE(storage) << storage.error().to_string();
    if (!extra.registry_factory) extra.registry_factory = registry_factory_;
    extra.runtime = &runtime_;
    extra.storage = storage ? *storage : nullptr;
    extra.database = db;
    m.node = MeshNode::create(config ? std::move(*config) : config_for(id), std::move(extra));
    return m.node;
  }

  // The peers of `id` among `ids`, with their proxies' addresses.
  std::pair<std::vector<std::string>, std::map<std::string, tcp::endpoint>> peers_of(const std::string& id,
                                                                                    const std::vector<std::string>& ids) {
    std::vector<std::string> list;
    std::map<std::string, tcp::endpoint> at;
    for (const auto& other : ids) {
      if (other == id) continue;
      list.push_back(other);
      at[other] = member(other).proxy->endpoint();
    }
    return {list, at};
  }

  std::future<MeshResult<void>> start_async(const std::shared_ptr<MeshNode>& node, std::vector<std::string> peers,
                                            std::map<std::string, tcp::endpoint> at, bool bootstrap) {
    return boost::asio::co_spawn(runtime_.executor(), start_mesh_node(node, std::move(peers), std::move(at), bootstrap),
                                 boost::asio::use_future);
  }

  // Starts every node of `ids` at once: the first by road B, the others by road C.
  // Returns each start's error text, "" for success.
  std::vector<std::string> start_cluster(const std::vector<std::string>& ids) {
    std::vector<std::future<MeshResult<void>>> starts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto node = members_.contains(ids[i]) && members_[ids[i]].node ? members_[ids[i]].node : make_node(ids[i]);
      auto [peers, at] = peers_of(ids[i], ids);
      starts.push_back(start_async(node, peers, at, i == 0));
    }
    std::vector<std::string> out;
    for (auto& s : starts) {
      auto r = s.get();
      out.push_back(r ? "" : r.error().to_string());
    }
    return out;
  }

  std::optional<std::string> leader_seen_by(const std::string& id) { return run(members_[id].node->get_leader_id()); }

  std::map<std::string, Member> members_;
  MeshRegistryFactory registry_factory_;  // given to every node made here
};

}  // namespace kyr::core::mesh::node_test
