// The bundle cache and blob store beside their peers, in one run:
//   verify of a 64 MiB bundle (MiB/s) against `b3sum --num-threads 1` on the same file;
//   blob put/get of 4 KiB and 1 MiB (ops/s) against redis-server SET/GET on loopback with
//   appendonly and appendfsync always (each write synced, as the cache syncs each file);
//   the peer service's limiter check (ns/op) on 1 and 4 threads.
// Ratios (ours / peer) are printed after the table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/security/blake3.hpp"
#include "host/blob_store.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "host/bundle_rpc/bundle_rate_limiter.hpp"
#include "support/free_port.hpp"
#include "support/quiet_log.hpp"
#include "support/redis_peer.hpp"
#include "support/ratio_main.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kyr;

constexpr int kOpsPerIteration = 32;

struct World {
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 2}};
  std::optional<core::TempDir> dir;
  std::shared_ptr<host::BundleCache> cache;
  std::string big_checksum;
  fs::path big_file;

  World() {
    (void)runtime.start();
    dir.emplace(std::move(core::TempDir::create("kyr-bench-cache-").value()));
    cache = core::block_on(runtime, host::BundleCache::create(runtime.blocking_pool(), dir->path() / "cache")).value();
    auto data = std::make_shared<std::vector<std::uint8_t>>(64u << 20);
    std::mt19937_64 rng(7);
    for (auto& b : *data) b = static_cast<std::uint8_t>(rng());
    big_checksum = core::security::blake3_hex(*data);
    big_file = core::block_on(runtime, cache->store(big_checksum, std::move(data))).value();
  }
  ~World() {
    cache.reset();
    runtime.stop();
    runtime.join();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_CacheVerify64MiB(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto ok = core::block_on(w.runtime, w.cache->verify(w.big_checksum));
    if (!ok || !*ok) state.SkipWithError("verify failed");
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{64} << 20));
}
BENCHMARK(BM_CacheVerify64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_B3sumOneThread64MiB(benchmark::State& state) {
  const auto file = world().big_file.string();
  for (auto _ : state) {
    pid_t pid = 0;
    const char* argv[] = {"b3sum", "--num-threads", "1", file.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "b3sum", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("b3sum is not installed");
      break;
    }
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{64} << 20));
}
BENCHMARK(BM_B3sumOneThread64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> values(std::size_t size, int count, int seed) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> v(size);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    out.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(v)));
  }
  return out;
}

boost::asio::awaitable<bool> put_batch(std::shared_ptr<core::services::BlobStore> store,
                                       std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> batch) {
  bool ok = true;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ok = (co_await store->put("k" + std::to_string(i), batch[i])).has_value() && ok;
  }
  co_return ok;
}

boost::asio::awaitable<bool> get_batch(std::shared_ptr<core::services::BlobStore> store, int count) {
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    auto got = co_await store->get("k" + std::to_string(i));
    ok = got.has_value() && got->has_value() && ok;
  }
  co_return ok;
}

boost::asio::awaitable<bool> empty_hops(core::BlockingPool* pool, int count) {
  for (int i = 0; i < count; ++i) (void)co_await core::run_blocking(*pool, [] { return 0; });
  co_return true;
}

// What bounds a small get: one trip to the blocking pool and back, doing nothing there.
void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) (void)core::block_on(w.runtime, empty_hops(&w.runtime.blocking_pool(), kOpsPerIteration));
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_BlockingPoolRoundTrip)->UseRealTime();

// Each put stores new bytes: a new file, synced, as each redis SET is synced.
void BM_BlobPut(benchmark::State& state) {
  auto& w = world();
  const auto size = static_cast<std::size_t>(state.range(0));
  auto store = host::BlobStoreFactory(w.cache, nullptr)(core::ModuleId{"bench", "1", "put"});
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = values(size, kOpsPerIteration, ++round);
    state.ResumeTiming();
    if (!core::block_on(w.runtime, put_batch(store, std::move(batch)))) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_BlobPut)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void BM_BlobGet(benchmark::State& state) {
  auto& w = world();
  const auto size = static_cast<std::size_t>(state.range(0));
  auto store = host::BlobStoreFactory(w.cache, nullptr)(core::ModuleId{"bench", "1", "get"});
  (void)core::block_on(w.runtime, put_batch(store, values(size, kOpsPerIteration, 1000)));
  for (auto _ : state) {
    if (!core::block_on(w.runtime, get_batch(store, kOpsPerIteration))) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_BlobGet)->Arg(4096)->Arg(1 << 20)->UseRealTime();

using Redis = kyr::bench::RedisPeer;

Redis& redis() {
  static Redis r;
  return r;
}

void BM_RedisSet(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = values(size, kOpsPerIteration, ++round);
    state.ResumeTiming();
    for (int i = 0; i < kOpsPerIteration; ++i) {
      if (!redis().set("k" + std::to_string(i), *batch[static_cast<std::size_t>(i)])) state.SkipWithError("SET failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_RedisSet)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void BM_RedisGet(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto batch = values(size, kOpsPerIteration, 1000);
  for (int i = 0; i < kOpsPerIteration; ++i) redis().set("g" + std::to_string(i), *batch[static_cast<std::size_t>(i)]);
  for (auto _ : state) {
    for (int i = 0; i < kOpsPerIteration; ++i) {
      if (redis().get("g" + std::to_string(i)) != size) state.SkipWithError("GET failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_RedisGet)->Arg(4096)->Arg(1 << 20)->UseRealTime();

host::BundleRateLimiter& shared_limiter() {
  static host::BundleRateLimiter limiter;
  return limiter;
}

// Checksum-like keys, spread so that most checks find their key admitted.
void BM_LimiterCheck(benchmark::State& state) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < 4096; ++i) k.push_back(core::security::blake3_hex(std::to_string(i)));
    return k;
  }();
  auto& limiter = shared_limiter();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 1024;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.check(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_LimiterCheck)->Threads(1)->Threads(4)->UseRealTime();

// Keeps each run's rate by name, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const auto name = r.benchmark_name();
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) rates_[name] = it->second;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rates_[name] = it->second;
    }
  }
  void print_ratios() const {
    auto ratio = [&](const std::string& ours, const std::string& peer) {
      auto a = rates_.find(ours);
      auto b = rates_.find(peer);
      if (a == rates_.end() || b == rates_.end() || b->second == 0) return;
      std::printf("%-40s / %-40s = %.2fx\n", ours.c_str(), peer.c_str(), a->second / b->second);
    };
    ratio("BM_CacheVerify64MiB/min_time:2.000/real_time", "BM_B3sumOneThread64MiB/min_time:2.000/real_time");
    for (const char* size : {"4096", "1048576"}) {
      ratio(std::string("BM_BlobPut/") + size + "/real_time", std::string("BM_RedisSet/") + size + "/real_time");
      ratio(std::string("BM_BlobGet/") + size + "/real_time", std::string("BM_RedisGet/") + size + "/real_time");
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return kyr::bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
