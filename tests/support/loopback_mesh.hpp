#pragma once
// Mesh nodes of one test process on loopback, each on its own database, reached through
// TCP proxies so that a test can delay, partition or cut any of them: started transports
// that dial each other through a proxy on every link, and Raft nodes over them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_network_transport.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "support/mesh_storage_fixture.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::core::testing {

class LoopbackMeshFixture : public MeshStorageFixture {
 protected:
  using ConfigOf = std::function<mesh::TransportConfig(std::string)>;

  void TearDown() override { stop_transports(); }

  // Starts a transport for each of `names`, made by `config_of`, then has each dial every
  // other through the proxy of its own link.
  void start_transports(const std::vector<std::string>& names, const ConfigOf& config_of) {
    for (const auto& name : names) {
      auto transport = mesh::CapnpTransport::create(config_of(name));
      ASSERT_TRUE(run(transport->start_transport()));
      transports_[name] = std::move(transport);
      names_.push_back(name);
    }
    for (const auto& from : names) {
      for (const auto& to : names) {
        if (from == to) continue;
        auto& proxy = proxies_.add_link(from, to, transports_.at(to)->bound_addr().value());
        (void)run(transports_.at(from)->connect_peer(to, proxy.endpoint()));
      }
    }
  }
  void stop_transports() {
    for (const auto& name : names_) (void)run(transports_.at(name)->shutdown_transport());
    transports_.clear();
    names_.clear();
  }

  std::filesystem::path db_of(const std::string& name) const { return dir_.path() / (name + ".db"); }

  // Starts a Raft node over `name`'s transport on a `kyr-raft` thread of its own, its log
  // on a new mesh database at db_of(name), with short timings and every started node a
  // voter; `finish` sets what the test's nodes differ in, and `prepare` (when given) the
  // log's options, with the node's loop for the test to post to. Null once the test failed.
  using PrepareLog = std::function<void(mesh::LogStorage::Options&, boost::asio::io_context& loop)>;
  std::unique_ptr<mesh::RaftNode> start_raft_node(const std::string& name,
                                                  const std::function<void(mesh::RaftNodeOptions&)>& finish,
                                                  const PrepareLog& prepare = {}) {
    const auto db = db_of(name);
    // Made and closed again: an open connection would hold the node's writes back.
    const bool made = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db, key_of(1))).has_value();
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    auto loop = std::make_unique<boost::asio::io_context>(1);
    mesh::LogStorage::Options log_options{.path = db, .key = key_of(1), .leader_of = {}, .clock = {}};
    if (prepare) prepare(log_options, *loop);
    auto log = mesh::LogStorage::open(std::move(log_options), loop->get_executor());
    EXPECT_TRUE(log);
    if (!log) return nullptr;
    mesh::RaftNodeOptions options;
    options.id = mesh::raft_node_id_of(name);
    options.address = name;
    options.storage = std::move(*log);
    options.network = mesh::TransportRaftNetwork::create({.transport = transports_.at(name),
                                                           .loop = loop->get_executor(),
                                                           .io = runtime_.executor(),
                                                           .election_timeout = std::chrono::milliseconds(300)});
    options.election_timeout_ms = 300;
    options.heartbeat_ms = 50;
    for (const auto& voter : names_) {
      options.bootstrap.push_back({.id = mesh::raft_node_id_of(voter), .address = voter, .role = RAFT_VOTER});
    }
    finish(options);
    if (HasFatalFailure()) return nullptr;
    auto node = mesh::RaftNode::start(std::move(options), std::move(loop));
    EXPECT_TRUE(node) << node.error();
    return node ? std::move(*node) : nullptr;
  }

  // A node run with the command state machine, as the suites of replicated commands keep it.
  struct CommandNode {
    std::string name;
    std::unique_ptr<mesh::KyrStateMachine> sm;
    std::unique_ptr<mesh::FsmAdapter> fsm;
    std::unique_ptr<mesh::RaftNode> node;
  };

  // Opens `into.name`'s command state machine on its database and gives it to `options`,
  // applied on a thread beside the node's loop.
  void use_command_machine(CommandNode& into, mesh::RaftNodeOptions& options) {
    auto opened = mesh::KyrStateMachine::open(db_of(into.name), key_of(1));
    ASSERT_TRUE(opened) << opened.error().to_string();
    into.sm = std::move(*opened);
    into.fsm = std::make_unique<mesh::FsmAdapter>(*into.sm);
    options.command_fsm = into.fsm.get();
    options.apply_thread = true;
  }

  std::map<std::string, std::shared_ptr<mesh::CapnpTransport>> transports_;
  std::vector<std::string> names_;  // in the order started
  test::ProxyLinks proxies_;
};

}  // namespace kyr::core::testing
