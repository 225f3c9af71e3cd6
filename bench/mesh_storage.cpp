// The mesh database's key/value and log rows through SqliteStorage (blocking-pool
// strand, caller-owned transactions, encryption outside the lock), beside a plain loop
// of prepared statements on one thread with the same schema, SQL, PRAGMAs and
// encryption: the floor for the same work. Each benchmark has an argument for
// synchronous: 2 FULL (the node's setting), 1 NORMAL. Logging is filtered as in
// production, so debug lines cost their level check only.
//
// Besides the pairs (Storage* against Plain*): StorageHop is a job that does nothing,
// the hand-off to the pool and back that bounds one caller's calls; the *Concurrent rows
// spread a round over kCallers tasks, whose jobs the strand runs in batches; the
// SideBySide rows time ours and the loop in the same iterations.
//
// The machine is shared and noisy: run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true and compare medians.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/storage/mesh_schema.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/security/value_encryption.hpp"
#include "core/sqlite/statement_cache.hpp"
#include "core/types/log_entry_codec.hpp"
#include "support/quiet_log.hpp"

namespace {

using namespace kyr::core;
using Bytes = std::vector<std::uint8_t>;

// With 16 callers striding through 256 operations, the shares come out equal at 16 each, and a
// concurrent round does the same number of operations as a serial one.
constexpr int kOpsPerRound = 256;
// Both prefix-list sides compare the size of their result with this, so the fill loops and the
// checks have to use the same constant.
constexpr int kListRows = 100;
constexpr int kLogBatch = 64;
// Callers at once in the concurrent rows; each does its share of a round.
constexpr int kCallers = 16;

// Both sides encrypt under this one key, so the cost of encryption is the same in each half of a
// pair.
const security::ValueKey kKey{};

// synchronous is left out because it comes from the benchmark argument through sync_pragma. A
// negative cache_size counts KiB rather than pages, while mmap_size and journal_size_limit are
// bytes: 256 MiB and 64 MiB.
constexpr std::string_view kTuning =
    "PRAGMA journal_mode = WAL; PRAGMA cache_size = -128000; PRAGMA busy_timeout = 10000; PRAGMA temp_store = MEMORY;"
    "PRAGMA wal_autocheckpoint = 1000; PRAGMA mmap_size = 268435456; PRAGMA journal_size_limit = 67108864;";
// The numbered parameters repeat, so four binds fill the whole statement. A conflict updates the
// row in place and leaves created_at as first written, which is the path taken once the put keys
// wrap around.
constexpr std::string_view kPutSql =
    "INSERT INTO kv_store (module_id, key, value, created_at, updated_at, expires_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?4, NULL)\n"
    "                 ON CONFLICT(module_id, key)\n"
    "                 DO UPDATE SET value = ?3, updated_at = ?4, expires_at = NULL";
// Rows written with kPutSql have a NULL expires_at, so the time bound as the third parameter never
// filters them out, though the comparison stays part of the statement.
constexpr std::string_view kGetSql =
    "SELECT value FROM kv_store\n"
    "                     WHERE module_id = ? AND key = ?\n"
    "                     AND (expires_at IS NULL OR expires_at > ?)";
// The prefix search is a half-open key range, from the prefix itself up to the prefix with its
// last character raised by one: 'p5' up to but not including 'p6'.
constexpr std::string_view kListSql =
    "SELECT key FROM kv_store\n"
    "                 WHERE module_id = ? AND key >= ? AND key < ?\n"
    "                 AND (expires_at IS NULL OR expires_at > ?)";

// Only 2 selects FULL; any other argument runs as NORMAL.
std::string sync_pragma(std::int64_t mode) { return fmt::format("PRAGMA synchronous = {};", mode == 2 ? "FULL" : "NORMAL"); }

// ---- through SqliteStorage ----

struct StorageBench {
  // The runtime has to be started before the first block_on, since opening the database already
  // runs as a coroutine on it.
  explicit StorageBench(std::int64_t sync) {
    (void)runtime.start();
    auto opened = block_on(runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(),
                                                                         dir.path() / "mesh.db", kKey));
    storage = *opened;
    auto set = block_on(runtime, storage->run<void>("", nullptr, [sync](mesh::MeshConnection& c) -> StorageResult<void> {
      (void)c.db.execute_script(sync_pragma(sync));
      return {};
    }));
    (void)set;
  }
  // The storage is let go while the runtime whose blocking pool it was opened on still runs; only
  // then is the runtime stopped and its threads joined.
  ~StorageBench() {
    storage.reset();
    runtime.stop();
    runtime.join();
  }
  // Members are destroyed in reverse order, so the directory, declared first, outlives both the
  // runtime and the database kept in it.
  TempDir dir = *TempDir::create("bench-mesh-");
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<mesh::SqliteStorage> storage;
};

// Keys run through k0 to k9999 and wrap. Round 0 writes k0 to k255; round 39 starts at 39 * 256 =
// 9984, writes up to k9999 and goes on from k0 to k239. Early rounds therefore insert and later
// ones update, and the table stops growing at 10000 rows.
boost::asio::awaitable<bool> storage_puts(mesh::SqliteStorage& s, int round) {
  const Bytes value(100, 7);
  for (int i = 0; i < kOpsPerRound; ++i) {
    if (!co_await s.kv_put("bench", fmt::format("k{}", (round * kOpsPerRound + i) % 10000), value, 1)) co_return false;
  }
  co_return true;
}

// Needs round 0 of storage_puts to have run, as that writes exactly the keys k0 to k255 read here.
// A missing key fails the round just as an error does, so a miss can't pass for a fast read.
boost::asio::awaitable<bool> storage_gets(mesh::SqliteStorage& s) {
  for (int i = 0; i < kOpsPerRound; ++i) {
    auto got = co_await s.kv_get("bench", fmt::format("k{}", i % kOpsPerRound));
    if (!got || !*got) co_return false;
  }
  co_return true;
}

// Needs fill_prefix_rows first. The prefix p5 matches p5_0 to p5_99 and nothing else, because the
// prefixes stop at p9 and there is no p50. The 16 here is repeated in the item counts of the list
// benchmarks, so change them together.
boost::asio::awaitable<bool> storage_lists(mesh::SqliteStorage& s) {
  for (int i = 0; i < 16; ++i) {
    auto keys = co_await s.kv_list_prefix("bench", "p5");
    if (!keys || keys->size() != static_cast<std::size_t>(kListRows)) co_return false;
  }
  co_return true;
}

// The whole batch in one job and one transaction, as a log append writes it.
boost::asio::awaitable<bool> storage_log_append(mesh::SqliteStorage& s, std::uint64_t& next) {
  const Bytes entry(256, 9);
  std::vector<KvBatchOp> ops;
  ops.reserve(kLogBatch);
  for (int i = 0; i < kLogBatch; ++i) ops.push_back(KvBatchOp{KvBatchOp::Put{mesh::raft_log_key(next++), entry}});
  auto written = co_await s.kv_batch(mesh::kSystemModule, ops, s.now());
  // The count is checked as well as the result, so a batch that wrote fewer than 64 rows is a
  // failure.
  co_return written && *written == static_cast<std::uint64_t>(kLogBatch);
}

// Row by row inside a caller's transaction: one strand hop per row.
boost::asio::awaitable<bool> storage_log_append_rows(mesh::SqliteStorage& s, std::uint64_t& next) {
  const Bytes entry(256, 9);
  auto txn = co_await s.begin_transaction();
  if (!txn) co_return false;
  for (int i = 0; i < kLogBatch; ++i) {
    // Passing the transaction makes the row part of it, so the 64 puts share one commit. Each is
    // awaited before the next is sent, which is the cost this variant shows against the single job
    // of storage_log_append.
    if (!co_await s.put_system_key(mesh::raft_log_key(next++), entry, &*txn)) co_return false;
  }
  co_return static_cast<bool>(co_await s.commit_transaction(*txn));
}

// Ten prefixes of kListRows keys each.
void fill_prefix_rows(StorageBench& b) {
  // The storage is a parameter, not a capture: a coroutine lambda's captures live in the closure
  // object, while its parameters are copied into the coroutine frame and stay valid across
  // suspensions.
  auto fill = [](mesh::SqliteStorage* s) -> boost::asio::awaitable<void> {
    const Bytes value(10, 1);
    for (int p = 0; p < 10; ++p) {
      for (int i = 0; i < kListRows; ++i) (void)co_await s->kv_put("bench", fmt::format("p{}_{}", p, i), value, 1);
    }
  };
  block_on(b.runtime, fill(b.storage.get()));
}

// A job that does nothing: the hand-off to the blocking pool and back that every call
// outside a batch pays, the floor of one call's latency.
boost::asio::awaitable<bool> storage_hops(mesh::SqliteStorage& s) {
  // Each job is awaited before the next is submitted, so this caller never has two in flight and
  // pays the full hand-off 256 times a round.
  for (int i = 0; i < kOpsPerRound; ++i) {
    auto done = co_await s.run<void>("Task join error: {}", nullptr,
                                     [](mesh::MeshConnection&) -> StorageResult<void> { return {}; });
    if (!done) co_return false;
  }
  co_return true;
}

// Caller 3 takes i = 3, 19, 35 up to 243. The 16 strides together cover each index of the round
// once, so the keys are those storage_puts writes for the same round. Arguments are taken by value
// or pointer, since the task runs on after the call that made it returns.
boost::asio::awaitable<bool> storage_puts_share(mesh::SqliteStorage* s, int round, int caller) {
  const Bytes value(100, 7);
  for (int i = caller; i < kOpsPerRound; i += kCallers) {
    if (!co_await s->kv_put("bench", fmt::format("k{}", (round * kOpsPerRound + i) % 10000), value, 1)) co_return false;
  }
  co_return true;
}

// Splits the reads of storage_gets by the same stride, and needs the same k0 to k255 written
// beforehand.
boost::asio::awaitable<bool> storage_gets_share(mesh::SqliteStorage* s, int caller) {
  for (int i = caller; i < kOpsPerRound; i += kCallers) {
    auto got = co_await s->kv_get("bench", fmt::format("k{}", i % kOpsPerRound));
    if (!got || !*got) co_return false;
  }
  co_return true;
}

// kCallers tasks at once, each on its share of the round; true when all succeeded.
template <class Make>
bool run_callers(Runtime& runtime, Make make) {
  // All callers are spawned before the first result is waited for; waiting inside the spawn loop
  // would run them one after another. The wait blocks the benchmark's thread, not a runtime
  // worker, so two workers are enough to carry 16 suspended callers.
  std::vector<std::future<bool>> callers;
  callers.reserve(kCallers);
  for (int c = 0; c < kCallers; ++c) callers.push_back(spawn_future(runtime.executor(), make(c)));
  bool ok = true;
  // f.get() stands on the left so that it runs even after a failure. With ok first, the short
  // circuit would skip the remaining futures and return while their tasks still used the storage.
  for (auto& f : callers) ok = f.get() && ok;
  return ok;
}

void BM_StorageHop(benchmark::State& state) {
  StorageBench b(state.range(0));
  for (auto _ : state) {
    if (!block_on(b.runtime, storage_hops(*b.storage))) state.SkipWithError("job failed");
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerRound);
}

void BM_StoragePutConcurrent(benchmark::State& state) {
  StorageBench b(state.range(0));
  int round = 0;
  for (auto _ : state) {
    mesh::SqliteStorage* s = b.storage.get();
    // round is captured by value, so all callers of one iteration work on the same round; it moves
    // on only after run_callers has collected them all.
    if (!run_callers(b.runtime, [s, round](int c) { return storage_puts_share(s, round, c); })) {
      state.SkipWithError("put failed");
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerRound);
}

void BM_StorageGetConcurrent(benchmark::State& state) {
  StorageBench b(state.range(0));
  // Writes the keys to be read. It stands before the state loop, so it isn't timed.
  block_on(b.runtime, storage_puts(*b.storage, 0));
  for (auto _ : state) {
    mesh::SqliteStorage* s = b.storage.get();
    if (!run_callers(b.runtime, [s](int c) { return storage_gets_share(s, c); })) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerRound);
}

// Each caller lists as often as the single caller does in a round.
boost::asio::awaitable<bool> storage_lists_share(mesh::SqliteStorage* s) {
  co_return co_await storage_lists(*s);
}

void BM_StoragePrefixListConcurrent(benchmark::State& state) {
  StorageBench b(state.range(0));
  fill_prefix_rows(b);
  for (auto _ : state) {
    mesh::SqliteStorage* s = b.storage.get();
    if (!run_callers(b.runtime, [s](int) { return storage_lists_share(s); })) state.SkipWithError("list failed");
  }
  // One item is one whole list of 100 keys. An iteration makes 16 callers * 16 lists = 256 of
  // them, against 16 in the single-caller benchmark, so compare items per second and not time per
  // iteration.
  state.SetItemsProcessed(state.iterations() * kCallers * 16);
}

void BM_StoragePut(benchmark::State& state) {
  StorageBench b(state.range(0));
  int round = 0;
  for (auto _ : state) {
    if (!block_on(b.runtime, storage_puts(*b.storage, round++))) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerRound);
}

void BM_StorageGet(benchmark::State& state) {
  StorageBench b(state.range(0));
  block_on(b.runtime, storage_puts(*b.storage, 0));
  for (auto _ : state) {
    if (!block_on(b.runtime, storage_gets(*b.storage))) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerRound);
}

void BM_StoragePrefixList(benchmark::State& state) {
  StorageBench b(state.range(0));
  fill_prefix_rows(b);
  for (auto _ : state) {
    if (!block_on(b.runtime, storage_lists(*b.storage))) state.SkipWithError("list failed");
  }
  state.SetItemsProcessed(state.iterations() * 16);
}

void BM_StorageLogAppend(benchmark::State& state) {
  StorageBench b(state.range(0));
  // Lives across iterations: the first batch writes indexes 1 to 64, the second 65 to 128, so the
  // log keeps growing during the run.
  std::uint64_t next = 1;
  for (auto _ : state) {
    if (!block_on(b.runtime, storage_log_append(*b.storage, next))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations() * kLogBatch);
}

void BM_StorageLogAppendRows(benchmark::State& state) {
  StorageBench b(state.range(0));
  std::uint64_t next = 1;
  for (auto _ : state) {
    if (!block_on(b.runtime, storage_log_append_rows(*b.storage, next))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations() * kLogBatch);
}

void BM_StorageLogRead(benchmark::State& state) {
  StorageBench b(state.range(0));
  std::uint64_t next = 1;
  // Writes 16 batches of 64, indexes 1 to 1024, with one transaction per batch, before timing
  // starts.
  auto fill = [](mesh::SqliteStorage* s, std::uint64_t* n) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 16; ++i) {
      Entry e;
      e.payload.value = EntryPayload::Blank{};
      auto txn = co_await s->begin_transaction();
      for (int j = 0; j < kLogBatch; ++j) {
        // Set before the key is built, because raft_log_key((*n)++) below advances the counter;
        // the index inside the entry and the one in its key stay equal.
        e.log_id.index = *n;
        auto bytes = encode_log_entry(e);
        (void)co_await s->put_system_key(mesh::raft_log_key((*n)++), *bytes, &*txn);
      }
      (void)co_await s->commit_transaction(*txn);
    }
  };
  block_on(b.runtime, fill(b.storage.get(), &next));
  // The rows one at a time through the storage, as the plain loop reads them.
  auto read = [](mesh::SqliteStorage* s) -> boost::asio::awaitable<bool> {
    // Reads only the first 64 of the 1024 rows, the same ones in each iteration, so lookups run
    // against a table larger than the set being read.
    for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(kLogBatch); ++i) {
      auto row = co_await s->get_system_key(mesh::raft_log_key(i));
      if (!row || !*row) co_return false;
    }
    co_return true;
  };
  for (auto _ : state) {
    if (!block_on(b.runtime, read(b.storage.get()))) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * kLogBatch);
}

// ---- the plain loop ----

struct PlainBench {
  explicit PlainBench(std::int64_t sync) {
    // WAL is turned off here because kTuning switches the journal mode itself after the schema is
    // made. The connection is used by a single thread, so it does without serialized mode.
    sqlite::OpenOptions options;
    options.wal = false;
    options.serialized = false;
    db.emplace(std::move(*sqlite::Database::open(dir.path() / "plain.db", options)));
    // The node's own tables and indexes: every index on kv_store costs each write.
    (void)mesh::init_mesh_schema(*db);
    (void)db->execute_script(kTuning);
    (void)db->execute_script(sync_pragma(sync));
  }
  // The chain stops at the first step that fails, so the statement runs only with its value sealed
  // and all four parameters bound. Without an open transaction each call commits by itself;
  // between BEGIN and COMMIT it joins the batch.
  bool put(std::string_view module, const std::string& key, const Bytes& value) {
    auto sealed = security::encrypt_value(kKey, value);
    auto stmt = cache.prepare(*db, kPutSql);
    return sealed && stmt && (*stmt)->bind_text(1, module) && (*stmt)->bind_text(2, key) &&
           (*stmt)->bind_blob(3, *sealed) && (*stmt)->bind_int64(4, 1) && (*stmt)->run();
  }
  // An empty result stands for a failed prepare or bind, a failed step, a missing row or a failed
  // decryption alike; the benchmarks only need to know that the value didn't come back.
  std::optional<Bytes> get(std::string_view module, const std::string& key) {
    auto stmt = cache.prepare(*db, kGetSql);
    if (!stmt || !(*stmt)->bind_text(1, module) || !(*stmt)->bind_text(2, key) || !(*stmt)->bind_int64(3, 1000)) {
      return std::nullopt;
    }
    auto row = (*stmt)->step();
    if (!row || !*row) return std::nullopt;
    auto clear = security::decrypt_value(kKey, (*stmt)->column_blob(0));
    if (!clear) return std::nullopt;
    return *clear;
  }
  TempDir dir = *TempDir::create("bench-plain-");
  // Optional because the options are filled in the constructor's body before the open. The order
  // of the members matters: the statement cache below is destroyed before the connection its
  // statements belong to, and the directory above goes last.
  std::optional<sqlite::Database> db;
  sqlite::StatementCache cache;
};

void BM_PlainPut(benchmark::State& state) {
  PlainBench b(state.range(0));
  const Bytes value(100, 7);
  int round = 0;
  for (auto _ : state) {
    // No transaction is opened around the round, so it makes 256 commits. That is where
    // synchronous shows: in WAL mode FULL syncs the log at each commit, while NORMAL leaves
    // syncing to checkpoints.
    for (int i = 0; i < kOpsPerRound; ++i) {
      if (!b.put("bench", fmt::format("k{}", (round * kOpsPerRound + i) % 10000), value)) state.SkipWithError("put");
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerRound);
}

void BM_PlainGet(benchmark::State& state) {
  PlainBench b(state.range(0));
  const Bytes value(100, 7);
  for (int i = 0; i < kOpsPerRound; ++i) b.put("bench", fmt::format("k{}", i), value);
  for (auto _ : state) {
    for (int i = 0; i < kOpsPerRound; ++i) {
      if (!b.get("bench", fmt::format("k{}", i))) state.SkipWithError("get");
    }
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerRound);
}

void BM_PlainPrefixList(benchmark::State& state) {
  PlainBench b(state.range(0));
  const Bytes value(10, 1);
  // The same 1000 rows as fill_prefix_rows, p0_0 to p9_99, so both sides search equal tables.
  for (int p = 0; p < 10; ++p) {
    for (int i = 0; i < kListRows; ++i) b.put("bench", fmt::format("p{}_{}", p, i), value);
  }
  for (auto _ : state) {
    for (int r = 0; r < 16; ++r) {
      auto stmt = b.cache.prepare(*b.db, kListSql);
      (void)((*stmt)->bind_text(1, "bench") && (*stmt)->bind_text(2, "p5") && (*stmt)->bind_text(3, "p6") &&
             (*stmt)->bind_int64(4, 1000));
      std::vector<std::string> keys;
      // Ends on an error as well as after the last row. The size check below tells them apart,
      // since a scan cut short yields fewer than 100 keys.
      while (true) {
        auto row = (*stmt)->step();
        if (!row || !*row) break;
        keys.push_back((*stmt)->column_text(0));
      }
      if (keys.size() != kListRows) state.SkipWithError("list");
    }
  }
  state.SetItemsProcessed(state.iterations() * 16);
}

void BM_PlainLogAppend(benchmark::State& state) {
  PlainBench b(state.range(0));
  const Bytes entry(256, 9);
  std::uint64_t next = 1;
  for (auto _ : state) {
    (void)b.db->execute_script("BEGIN IMMEDIATE TRANSACTION");
    // The 64 puts share the one commit below, the counterpart of the single kv_batch in
    // storage_log_append.
    for (int i = 0; i < kLogBatch; ++i) b.put("__system__", mesh::raft_log_key(next++), entry);
    (void)b.db->execute_script("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kLogBatch);
}

// ---- side by side ----
// Rows whose time is mostly fsync, whose latency on a shared disk swings by half within
// a run: each iteration runs one round of ours and one of the loop, in alternating
// order, so both meet the same disk. Counters: ours_per_s, loop_per_s, ratio.

bool plain_puts(PlainBench& b, int round) {
  const Bytes value(100, 7);
  for (int i = 0; i < kOpsPerRound; ++i) {
    if (!b.put("bench", fmt::format("k{}", (round * kOpsPerRound + i) % 10000), value)) return false;
  }
  return true;
}

bool plain_log_append(PlainBench& b, std::uint64_t& next) {
  const Bytes entry(256, 9);
  if (!b.db->execute_script("BEGIN IMMEDIATE TRANSACTION")) return false;
  for (int i = 0; i < kLogBatch; ++i) {
    if (!b.put("__system__", mesh::raft_log_key(next++), entry)) return false;
  }
  return static_cast<bool>(b.db->execute_script("COMMIT"));
}

// Each callable must do one full round of items_per_round and return whether it succeeded. The
// time the library reports for an iteration covers both parts together; only the counters separate
// them.
template <class Ours, class Loop>
void run_side_by_side(benchmark::State& state, std::int64_t items_per_round, Ours ours, Loop loop) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_time{};
  Clock::duration loop_time{};
  bool ours_first = true;
  for (auto _ : state) {
    for (int part = 0; part < 2; ++part) {
      // With ours_first true, part 0 gives true == true and runs ours, part 1 gives false == true
      // and runs the loop. With it false the two swap, so neither side always follows the other's
      // disk traffic.
      const bool run_ours = (part == 0) == ours_first;
      const auto start = Clock::now();
      if (!(run_ours ? ours() : loop())) state.SkipWithError(run_ours ? "ours failed" : "loop failed");
      (run_ours ? ours_time : loop_time) += Clock::now() - start;
    }
    ours_first = !ours_first;
  }
  // Both sides did this many items: 100 iterations of 256 puts make 25600 each, not 25600 between
  // them.
  const double items = static_cast<double>(state.iterations() * items_per_round);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["ours_per_s"] = items / seconds(ours_time);
  state.counters["loop_per_s"] = items / seconds(loop_time);
  // Loop time over our time, so above 1 means ours was faster: a loop time of 2 s against 4 s for
  // ours gives 0.5.
  state.counters["ratio"] = seconds(loop_time) / seconds(ours_time);
}

void BM_SideBySidePut(benchmark::State& state) {
  StorageBench ours(state.range(0));
  PlainBench loop(state.range(0));
  // Each side counts its own rounds. Both advance once per iteration whichever runs first, so they
  // write the same keys, each into a database in its own directory.
  int ours_round = 0;
  int loop_round = 0;
  run_side_by_side(
      state, kOpsPerRound, [&] { return block_on(ours.runtime, storage_puts(*ours.storage, ours_round++)); },
      [&] { return plain_puts(loop, loop_round++); });
}

void BM_SideBySideLogAppend(benchmark::State& state) {
  StorageBench ours(state.range(0));
  PlainBench loop(state.range(0));
  // Separate counters keep both logs at the same length, as each side appends 64 rows per
  // iteration.
  std::uint64_t ours_next = 1;
  std::uint64_t loop_next = 1;
  run_side_by_side(
      state, kLogBatch, [&] { return block_on(ours.runtime, storage_log_append(*ours.storage, ours_next)); },
      [&] { return plain_log_append(loop, loop_next); });
}

void BM_PlainLogRead(benchmark::State& state) {
  PlainBench b(state.range(0));
  Entry e;
  e.payload.value = EntryPayload::Blank{};
  // As many rows as the storage side holds: 16 batches.
  for (std::uint64_t i = 1; i <= 16 * kLogBatch; ++i) {
    e.log_id.index = i;
    b.put("__system__", mesh::raft_log_key(i), *encode_log_entry(e));
  }
  for (auto _ : state) {
    std::size_t n = 0;
    // Reads indexes 1 to 64, as the storage benchmark does. A missing row ends the loop early and
    // an entry that doesn't decode isn't counted; either leaves n below 64 and is reported.
    for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(kLogBatch); ++i) {
      auto stored = b.get("__system__", mesh::raft_log_key(i));
      if (!stored) break;
      if (decode_log_entry(*stored)) ++n;
    }
    if (n != kLogBatch) state.SkipWithError("read");
  }
  state.SetItemsProcessed(state.iterations() * kLogBatch);
}

}  // namespace

// The two Arg calls register two runs, FULL and then NORMAL. Real time is needed because the
// storage's work happens on the runtime's threads, and the CPU time of the benchmark's own thread
// would miss it.
BENCHMARK(BM_StoragePut)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainPut)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_StoragePutConcurrent)->Arg(2)->Arg(1)->UseRealTime();
// Read benchmarks run with FULL only, as their timed loops commit nothing and synchronous acts on
// writes.
BENCHMARK(BM_StorageGet)->Arg(2)->UseRealTime();
BENCHMARK(BM_StorageGetConcurrent)->Arg(2)->UseRealTime();
BENCHMARK(BM_StorageHop)->Arg(2)->UseRealTime();
BENCHMARK(BM_PlainGet)->Arg(2)->UseRealTime();
BENCHMARK(BM_StoragePrefixList)->Arg(2)->UseRealTime();
BENCHMARK(BM_StoragePrefixListConcurrent)->Arg(2)->UseRealTime();
BENCHMARK(BM_PlainPrefixList)->Arg(2)->UseRealTime();
BENCHMARK(BM_StorageLogAppend)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainLogAppend)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_StorageLogAppendRows)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_StorageLogRead)->Arg(2)->UseRealTime();
BENCHMARK(BM_PlainLogRead)->Arg(2)->UseRealTime();
BENCHMARK(BM_SideBySidePut)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_SideBySideLogAppend)->Arg(2)->Arg(1)->UseRealTime();

int main(int argc, char** argv) {
  // Held until main returns, so it spans the set-up and teardown of the benchmarks as well as
  // their timed loops.
  kyr::bench::QuietLog quiet;
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the flags it knows out of argv, so whatever remains is a mistyped
  // or unsupported option, and the program exits with 1 before running anything.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
