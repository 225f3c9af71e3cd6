// The in-memory key/value store against the obvious alternative, a std::unordered_map
// under one mutex: get and set of random keys out of 10,000, 64-byte values, on 1, 2
// and 4 threads. Ours is called as modules call it, through the KvStore interface
// (each operation one coroutine); the map is called directly, and also behind the same
// coroutine interface, to tell the structure's cost from the interface's.
//
// Read `items_per_second` (all threads together). Targets: ours within 2x of the map on
// one thread, and rising with threads where the map's single lock does not.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/sharded_map.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace {

namespace asio = boost::asio;
using kyr::core::Result;
using kyr::core::services::KvValue;

constexpr std::size_t kKeys = 10000;
constexpr std::size_t kValueSize = 64;
constexpr int kBatch = 1000;  // operations per coroutine run

const std::vector<std::string>& keys() {
  static const auto all = [] {
    std::vector<std::string> k;
    for (std::size_t i = 0; i < kKeys; ++i) k.push_back(fmt::format("module:key:{:06}", i));
    return k;
  }();
  return all;
}

const KvValue& value() {
  static const KvValue v(kValueSize, 0x5a);
  return v;
}

// Per-thread key order; the same sequence for every contender.
struct KeyStream {
  explicit KeyStream(int thread) : state(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(thread + 1)) {}
  const std::string& next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return keys()[state % kKeys];
  }
  std::uint64_t state;
};

// The peer: one map, one mutex, the same copy-out and hand-over of values.
class MutexMap {
 public:
  std::optional<KvValue> get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view key, KvValue v) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(std::string(key), std::move(v));
    } else {
      it->second = std::move(v);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, KvValue, kyr::core::StringKeyHash, std::equal_to<>> map_;
};

MutexMap& mutex_map() {
  static MutexMap* map = [] {
    auto* m = new MutexMap;
    for (const auto& k : keys()) m->set(k, value());
    return m;
  }();
  return *map;
}

kyr::core::services::KvStore& ours() {
  static auto store = [] {
    auto s = kyr::core::services::InMemoryKvStore::create();
    asio::io_context io;
    auto fill = [](std::shared_ptr<kyr::core::services::InMemoryKvStore> st) -> asio::awaitable<void> {
      for (const auto& k : keys()) co_await st->set(k, value());
    };
    asio::co_spawn(io, fill(s), asio::detached);
    io.run();
    return s;
  }();
  return *store;
}

// The map behind the same coroutine interface as ours (get and set only).
class MutexMapAsync {
 public:
  asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view key) { co_return mutex_map().get(key); }
  asio::awaitable<Result<void>> set(std::string_view key, KvValue v) {
    mutex_map().set(key, std::move(v));
    co_return Result<void>{};
  }
};

template <class Store>
asio::awaitable<void> get_batch(Store* store, KeyStream* keys_in_order) {
  for (int i = 0; i < kBatch; ++i) {
    auto got = co_await store->get(keys_in_order->next());
    benchmark::DoNotOptimize(got);
  }
}

template <class Store>
asio::awaitable<void> set_batch(Store* store, KeyStream* keys_in_order) {
  for (int i = 0; i < kBatch; ++i) {
    auto done = co_await store->set(keys_in_order->next(), value());
    benchmark::DoNotOptimize(done);
  }
}

template <class Store, bool Set>
void run_coroutines(benchmark::State& state, Store* store) {
  KeyStream order(state.thread_index());
  asio::io_context io(1);
  for (auto _ : state) {
    if constexpr (Set) {
      asio::co_spawn(io, set_batch(store, &order), asio::detached);
    } else {
      asio::co_spawn(io, get_batch(store, &order), asio::detached);
    }
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Get_Ours(benchmark::State& state) { run_coroutines<kyr::core::services::KvStore, false>(state, &ours()); }
void BM_Set_Ours(benchmark::State& state) { run_coroutines<kyr::core::services::KvStore, true>(state, &ours()); }

void BM_Get_MutexMapCoroutine(benchmark::State& state) {
  MutexMapAsync store;
  run_coroutines<MutexMapAsync, false>(state, &store);
}
void BM_Set_MutexMapCoroutine(benchmark::State& state) {
  MutexMapAsync store;
  run_coroutines<MutexMapAsync, true>(state, &store);
}

void BM_Get_MutexMap(benchmark::State& state) {
  KeyStream order(state.thread_index());
  auto& map = mutex_map();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(map.get(order.next()));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Set_MutexMap(benchmark::State& state) {
  KeyStream order(state.thread_index());
  auto& map = mutex_map();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) map.set(order.next(), value());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

#define KV_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(2)->Threads(4)->UseRealTime()
KV_BENCH(BM_Get_Ours);
KV_BENCH(BM_Get_MutexMap);
KV_BENCH(BM_Get_MutexMapCoroutine);
KV_BENCH(BM_Set_Ours);
KV_BENCH(BM_Set_MutexMap);
KV_BENCH(BM_Set_MutexMapCoroutine);

}  // namespace

BENCHMARK_MAIN();
