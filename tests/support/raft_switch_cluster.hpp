#pragma once
// Raft nodes of the consensus engine on the in-process switch, each with its own node
// database and a counting state machine, all driven from the test thread by a manual
// clock: the same seed gives the same run.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mesh/raft/raft_io.hpp"
#include "core/mesh/raft/switch.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {

// Applies 8-byte values by appending them to a list; its snapshot is the list.
struct CountingFsm {
  raft_fsm fsm{};
  std::vector<std::uint64_t> applied;
  int restores = 0;

  CountingFsm() {
    fsm.version = 1;
    fsm.data = this;
    fsm.apply = &CountingFsm::apply;
    fsm.snapshot = &CountingFsm::snapshot;
    fsm.restore = &CountingFsm::restore;
  }
  static CountingFsm& of(raft_fsm* f) { return *static_cast<CountingFsm*>(f->data); }
  static int apply(raft_fsm* f, const raft_buffer* buf, void** result) {
    std::uint64_t value = 0;
    if (buf->len != sizeof value) return RAFT_MALFORMED;
    std::memcpy(&value, buf->base, sizeof value);
    of(f).applied.push_back(value);
    *result = nullptr;
    return 0;
  }
  static int snapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n_bufs) {
    auto& self = of(f);
    *bufs = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    const std::size_t len = self.applied.size() * sizeof(std::uint64_t);
    (*bufs)[0].base = raft_malloc(len == 0 ? 1 : len);
    (*bufs)[0].len = len;
    if (len > 0) std::memcpy((*bufs)[0].base, self.applied.data(), len);
    *n_bufs = 1;
    return 0;
  }
  static int restore(raft_fsm* f, raft_buffer* buf) {
    auto& self = of(f);
    if (buf->len % sizeof(std::uint64_t) != 0) return RAFT_MALFORMED;
    self.applied.resize(buf->len / sizeof(std::uint64_t));
    if (buf->len > 0) std::memcpy(self.applied.data(), buf->base, buf->len);
    ++self.restores;
    raft_free(buf->base);
    return 0;
  }
};

struct RaftClusterSettings {
  unsigned election_timeout_ms = 1000;
  unsigned heartbeat_ms = 100;
  unsigned snapshot_threshold = 1000;
  unsigned snapshot_trailing = 1000;
  std::uint64_t seed = 1;
};

class RaftSwitchCluster : public MeshStorageFixture {
 public:
  struct Node {
    raft_id id = 0;
    std::string address;
    std::filesystem::path db;
    CountingFsm fsm;
    std::unique_ptr<mesh::RaftIo> io;
    std::unique_ptr<raft> r;
    bool created = false;
  };

 protected:
  void make_nodes(unsigned n, RaftClusterSettings settings = {}) {
    settings_ = settings;
    switch_ = std::make_unique<mesh::RaftSwitch>(clock_, settings.seed);
    for (raft_id id = 1; id <= n; ++id) {
      auto& node = nodes_[id];
      node.id = id;
      node.address = "n" + std::to_string(id);
      node.db = dir_.path() / ("node" + std::to_string(id) + ".db");
    }
  }

  raft_configuration all_voters() {
    raft_configuration conf;
    raft_configuration_init(&conf);
    for (auto& [id, node] : nodes_) EXPECT_EQ(raft_configuration_add(&conf, id, node.address.c_str(), RAFT_VOTER), 0);
    return conf;
  }

  // Starts (or restarts) node `id`; a node that never ran bootstraps with every node as voter.
  void start(raft_id id, bool bootstrap = true) {
    auto& node = nodes_.at(id);
    if (!node.created) {
      auto storage = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), node.db, key_of(1)));
      ASSERT_TRUE(storage);
      storage->reset();
    }
    auto log = mesh::LogStorage::open({.path = node.db, .key = key_of(1), .leader_of = {}, .clock = {}},
                                      loop_.get_executor());
    ASSERT_TRUE(log) << log.error();
    // A restart rebuilds the state from the snapshot and the log.
    node.fsm.applied.clear();
    node.fsm.restores = 0;
    node.io = std::make_unique<mesh::RaftIo>(mesh::RaftIoOptions{.storage = std::move(*log),
                                                                 .network = wrap_network_ ? wrap_network_(switch_->port(id))
                                                                                          : switch_->port(id),
                                                                 .loop = loop_.get_executor(),
                                                                 .manual_clock = &clock_,
                                                                 .blocking = nullptr,
                                                                 .seed = settings_.seed * 1000 + id});
    node.r = std::make_unique<raft>();
    ASSERT_EQ(raft_init(node.r.get(), node.io->get(), &node.fsm.fsm, id, node.address.c_str()), 0);
    raft_set_election_timeout(node.r.get(), settings_.election_timeout_ms);
    raft_set_heartbeat_timeout(node.r.get(), settings_.heartbeat_ms);
    raft_set_pre_vote(node.r.get(), true);
    raft_set_snapshot_threshold(node.r.get(), settings_.snapshot_threshold);
    raft_set_snapshot_trailing(node.r.get(), settings_.snapshot_trailing);
    raft_set_install_snapshot_timeout(node.r.get(), 30000);
    if (!node.created && bootstrap) {
      auto conf = all_voters();
      EXPECT_EQ(raft_bootstrap(node.r.get(), &conf), 0);
      raft_configuration_close(&conf);
    }
    node.created = true;
    ASSERT_EQ(raft_start(node.r.get()), 0) << raft_errmsg(node.r.get());
  }

  // Closes node `id` as a crash would leave it: nothing more reaches its database.
  void stop(raft_id id) {
    auto& node = nodes_.at(id);
    if (!node.r) return;
    bool closed = false;
    node.r->data = &closed;
    raft_close(node.r.get(), [](raft* r) { *static_cast<bool*>(r->data) = true; });
    for (int i = 0; i < 1000 && !closed; ++i) settle();
    ASSERT_TRUE(closed);
    node.r.reset();
    node.io.reset();
  }

  // Runs every ready callback, writes included, until nothing is left.
  void settle() {
    for (int round = 0; round < 10000; ++round) {
      for (auto& [id, node] : nodes_) {
        if (node.io) node.io->storage().drain();
      }
      loop_.restart();
      if (loop_.poll() == 0) return;
    }
  }

  void step(std::uint64_t ms = 10) {
    clock_.advance(ms);
    settle();
  }

  // Steps until `done` holds, at most `ms` of clock time.
  bool run_until(const std::function<bool()>& done, std::uint64_t ms = 30000) {
    for (std::uint64_t t = 0; t <= ms; t += 10) {
      if (done()) return true;
      step(10);
    }
    return done();
  }

  // The one node that is leader, 0 when there is none (or more than one).
  raft_id leader() {
    raft_id found = 0;
    for (auto& [id, node] : nodes_) {
      if (node.r && raft_state(node.r.get()) == RAFT_LEADER) {
        if (found != 0) return 0;
        found = id;
      }
    }
    return found;
  }

  // Proposes `value` on node `id`; the status lands in `status` when known.
  int propose(raft_id id, std::uint64_t value, std::shared_ptr<int> status = nullptr) {
    auto* req = new mesh::RaftApplyRequest{};
    struct Hold {
      std::shared_ptr<int> status;
    };
    req->data = new Hold{std::move(status)};
    raft_buffer buf{raft_malloc(sizeof value), sizeof value};
    std::memcpy(buf.base, &value, sizeof value);
    const int rv = raft_apply(nodes_.at(id).r.get(), req, &buf, 1, [](mesh::RaftApplyRequest* done, int s, void*) {
      auto* hold = static_cast<Hold*>(done->data);
      if (hold->status) *hold->status = s;
      delete hold;
      delete done;
    });
    if (rv != 0) {
      raft_free(buf.base);
      delete static_cast<Hold*>(req->data);
      delete req;
    }
    return rv;
  }

  // True when every running node has applied exactly `values`.
  bool all_applied(const std::vector<std::uint64_t>& values) {
    for (auto& [id, node] : nodes_) {
      if (node.r && node.fsm.applied != values) return false;
    }
    return true;
  }

  void TearDown() override {
    for (auto& [id, node] : nodes_) stop(id);
    MeshStorageFixture::TearDown();
  }

  boost::asio::io_context loop_;
  mesh::RaftManualClock clock_;
  std::unique_ptr<mesh::RaftSwitch> switch_;
  std::map<raft_id, Node> nodes_;
  RaftClusterSettings settings_;
  // When set, each node's port on the switch goes through it.
  std::function<std::shared_ptr<mesh::RaftNetwork>(std::shared_ptr<mesh::RaftNetwork>)> wrap_network_;
};

}  // namespace kyr::core::testing
