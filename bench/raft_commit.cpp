// Commit latency of a single Raft node (propose -> durable append -> applied), beside
// the floor for the same durability: one SQLite INSERT per transaction in WAL with
// synchronous FULL. Argument: proposals in flight at once (their appends share commits).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/sqlite/sqlite.hpp"

namespace {

using namespace kyr::core;

// A network with no peers: a single node needs none.
class NoPeers final : public mesh::RaftNetwork {
 public:
  void start(raft_id, std::string, Receive) override {}
  void send(const raft_message&) override {}
  void stop() override {}
};

// Applying does no work, so the timing is that of the log and the way through the node. Null
// leaves no stale pointer in `result`; 0 means success.
int apply_nothing(raft_fsm*, const raft_buffer*, void** result) {
  *result = nullptr;
  return 0;
}
// Gives an empty state as one buffer of length 0. The array and its base come from raft_malloc
// because the library takes them over and frees them with its own allocator.
int snapshot_nothing(raft_fsm*, raft_buffer* bufs[], unsigned* n) {
  *bufs = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
  (*bufs)[0] = {raft_malloc(1), 0};
  *n = 1;
  return 0;
}
// A restore that succeeds owns the buffer, so its base is released here, with the counterpart of
// raft_malloc.
int restore_nothing(raft_fsm*, raft_buffer* buf) {
  raft_free(buf->base);
  return 0;
}

struct SingleNode {
  SingleNode() {
    (void)runtime.start();
    const auto db = dir.path() / "mesh.db";
    (void)block_on(runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), db, security::ValueKey{}));
    // The log storage takes this loop's executor before the loop moves into the node. Moving the
    // unique_ptr leaves the io_context at its address, so the executor stays valid.
    auto loop = std::make_unique<boost::asio::io_context>(1);
    auto log = mesh::LogStorage::open({.path = db, .key = {}, .leader_of = {}, .clock = {}}, loop->get_executor());
    fsm.version = 1;
    fsm.apply = &apply_nothing;
    fsm.snapshot = &snapshot_nothing;
    fsm.restore = &restore_nothing;
    mesh::RaftNodeOptions options;
    options.id = 1;
    options.address = "n1";
    options.storage = std::move(*log);
    options.network = std::make_shared<NoPeers>();
    options.fsm = &fsm;
    options.election_timeout_ms = 100;
    options.heartbeat_ms = 20;
    // The sole voter is its own majority: it elects itself after the election timeout and commits
    // on its own append. Proposals need a leader, hence the wait below.
    options.bootstrap = {{.id = 1, .address = "n1", .role = RAFT_VOTER}};
    node = std::move(*mesh::RaftNode::start(std::move(options), std::move(loop)));
    while (node->metrics().state != RAFT_LEADER) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Destroys the node while the fsm it was given a pointer to, the database directory and the
  // runtime still exist.
  ~SingleNode() { node.reset(); }

  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  TempDir dir = *TempDir::create("raft-bench-");
  raft_fsm fsm{};
  std::unique_ptr<mesh::RaftNode> node;
};

void BM_RaftSingleNodeCommit(benchmark::State& state) {
  SingleNode single;
  const auto in_flight = static_cast<int>(state.range(0));
  std::vector<std::uint8_t> command(64, 7);
  for (auto _ : state) {
    // co_spawn with use_future returns at once, so all `in_flight` proposals are started before
    // the first wait. Every future is waited for, so none carries over into the next iteration.
    std::vector<std::future<mesh::RaftNodeResult<void>>> done;
    for (int i = 0; i < in_flight; ++i) {
      done.push_back(boost::asio::co_spawn(single.runtime.executor(), single.node->propose(command),
                                           boost::asio::use_future));
    }
    for (auto& f : done) {
      if (!f.get()) state.SkipWithError("a proposal failed");
    }
  }
  // Counts proposals: with 16 in flight, 10 iterations are 160 items, while the time printed is
  // for a whole batch.
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_RaftSingleNodeCommit)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: one durable INSERT per transaction, `in_flight` of them per iteration.
void BM_SqliteInsertWithFsync(benchmark::State& state) {
  auto dir = *TempDir::create("raft-bench-floor-");
  sqlite::OpenOptions options;
  auto db = sqlite::Database::open(dir.path() / "floor.db", options);
  (void)db->execute_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                           "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB);");
  std::vector<std::uint8_t> value(64 + 28, 7);  // the sealed size of a 64-byte command
  // Kept across iterations, so each insert gets a fresh primary key, from 1 up.
  std::int64_t key = 0;
  const auto in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < in_flight; ++i) {
      // No BEGIN surrounds the insert, so each run() commits alone: 16 per iteration are 16
      // commits in a row, where the node's appends may share one.
      auto stmt = db->prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
      (void)stmt->bind_int64(1, ++key);
      (void)stmt->bind_blob(2, value);
      if (!stmt->run()) state.SkipWithError("insert failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_SqliteInsertWithFsync)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
