// The engine's one-way messages over request/reply exchanges of a transport: replies
// paired with the engine's results, late and doubled answers, full queues, and three
// nodes agreeing through it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/mesh/raft/raft_network_transport.hpp"
#include "core/mesh/transport/deadline.hpp"
#include "support/mesh_transport_stub.hpp"
#include "support/raft_switch_cluster.hpp"

namespace kyr::core::testing {
namespace {

using mesh::TransportRaftNetwork;

// Transports wired to each other in memory: a request runs the target's handler.
class WiredTransport : public kyr::test::MeshTransportStub {
 public:
  WiredTransport(std::map<std::string, WiredTransport*>& wires, std::string id) : wires_(wires), id_(std::move(id)) {
    wires_[id_] = this;
  }
  ~WiredTransport() override { wires_.erase(id_); }

  boost::asio::awaitable<Result<mesh::AppendEntriesResponse>> send_append_entries(
      std::string target, mesh::AppendEntriesRequest request, std::chrono::milliseconds timeout) override {
    auto* peer = reachable(target);
    auto handler = peer != nullptr ? peer->append_entries_handler() : nullptr;
    if (!handler) co_return std::unexpected(TransportError::peer_not_found(std::move(target)));
    auto reply = co_await mesh::within((*handler)(std::move(request)), timeout);
    if (!reply) co_return std::unexpected(TransportError::timeout());
    co_return *reply;
  }
  boost::asio::awaitable<Result<mesh::VoteResponse>> send_vote(std::string target, mesh::VoteRequest request,
                                                               std::chrono::milliseconds timeout) override {
    auto* peer = reachable(target);
    auto handler = peer != nullptr ? peer->request_vote_handler() : nullptr;
    if (!handler) co_return std::unexpected(TransportError::peer_not_found(std::move(target)));
    auto reply = co_await mesh::within((*handler)(std::move(request)), timeout);
    if (!reply) co_return std::unexpected(TransportError::timeout());
    co_return *reply;
  }
  boost::asio::awaitable<Result<mesh::InstallSnapshotResponse>> send_install_snapshot(
      std::string target, mesh::InstallSnapshotRequest request, std::chrono::milliseconds timeout) override {
    auto* peer = reachable(target);
    auto handler = peer != nullptr ? peer->install_snapshot_handler() : nullptr;
    if (!handler) co_return std::unexpected(TransportError::peer_not_found(std::move(target)));
    auto reply = co_await mesh::within((*handler)(std::move(request)), timeout);
    if (!reply) co_return std::unexpected(TransportError::timeout());
    co_return *reply;
  }
  std::set<std::string> cut;

 private:
  WiredTransport* reachable(const std::string& target) {
    auto it = wires_.find(target);
    if (it == wires_.end() || cut.contains(target) || it->second->cut.contains(id_)) return nullptr;
    return it->second;
  }
  std::map<std::string, WiredTransport*>& wires_;
  std::string id_;
};

// One network on a wired transport, with what its engine would have received.
struct WiredEnd {
  WiredEnd(std::map<std::string, WiredTransport*>& wires, boost::asio::io_context& io, std::string address,
           std::chrono::milliseconds election_timeout, std::size_t queue_limit = 256)
      : transport(std::make_shared<WiredTransport>(wires, address)), id(mesh::raft_node_id_of(address)), name(address) {
    network = TransportRaftNetwork::create({.transport = transport,
                                            .loop = io.get_executor(),
                                            .io = io.get_executor(),
                                            .election_timeout = election_timeout,
                                            .chunk_timeout = election_timeout,
                                            .queue_limit = queue_limit,
                                            .chunk_bytes = 4});
    network->start(id, name, [this](std::unique_ptr<mesh::ReceivedRaftMessage> m) { received.push_back(std::move(m)); });
  }
  ~WiredEnd() { network->stop(); }

  void send_append(const WiredEnd& to, raft_term term) {
    raft_message m{};
    m.type = RAFT_IO_APPEND_ENTRIES;
    m.server_id = to.id;
    m.server_address = to.name.c_str();
    m.append_entries.term = term;
    network->send(m);
  }
  // Entries prev + 1 .. prev + n of term `term`, after an entry of `prev_term`.
  void send_entries(const WiredEnd& to, raft_term term, raft_index prev, raft_term prev_term, unsigned n,
                    raft_index commit = 0) {
    std::vector<raft_entry> entries(n, raft_entry{.term = term, .type = RAFT_COMMAND, .buf = {nullptr, 0}, .batch = nullptr});
    raft_message m{};
    m.type = RAFT_IO_APPEND_ENTRIES;
    m.server_id = to.id;
    m.server_address = to.name.c_str();
    m.append_entries = {.term = term, .prev_log_index = prev, .prev_log_term = prev_term, .leader_commit = commit,
                        .entries = entries.data(), .n_entries = n};
    network->send(m);
  }
  void answer_append(const WiredEnd& to, raft_term term, raft_index last, raft_index rejected = 0) {
    raft_message m{};
    m.type = RAFT_IO_APPEND_ENTRIES_RESULT;
    m.server_id = to.id;
    m.server_address = to.name.c_str();
    m.append_entries_result = {.term = term, .rejected = rejected, .last_log_index = last};
    network->send(m);
  }

  std::shared_ptr<WiredTransport> transport;
  raft_id id;
  std::string name;
  std::shared_ptr<TransportRaftNetwork> network;
  std::vector<std::unique_ptr<mesh::ReceivedRaftMessage>> received;
};

class RaftTransportNetworkTest : public ::testing::Test {
 protected:
  void run_for(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  // Runs the loop until `done` holds (or a generous cap passes): a loaded machine may
  // take far longer than a fixed window to get through the same handlers.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds cap = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + cap;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  std::map<std::string, WiredTransport*> wires_;
  boost::asio::io_context io_;
};

TEST_F(RaftTransportNetworkTest, RepliesArePairedWithTheEnginesNextResult) {
  WiredEnd a(wires_, io_, "node-a", std::chrono::milliseconds(2000));
  WiredEnd b(wires_, io_, "node-b", std::chrono::milliseconds(2000));
  a.send_entries(b, 3, 16, 3, 2);
  ASSERT_TRUE(run_until([&] { return b.received.size() == 1; }));
  EXPECT_EQ(b.received[0]->get()->server_id, a.id);
  EXPECT_STREQ(b.received[0]->get()->server_address, "node-a");
  // The answer goes back on the exchange, doubled: only the first reaches node a.
  b.answer_append(a, 3, 17);
  b.answer_append(a, 3, 18);
  ASSERT_TRUE(run_until([&] { return !a.received.empty(); }));
  run_for(std::chrono::milliseconds(20));  // room for a wrongly delivered second answer
  ASSERT_EQ(a.received.size(), 1u);
  const auto* result = a.received[0]->get();
  EXPECT_EQ(result->type, RAFT_IO_APPEND_ENTRIES_RESULT);
  EXPECT_EQ(result->server_id, b.id);
  EXPECT_EQ(result->append_entries_result.last_log_index, 17u);
}

TEST_F(RaftTransportNetworkTest, LateAnswersAreDroppedAndTheExchangeAnswersTermZero) {
  WiredEnd a(wires_, io_, "node-a", std::chrono::milliseconds(300));
  WiredEnd b(wires_, io_, "node-b", std::chrono::milliseconds(300));
  a.send_append(b, 3);
  ASSERT_TRUE(run_until([&] { return b.received.size() == 1; }));
  run_for(std::chrono::milliseconds(600));  // both ends give the exchange up
  b.answer_append(a, 3, 17);                // after the election timeout
  a.send_entries(b, 4, 19, 4, 1);
  ASSERT_TRUE(run_until([&] { return b.received.size() == 2; }));
  b.answer_append(a, 4, 20);
  ASSERT_TRUE(run_until([&] { return !a.received.empty(); }));
  run_for(std::chrono::milliseconds(20));
  // Node a heard only the answer to its second request.
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0]->get()->append_entries_result.last_log_index, 20u);
}

TEST_F(RaftTransportNetworkTest, AFullPeerQueueDropsItsOldestFrames) {
  WiredEnd a(wires_, io_, "node-a", std::chrono::milliseconds(5000), 8);
  WiredEnd b(wires_, io_, "node-b", std::chrono::milliseconds(5000));
  for (raft_term t = 1; t <= 20; ++t) a.send_append(b, t);
  // Queued before the first exchange starts: the 8 newest stay.
  EXPECT_EQ(a.network->dropped_frames(), 12u);
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(run_until([&] { return b.received.size() == i + 1; })) << i;
    b.answer_append(a, b.received.back()->get()->append_entries.term, 0);
  }
  ASSERT_TRUE(run_until([&] { return a.received.size() == 8; }));
  run_for(std::chrono::milliseconds(20));
  std::vector<raft_term> terms;
  for (const auto& m : b.received) terms.push_back(m->get()->append_entries.term);
  EXPECT_EQ(terms, (std::vector<raft_term>{13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(a.received.size(), 8u);
}

TEST_F(RaftTransportNetworkTest, QueuedAppendsThatContinueEachOtherTravelTogether) {
  WiredEnd a(wires_, io_, "node-a", std::chrono::milliseconds(5000));
  WiredEnd b(wires_, io_, "node-b", std::chrono::milliseconds(5000));
  a.send_entries(b, 2, 0, 0, 2);
  a.send_entries(b, 2, 2, 2, 3, 4);  // continues: joins
  a.send_entries(b, 2, 9, 2, 1);     // a gap: stays apart
  a.send_entries(b, 3, 10, 2, 1);    // another term: stays apart
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(run_until([&] { return b.received.size() == i + 1; })) << i;
    b.answer_append(a, 3, 0);
  }
  ASSERT_TRUE(run_until([&] { return a.received.size() == 3; }));
  run_for(std::chrono::milliseconds(20));
  const auto& joined = b.received[0]->get()->append_entries;
  EXPECT_EQ(joined.n_entries, 5u);
  EXPECT_EQ(joined.leader_commit, 4u);
  EXPECT_EQ(b.received[1]->get()->append_entries.prev_log_index, 9u);
  EXPECT_EQ(b.received[2]->get()->append_entries.term, 3u);
  EXPECT_EQ(b.received.size(), 3u);
}

TEST_F(RaftTransportNetworkTest, SnapshotChunksAreAcknowledgedByTheIoAndAnsweredByTheEngine) {
  WiredEnd a(wires_, io_, "node-a", std::chrono::milliseconds(2000));
  WiredEnd b(wires_, io_, "node-b", std::chrono::milliseconds(2000));
  std::string data = "0123456789";  // three chunks of 4 bytes at most
  raft_message m{};
  m.type = RAFT_IO_INSTALL_SNAPSHOT;
  m.server_id = b.id;
  m.server_address = b.name.c_str();
  m.install_snapshot.term = 2;
  m.install_snapshot.last_index = 9;
  m.install_snapshot.last_term = 2;
  m.install_snapshot.data = {data.data(), data.size()};
  a.network->send(m);
  ASSERT_TRUE(run_until([&] { return b.received.size() == 1; }));
  const auto& s = b.received[0]->get()->install_snapshot;
  EXPECT_EQ(std::string(static_cast<char*>(s.data.base), s.data.len), data);
  EXPECT_TRUE(a.received.empty());
  // An answer naming a longer stored log counts no further than the snapshot.
  b.answer_append(a, 2, 12);
  ASSERT_TRUE(run_until([&] { return !a.received.empty(); }));
  run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0]->get()->append_entries_result.last_log_index, 9u);
}

// The engine measures an append against the end of its whole stored log: it answers one
// whose entries it already holds (a heartbeat among them) with that end, and takes the
// leader's commit index up to it. A follower that still holds entries of an older term
// past the request's would so report, and commit, indexes this leader never sent: the
// leader would commit its own entries there, and the follower apply its old ones. Both
// engines are told no more than the request carried.
TEST_F(RaftTransportNetworkTest, AnAppendVouchesForNoMoreThanItCarried) {
  WiredEnd a(wires_, io_, "node-a", std::chrono::milliseconds(2000));
  WiredEnd b(wires_, io_, "node-b", std::chrono::milliseconds(2000));
  struct Case {
    const char* what;
    raft_index prev;
    unsigned entries;
    raft_index commit;
    raft_index follower_commit;  // what the follower's engine is given
    raft_index answered;
    raft_index rejected;
    raft_index engine_hears;  // what the leader's engine is given
  };
  const Case cases[] = {
      {"a heartbeat, answered with a longer stored log", 17, 0, 25, 17, 18, 0, 17},
      {"entries, answered with a longer stored log", 17, 2, 25, 19, 25, 0, 19},
      {"entries not all stored yet", 17, 2, 18, 18, 18, 0, 18},
      {"a rejection keeps the follower's last index", 17, 2, 12, 12, 25, 17, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto asked = b.received.size();
    const auto heard = a.received.size();
    a.send_entries(b, 4, c.prev, 2, c.entries, c.commit);
    ASSERT_TRUE(run_until([&] { return b.received.size() == asked + 1; }));
    EXPECT_EQ(b.received.back()->get()->append_entries.leader_commit, c.follower_commit);
    b.answer_append(a, 4, c.answered, c.rejected);
    ASSERT_TRUE(run_until([&] { return a.received.size() == heard + 1; }));
    const auto& result = a.received.back()->get()->append_entries_result;
    EXPECT_EQ(result.last_log_index, c.engine_hears);
    EXPECT_EQ(result.rejected, c.rejected);
  }
}

// Three engines on real time, each with its database, over the wired transports.
class RaftOverTransportTest : public RaftSwitchCluster {};

TEST_F(RaftOverTransportTest, ThreeNodesElectAndReplicate) {
  std::map<std::string, WiredTransport*> wires;
  struct Member {
    std::string name;
    raft_id id;
    std::shared_ptr<WiredTransport> transport;
    CountingFsm fsm;
    std::unique_ptr<mesh::RaftIo> io;
    raft r{};
  };
  std::vector<std::unique_ptr<Member>> members;
  raft_configuration conf;
  raft_configuration_init(&conf);
  for (const char* name : {"alpha", "beta", "gamma"}) {
    auto m = std::make_unique<Member>();
    m->name = name;
    m->id = mesh::raft_node_id_of(name);
    m->transport = std::make_shared<WiredTransport>(wires, name);
    ASSERT_EQ(raft_configuration_add(&conf, m->id, name, RAFT_VOTER), 0);
    members.push_back(std::move(m));
  }
  for (auto& m : members) {
    const auto db = dir_.path() / (m->name + ".db");
    auto storage = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db, key_of(1)));
    ASSERT_TRUE(storage);
    storage->reset();
    auto log = mesh::LogStorage::open({.path = db, .key = key_of(1), .leader_of = {}, .clock = {}}, loop_.get_executor());
    ASSERT_TRUE(log);
    auto network = TransportRaftNetwork::create({.transport = m->transport,
                                                 .loop = loop_.get_executor(),
                                                 .io = loop_.get_executor(),
                                                 .election_timeout = std::chrono::milliseconds(150)});
    m->io = std::make_unique<mesh::RaftIo>(mesh::RaftIoOptions{.storage = std::move(*log), .network = network,
                                                               .loop = loop_.get_executor(), .manual_clock = nullptr,
                                                               .blocking = nullptr, .seed = m->id});
    ASSERT_EQ(raft_init(&m->r, m->io->get(), &m->fsm.fsm, m->id, m->name.c_str()), 0);
    raft_set_election_timeout(&m->r, 150);
    raft_set_heartbeat_timeout(&m->r, 30);
    raft_set_pre_vote(&m->r, true);
    ASSERT_EQ(raft_bootstrap(&m->r, &conf), 0);
    ASSERT_EQ(raft_start(&m->r), 0);
  }
  raft_configuration_close(&conf);
  auto leader = [&]() -> Member* {
    for (auto& m : members) {
      if (raft_state(&m->r) == RAFT_LEADER) return m.get();
    }
    return nullptr;
  };
  auto run_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      loop_.restart();
      loop_.run_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return leader() != nullptr; }));
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 1; v <= 20; ++v) {
    auto* req = new mesh::RaftApplyRequest{};
    raft_buffer buf{raft_malloc(8), 8};
    std::memcpy(buf.base, &v, 8);
    ASSERT_TRUE(run_until([&] { return leader() != nullptr; }));
    if (raft_apply(&leader()->r, req, &buf, 1, [](mesh::RaftApplyRequest* done, int, void*) { delete done; }) != 0) {
      raft_free(buf.base);
      delete req;
      continue;
    }
    values.push_back(v);
  }
  EXPECT_TRUE(run_until([&] {
    for (auto& m : members) {
      if (m->fsm.applied != values) return false;
    }
    return true;
  }));
  for (auto& m : members) {
    bool closed = false;
    m->r.data = &closed;
    raft_close(&m->r, [](raft* r) { *static_cast<bool*>(r->data) = true; });
    ASSERT_TRUE(run_until([&] { return closed; }));
  }
}

}  // namespace
}  // namespace kyr::core::testing
