// Applies through the state machine's libraft adapter (sweep, effect, audit row, applied
// id; one transaction per entry, and in the Alternate benchmarks also in the node's
// batches) beside a plain prepared upsert per
// transaction on one thread with the same PRAGMAs, synchronous NORMAL and
// encryption: the floor for one replicated write. The Alternate benchmarks run both in
// turns within one run and report their ratio. Then snapshot build and install of
// 100,000 rows, in bytes per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/raft/snapshot_builder.hpp"
#include "core/mesh/raft/snapshot_install.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/security/value_encryption.hpp"
#include "core/sqlite/statement_cache.hpp"

namespace {

using namespace kyr::core;
using Bytes = std::vector<std::uint8_t>;

const security::ValueKey kKey{};
constexpr int kKeys = 10'000;
constexpr int kSnapshotRows = 100'000;

// A node's database (schema and tuning as the node opens it) and its state machine.
struct Node {
  explicit Node(const std::string& name, mesh::BatchLimits limits = {}) {
    (void)runtime.start();
    auto opened =
        block_on(runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), dir.path() / name, kKey));
    storage = *opened;
    sm = std::move(*mesh::KyrStateMachine::open(dir.path() / name, kKey));
    sm->set_batch_limits(limits);
    adapter.emplace(*sm);
    adapter->set_index_source([this] { return sm->applied_index() + 1; });
  }
  ~Node() {
    adapter.reset();
    sm.reset();
    storage.reset();
    runtime.stop();
  }
  bool apply(const KyrCommand& command, const mesh::RequestId& request_id = {}) {
    mesh::CommandEnvelope env;
    env.request_id = request_id;
    env.term = 1;
    env.leader_id = 1;
    env.proposed_at_ms = 1'700'000'000'000;
    env.command = command;
    auto bytes = mesh::encode_command_envelope(env);
    struct raft_buffer buf{bytes->data(), bytes->size()};
    void* result = nullptr;
    return adapter->fsm()->apply(adapter->fsm(), &buf, &result) == 0;
  }
  TempDir dir = *TempDir::create("bench-raft-");
  Runtime runtime;
  std::shared_ptr<mesh::SqliteStorage> storage;
  std::unique_ptr<mesh::KyrStateMachine> sm;
  std::optional<mesh::FsmAdapter> adapter;
};

std::string key_of(std::int64_t i) { return fmt::format("k{}", i % kKeys); }

// A distinct request id per `i`, spread over the id space as random ones are.
mesh::RequestId request_id_of(std::int64_t i) {
  mesh::RequestId id{};
  const auto n = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1;
  std::memcpy(id.data(), &n, sizeof n);
  return id;
}

void BM_ApplyKvPut(benchmark::State& state) {
  Node node("mesh.db");
  const Bytes value(100, 7);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!node.apply({KyrCommand::KvPut{"bench", key_of(i++), value, 1}})) state.SkipWithError("apply");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ApplyCas(benchmark::State& state) {
  Node node("mesh.db");
  const Bytes value(100, 7);
  for (int i = 0; i < kKeys; ++i) node.apply({KyrCommand::KvPut{"bench", key_of(i), value, 1}});
  std::int64_t i = 0;
  for (auto _ : state) {
    // Swaps the value for itself: a read, a compare and a write every time.
    if (!node.apply({KyrCommand::KvCompareAndSwap{"bench", key_of(i++), value, value}})) state.SkipWithError("apply");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ApplyKvBatch10(benchmark::State& state) {
  Node node("mesh.db");
  const Bytes value(100, 7);
  std::int64_t i = 0;
  for (auto _ : state) {
    std::vector<KvBatchOp> ops;
    for (int k = 0; k < 10; ++k) ops.push_back(KvBatchOp{KvBatchOp::Put{key_of(i++), value}});
    if (!node.apply({KyrCommand::KvBatch{"bench", std::move(ops), 1}})) state.SkipWithError("apply");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the floor: plain upserts, one transaction per write (or per batch of 10) ----

constexpr std::string_view kPutSql =
    "INSERT INTO kv_store (module_id, key, value, created_at, updated_at, expires_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?4, NULL)\n"
    "                 ON CONFLICT(module_id, key)\n"
    "                 DO UPDATE SET value = ?3, updated_at = ?4, expires_at = NULL";

struct Plain {
  Plain() {
    sqlite::OpenOptions options;
    options.serialized = false;
    options.pragmas = {{"synchronous", "NORMAL"}, {"cache_size", "-128000"}, {"temp_store", "MEMORY"},
                       {"mmap_size", "268435456"}};
    db.emplace(std::move(*sqlite::Database::open(dir.path() / "plain.db", options)));
    (void)db->execute_script(
        "CREATE TABLE kv_store (module_id TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, created_at INTEGER "
        "NOT NULL, updated_at INTEGER NOT NULL, expires_at INTEGER, PRIMARY KEY (module_id, key)) STRICT;"
        "CREATE INDEX idx_kv_store_module_prefix ON kv_store(module_id, key);"
        "CREATE INDEX idx_kv_store_updated ON kv_store(updated_at);");
  }
  bool put(const std::string& key, const Bytes& value) {
    auto sealed = security::encrypt_value(kKey, value);
    auto stmt = cache.prepare(*db, kPutSql);
    return sealed && stmt && (*stmt)->bind_text(1, "bench") && (*stmt)->bind_text(2, key) &&
           (*stmt)->bind_blob(3, *sealed) && (*stmt)->bind_int64(4, 1) && (*stmt)->run();
  }
  TempDir dir = *TempDir::create("bench-plain-");
  std::optional<sqlite::Database> db;
  sqlite::StatementCache cache;
};

void BM_PlainUpsert(benchmark::State& state) {
  Plain p;
  const Bytes value(100, 7);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!p.put(key_of(i++), value)) state.SkipWithError("put");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainUpsertBatch10(benchmark::State& state) {
  Plain p;
  const Bytes value(100, 7);
  std::int64_t i = 0;
  for (auto _ : state) {
    (void)p.db->execute_script("BEGIN IMMEDIATE");
    for (int k = 0; k < 10; ++k) {
      if (!p.put(key_of(i++), value)) state.SkipWithError("put");
    }
    (void)p.db->execute_script("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- apply beside the floor, in alternating rounds of one run ----
// On a shared machine the load moves between two benchmarks run one after the other;
// rounds of each in turn put the same load on both, so their ratio holds still.

constexpr int kRound = 20;

// Argument 0: one commit per entry; 1: the node's batches (a round's entries commit
// together, the commit counted in the round's time).
mesh::BatchLimits limits_of(const benchmark::State& state) {
  return state.range(0) == 0 ? mesh::BatchLimits{} : mesh::RaftNodeOptions{}.apply_batch;
}

template <class ApplyOne, class PlainOne>
void alternate(benchmark::State& state, Node& node, ApplyOne apply_one, PlainOne plain_one) {
  using Clock = std::chrono::steady_clock;
  Clock::duration applying{};
  Clock::duration plain{};
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kRound; ++k) {
      if (!apply_one(n + k)) state.SkipWithError("apply");
    }
    if (!node.sm->flush()) state.SkipWithError("commit");
    const auto t1 = Clock::now();
    for (int k = 0; k < kRound; ++k) {
      if (!plain_one(n + k)) state.SkipWithError("plain");
    }
    const auto t2 = Clock::now();
    applying += t1 - t0;
    plain += t2 - t1;
    n += kRound;
  }
  const double a = std::chrono::duration<double>(applying).count();
  const double p = std::chrono::duration<double>(plain).count();
  state.counters["apply_per_s"] = a > 0 ? static_cast<double>(n) / a : 0;
  state.counters["plain_per_s"] = p > 0 ? static_cast<double>(n) / p : 0;
  state.counters["ratio"] = a > 0 ? p / a : 0;
}

// With `with_ids`, as the cluster's clients write: each entry under a request id of
// its own, which the apply remembers with its reply.
void alternate_kv_put(benchmark::State& state, bool with_ids) {
  Node node("mesh.db", limits_of(state));
  Plain plain;
  const Bytes value(100, 7);
  alternate(
      state, node,
      [&](std::int64_t i) {
        return node.apply({KyrCommand::KvPut{"bench", key_of(i), value, 1}},
                          with_ids ? request_id_of(i) : mesh::RequestId{});
      },
      [&](std::int64_t i) { return plain.put(key_of(i), value); });
}
void BM_AlternateKvPut(benchmark::State& state) { alternate_kv_put(state, false); }
void BM_AlternateKvPutWithId(benchmark::State& state) { alternate_kv_put(state, true); }

void BM_AlternateCas(benchmark::State& state) {
  Node node("mesh.db", limits_of(state));
  Plain plain;
  const Bytes value(100, 7);
  for (int i = 0; i < kKeys; ++i) {
    node.apply({KyrCommand::KvPut{"bench", key_of(i), value, 1}});
    plain.put(key_of(i), value);
  }
  alternate(
      state, node,
      [&](std::int64_t i) {
        return node.apply({KyrCommand::KvCompareAndSwap{"bench", key_of(i), value, value}});
      },
      [&](std::int64_t i) { return plain.put(key_of(i), value); });
}

void BM_AlternateKvBatch10(benchmark::State& state) {
  Node node("mesh.db", limits_of(state));
  Plain plain;
  const Bytes value(100, 7);
  alternate(
      state, node,
      [&](std::int64_t i) {
        std::vector<KvBatchOp> ops;
        for (int k = 0; k < 10; ++k) ops.push_back(KvBatchOp{KvBatchOp::Put{key_of(i * 10 + k), value}});
        return node.apply({KyrCommand::KvBatch{"bench", std::move(ops), 1}});
      },
      [&](std::int64_t i) {
        bool ok = static_cast<bool>(plain.db->execute_script("BEGIN IMMEDIATE"));
        for (int k = 0; k < 10; ++k) ok = plain.put(key_of(i * 10 + k), value) && ok;
        return static_cast<bool>(plain.db->execute_script("COMMIT")) && ok;
      });
}

// ---- snapshots of 100,000 rows of 100 bytes ----

void fill_rows(Node& node) {
  const Bytes value(100, 7);
  std::vector<KvBatchOp> ops;
  for (int i = 0; i < kSnapshotRows; ++i) {
    ops.push_back(KvBatchOp{KvBatchOp::Put{fmt::format("row{:06}", i), value}});
    if (ops.size() == 1000) {
      node.apply({KyrCommand::KvBatch{"bench", std::move(ops), 1}});
      ops.clear();
    }
  }
}

// Builds of the node's snapshot, timed; bytes per second of snapshot.
void time_builds(benchmark::State& state, Node& node) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto builder = mesh::SnapshotBuilder::begin(node.sm->path(), kKey);
    auto data = (*builder)->build(0);
    if (!data) state.SkipWithError("build");
    bytes = data->size();
    (*builder)->finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["rows"] = kSnapshotRows;
}

void BM_SnapshotBuild(benchmark::State& state) {
  Node node("mesh.db");
  fill_rows(node);
  time_builds(state, node);
}

// A node's snapshot at steady state under client writes: 1,000 keys, and the request
// ids of the last 100,000 entries with their replies.
void BM_SnapshotBuildRemembered(benchmark::State& state) {
  Node node("mesh.db");
  const Bytes value(64, 7);
  for (int i = 0; i < kSnapshotRows; ++i) {
    if (!node.apply({KyrCommand::KvPut{"bench", fmt::format("k{}", i % 1000), value, 1}}, request_id_of(i))) {
      state.SkipWithError("apply");
      return;
    }
  }
  (void)node.adapter->settle();
  time_builds(state, node);
}

void BM_SnapshotInstall(benchmark::State& state) {
  Bytes data;
  {
    Node source("source.db");
    fill_rows(source);
    auto builder = mesh::SnapshotBuilder::begin(source.sm->path(), kKey);
    data = std::move(*(*builder)->build(0));
    (*builder)->finish();
  }
  Node target("target.db");
  std::uint64_t index = 1000;
  for (auto _ : state) {
    // Each round a newer snapshot, so none is skipped as already applied.
    ++index;
    std::memcpy(data.data() + 8, &index, sizeof index);
    auto installed = mesh::install_snapshot(*target.sm, data, 0);
    if (!installed || *installed != mesh::InstallOutcome::Installed) state.SkipWithError("install");
    (void)target.sm->drain_events();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_ApplyKvPut)->UseRealTime();
BENCHMARK(BM_ApplyCas)->UseRealTime();
BENCHMARK(BM_ApplyKvBatch10)->UseRealTime();
BENCHMARK(BM_PlainUpsert)->UseRealTime();
BENCHMARK(BM_PlainUpsertBatch10)->UseRealTime();
BENCHMARK(BM_AlternateKvPut)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_AlternateKvPutWithId)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_AlternateCas)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_AlternateKvBatch10)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotBuildRemembered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
