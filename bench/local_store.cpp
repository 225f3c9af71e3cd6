// The encrypted local store against the same work done straight through the SQLite C
// API and OpenSSL: the same file settings (WAL, synchronous NORMAL, busy timeout), the
// same statements, kept prepared, and the same ChaCha20-Poly1305 with a fresh nonce per
// value, outside the connection's lock. Both sides keep 16 operations in flight: 16
// coroutines on the run time for the store, 16 threads sharing one connection behind a
// mutex for the peer. The ratio shows what the store's frame costs (copies, the hop to
// the blocking pool and back, the wrapper).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/services/sqlite_local_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using services::LocalEntry;
using services::LocalValue;

constexpr int kInFlight = 16;
constexpr int kOpsPerCaller = 64;
constexpr int kGroups = 10;  // key groups of 100: "g3/k042"
constexpr int kPerGroup = 100;
constexpr std::size_t kValueSize = 100;

enum class Op : int { Get, Set, Scan100, PutBatch100 };

std::string key_of(int group, int index) { return fmt::format("g{}/k{:03}", group, index); }

const security::ValueKey& bench_key() {
  static const security::ValueKey key = [] {
    security::ValueKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}

// Worker threads for the store's run time; the blocking pool grows as jobs wait.
std::size_t worker_threads() {
  if (const char* env = std::getenv("KYR_BENCH_WORKERS")) return std::strtoul(env, nullptr, 10);
  return 2;
}

// ---- the store ----

asio::awaitable<void> store_caller(services::LocalStore* store, Op op, int caller) {
  const LocalValue value(kValueSize, 0x5A);
  std::vector<LocalEntry> batch;
  if (op == Op::PutBatch100) {
    for (int i = 0; i < kPerGroup; ++i) batch.emplace_back(key_of(caller % kGroups, i), value);
  }
  for (int i = 0; i < kOpsPerCaller; ++i) {
    const int group = (caller + i) % kGroups;
    const int index = (caller * 37 + i * 11) % kPerGroup;
    bool ok = false;
    switch (op) {
      case Op::Get: {
        auto got = co_await store->get(key_of(group, index));
        ok = got && got->has_value();
        break;
      }
      case Op::Set: {
        auto set = co_await store->set(key_of(group, index), value);
        ok = set.has_value();
        break;
      }
      case Op::Scan100: {
        auto rows = co_await store->scan(fmt::format("g{}/", group));
        ok = rows && rows->size() == kPerGroup;
        break;
      }
      case Op::PutBatch100: {
        auto put = co_await store->put_batch(batch);
        ok = put.has_value();
        break;
      }
    }
    if (!ok) throw std::runtime_error("local store operation failed");
  }
}

void BM_LocalStore_Kyr(benchmark::State& state) {
  const auto op = static_cast<Op>(state.range(0));
  auto dir = TempDir::create("bench-local-");
  Runtime runtime(RuntimeOptions{.worker_threads = worker_threads(), .max_blocking_threads = kInFlight});
  if (!dir || !runtime.start()) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto store = services::SqliteLocalStore::open(dir->path() / "m@1/i.db", bench_key(), &runtime.blocking_pool());
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  for (int g = 0; g < kGroups; ++g) {
    std::vector<LocalEntry> entries;
    for (int i = 0; i < kPerGroup; ++i) entries.emplace_back(key_of(g, i), LocalValue(kValueSize, 0x5A));
    (void)block_on(runtime, (*store)->put_batch(entries));
  }
  for (auto _ : state) {
    std::vector<std::future<void>> callers;
    for (int c = 0; c < kInFlight; ++c) {
      callers.push_back(spawn_future(runtime.executor(), store_caller(store->get(), op, c)));
    }
    for (auto& f : callers) f.get();
  }
  state.SetItemsProcessed(state.iterations() * kInFlight * kOpsPerCaller);
}

// ---- the same through the C interfaces ----

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(12 + plain.size() + 16);
  if (RAND_bytes(out.data(), 12) != 1) throw std::runtime_error("RAND_bytes");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  std::uint8_t final_block[16];
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, bench_key().data(), out.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, final_block, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("seal");
  return out;
}

std::vector<std::uint8_t> open_sealed(std::span<const std::uint8_t> stored) {
  if (stored.size() < 28) throw std::runtime_error("short");
  std::vector<std::uint8_t> out(stored.size() - 28);
  std::array<std::uint8_t, 16> tag;
  std::copy_n(stored.end() - 16, 16, tag.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  std::uint8_t final_block[16];
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, bench_key().data(), stored.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &len, stored.data() + 12, static_cast<int>(out.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, final_block, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("open");
  return out;
}

struct RawStore {
  explicit RawStore(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec("CREATE TABLE IF NOT EXISTS kv (\n    key TEXT PRIMARY KEY NOT NULL,\n    value BLOB NOT NULL\n)");
    get = prepare("SELECT value FROM kv WHERE key = ?1");
    set = prepare("INSERT INTO kv (key, value) VALUES (?1, ?2)\nON CONFLICT(key) DO UPDATE SET value = ?2");
    scan = prepare("SELECT key, value FROM kv WHERE key LIKE ?1 ORDER BY key");
  }
  ~RawStore() {
    for (auto* s : {get, set, scan}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    return s;
  }
  void upsert(const std::string& key, const std::vector<std::uint8_t>& sealed) {
    sqlite3_bind_text(set, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(set, 2, sealed.data(), static_cast<int>(sealed.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(set);
    sqlite3_reset(set);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* set = nullptr;
  sqlite3_stmt* scan = nullptr;
  std::mutex mutex;
};

void raw_caller(RawStore& raw, Op op, int caller) {
  const std::vector<std::uint8_t> value(kValueSize, 0x5A);
  for (int i = 0; i < kOpsPerCaller; ++i) {
    const int group = (caller + i) % kGroups;
    const int index = (caller * 37 + i * 11) % kPerGroup;
    switch (op) {
      case Op::Get: {
        const std::string key = key_of(group, index);
        std::vector<std::uint8_t> stored;
        {
          std::lock_guard lock(raw.mutex);
          sqlite3_bind_text(raw.get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
          if (sqlite3_step(raw.get) == SQLITE_ROW) {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw.get, 0));
            stored.assign(p, p + sqlite3_column_bytes(raw.get, 0));
          }
          sqlite3_reset(raw.get);
        }
        benchmark::DoNotOptimize(open_sealed(stored));
        break;
      }
      case Op::Set: {
        const std::string key = key_of(group, index);
        const auto sealed = seal(value);
        std::lock_guard lock(raw.mutex);
        raw.upsert(key, sealed);
        break;
      }
      case Op::Scan100: {
        const std::string pattern = fmt::format("g{}/%", group);
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows;
        {
          std::lock_guard lock(raw.mutex);
          sqlite3_bind_text(raw.scan, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
          while (sqlite3_step(raw.scan) == SQLITE_ROW) {
            const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(raw.scan, 0));
            const int kn = sqlite3_column_bytes(raw.scan, 0);
            const auto* v = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw.scan, 1));
            const int vn = sqlite3_column_bytes(raw.scan, 1);
            rows.emplace_back(std::string(k, kn), std::vector<std::uint8_t>(v, v + vn));
          }
          sqlite3_reset(raw.scan);
        }
        for (auto& [k, v] : rows) v = open_sealed(v);
        if (rows.size() != kPerGroup) throw std::runtime_error("scan");
        break;
      }
      case Op::PutBatch100: {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sealed;
        for (int k = 0; k < kPerGroup; ++k) sealed.emplace_back(key_of(caller % kGroups, k), seal(value));
        std::lock_guard lock(raw.mutex);
        raw.exec("BEGIN DEFERRED");
        for (const auto& [key, v] : sealed) raw.upsert(key, v);
        raw.exec("COMMIT");
        break;
      }
    }
  }
}

void BM_LocalStore_SqliteC(benchmark::State& state) {
  const auto op = static_cast<Op>(state.range(0));
  auto dir = TempDir::create("bench-local-");
  if (!dir) {
    state.SkipWithError("set-up failed");
    return;
  }
  RawStore raw((dir->path() / "raw.db").string());
  raw.exec("BEGIN");
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < kPerGroup; ++i) raw.upsert(key_of(g, i), seal(std::vector<std::uint8_t>(kValueSize, 0x5A)));
  }
  raw.exec("COMMIT");
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int c = 0; c < kInFlight; ++c) callers.emplace_back(raw_caller, std::ref(raw), op, c);
    for (auto& t : callers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kInFlight * kOpsPerCaller);
}

}  // namespace

// Each operation's two sides one after the other, so drift of the machine touches both.
int main(int argc, char** argv) {
  const std::pair<Op, const char*> ops[] = {
      {Op::Get, "get"}, {Op::Set, "set"}, {Op::Scan100, "scan_100"}, {Op::PutBatch100, "put_batch_100"}};
  for (const auto& [op, name] : ops) {
    const int arg = static_cast<int>(op);
    benchmark::RegisterBenchmark(fmt::format("LocalStore/{}/kyr", name).c_str(), BM_LocalStore_Kyr)
        ->Arg(arg)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("LocalStore/{}/sqlite_c", name).c_str(), BM_LocalStore_SqliteC)
        ->Arg(arg)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
