#pragma once
// RaftNodes on the switch with the loop and the clock driven by the test: a node's
// options, settling the loop, waiting on the manual clock and driving an operation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/raft/raft_node.hpp"
#include "support/mesh_storage_fixture.hpp"
#include "support/raft_switch_cluster.hpp"

namespace kyr::core::testing {

// `Member` holds its node in `node`, a pointer to a RaftNode (null while the node is down).
template <class Member>
class RaftNodeSwitchFixture : public MeshStorageFixture {
 protected:
  void TearDown() override {
    for (auto& [id, m] : members_) m.node.reset();
  }

  static std::string address_of(raft_id id) { return "n" + std::to_string(id); }
  std::filesystem::path db_of(raft_id id) const { return dir_.path() / (address_of(id) + ".db"); }

  // The options of node `id` on the switch, its log on its database (made when missing);
  // `voters` bootstraps it, none joins.
  std::optional<mesh::RaftNodeOptions> switch_options(raft_id id, const std::vector<raft_id>& voters) {
    const auto db = db_of(id);
    if (!std::filesystem::exists(db)) {
      auto storage = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db, key_of(1)));
      EXPECT_TRUE(storage);
      if (!storage) return std::nullopt;
    }
    auto log = mesh::LogStorage::open({.path = db, .key = key_of(1), .leader_of = {}, .clock = {}}, loop_.get_executor());
    EXPECT_TRUE(log);
    if (!log) return std::nullopt;
    mesh::RaftNodeOptions options;
    options.id = id;
    options.address = address_of(id);
    options.storage = std::move(*log);
    options.network = switch_.port(id);
    options.external_loop = &loop_;
    options.manual_clock = &clock_;
    for (auto v : voters) options.bootstrap.push_back({.id = v, .address = address_of(v), .role = RAFT_VOTER});
    return options;
  }

  void settle() {
    for (int round = 0; round < 10000; ++round) {
      for (auto& [id, m] : members_) {
        if (m.node) m.node->wait_for_storage();
      }
      loop_.restart();
      if (loop_.poll() == 0) return;
    }
  }
  bool run_until(const std::function<bool()>& done, std::uint64_t ms = 20000) {
    for (std::uint64_t t = 0; t <= ms; t += 10) {
      settle();
      if (done()) return true;
      clock_.advance(10);
    }
    settle();
    return done();
  }
  raft_id leader() {
    for (auto& [id, m] : members_) {
      if (m.node && m.node->metrics().state == RAFT_LEADER) return id;
    }
    return 0;
  }
  // Runs an operation of a node to its end on the loop.
  template <class T>
  std::optional<T> drive(boost::asio::awaitable<T> op, std::uint64_t ms = 20000) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(loop_, std::move(op), [out](std::exception_ptr, T r) { *out = std::move(r); });
    run_until([&] { return out->has_value(); }, ms);
    return *out;
  }

  boost::asio::io_context loop_;
  mesh::RaftManualClock clock_;
  mesh::RaftSwitch switch_{clock_, 3};
  std::map<raft_id, Member> members_;
};

}  // namespace kyr::core::testing
