// Blob reads of 4 KiB through the blob store, beside redis-server GET on loopback (one
// connection, one request at a time) in the same run. Ours is a module's get, one after
// another, on a started run time of two workers; "lookup" is the same read the long way
// (reference, presence, access record and file read in one blocking-pool trip), the way
// every get went before reads were served from the page cache.
//
// Ours and the peer alternate, KYR_BENCH_ROUNDS rounds (3 by default); the figures are
// medians over the rounds, printed as
//   ROW <path> <metric> ours=<x> peer=<y> ratio=<r>
// with ratio = ours / peer.
//
// Run on the measurement cores: taskset -c 0-1 build/bench/bench/bench_blob_get.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "host/blob_store.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/redis_peer.hpp"
#include "support/rounds.hpp"

namespace {

using kyr::bench::median;
using kyr::bench::rounds;
using kyr::bench::row;


using namespace kyr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 4096;
constexpr int kKeys = 32;
constexpr int kOps = 20000;

struct Figures {
  double ops_per_s = 0;
  double p50_us = 0;
};

std::string key_of(int i) { return "k" + std::to_string(i); }

std::vector<std::uint8_t> value_of(int i) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(i));
  std::vector<std::uint8_t> v(kSize);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Samples each read; false when one fails or comes back the wrong size.
boost::asio::awaitable<bool> timed_gets(std::shared_ptr<core::services::BlobStore> store,
                                        std::vector<std::int64_t>* samples) {
  for (int i = 0; i < kOps; ++i) {
    const auto start = Clock::now();
    auto got = co_await store->get(key_of(i % kKeys));
    samples->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    if (!got || !*got || (**got)->size() != kSize) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> timed_lookups(std::shared_ptr<host::BundleCache> cache, std::vector<std::int64_t>* samples) {
  for (int i = 0; i < kOps; ++i) {
    const auto start = Clock::now();
    auto got = co_await cache->lookup_blob("bench@1", key_of(i % kKeys));
    samples->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    if (!got || got->kind != host::BlobLookup::Kind::Found || got->bytes.size() != kSize) co_return false;
  }
  co_return true;
}

Figures figures_of(std::vector<std::int64_t> samples, Clock::duration total) {
  const double seconds = std::chrono::duration<double>(total).count();
  return {seconds > 0 ? static_cast<double>(samples.size()) / seconds : 0, bench::percentile_us(std::move(samples), 50)};
}

template <class Run>
Figures measure(Run run) {
  std::vector<std::int64_t> samples;
  samples.reserve(kOps);
  const auto start = Clock::now();
  if (!run(&samples)) {
    std::fprintf(stderr, "blob_get: a read failed\n");
    std::exit(1);
  }
  return figures_of(std::move(samples), Clock::now() - start);
}

}  // namespace

int main() {
  bench::QuietLog quiet;
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 2}};
  (void)runtime.start();
  auto dir = core::TempDir::create("kyr-bench-blob-get-").value();
  auto cache = core::block_on(runtime, host::BundleCache::create(runtime.blocking_pool(), dir.path() / "cache")).value();
  auto store = host::BlobStoreFactory(cache, nullptr)(core::ModuleId{"bench", "1", "get"});
  bench::RedisPeer redis;
  for (int i = 0; i < kKeys; ++i) {
    auto value = value_of(i);
    if (!redis.set(key_of(i), value) ||
        !core::block_on(runtime, store->put(key_of(i), std::make_shared<const std::vector<std::uint8_t>>(value)))) {
      std::fprintf(stderr, "blob_get: cannot store the values\n");
      return 1;
    }
  }

  std::vector<double> ours_ops, ours_p50, lookup_ops, lookup_p50, peer_ops, peer_p50;
  for (int round = 0, n = rounds(); round < n; ++round) {
    const auto ours = measure([&](std::vector<std::int64_t>* s) { return core::block_on(runtime, timed_gets(store, s)); });
    const auto lookup =
        measure([&](std::vector<std::int64_t>* s) { return core::block_on(runtime, timed_lookups(cache, s)); });
    const auto peer = measure([&](std::vector<std::int64_t>* s) {
      for (int i = 0; i < kOps; ++i) {
        const auto start = Clock::now();
        const auto size = redis.get(key_of(i % kKeys));
        s->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        if (size != kSize) return false;
      }
      return true;
    });
    ours_ops.push_back(ours.ops_per_s);
    ours_p50.push_back(ours.p50_us);
    lookup_ops.push_back(lookup.ops_per_s);
    lookup_p50.push_back(lookup.p50_us);
    peer_ops.push_back(peer.ops_per_s);
    peer_p50.push_back(peer.p50_us);
  }
  (void)core::block_on(runtime, cache->write_access_records());

  std::printf("blob get 4 KiB, one at a time, medians of %zu rounds\n", ours_ops.size());
  std::printf("%-28s %12s %10s\n", "", "ops/s", "p50 us");
  std::printf("%-28s %12.0f %10.2f\n", "blob store get", median(ours_ops), median(ours_p50));
  std::printf("%-28s %12.0f %10.2f\n", "blocking-pool lookup", median(lookup_ops), median(lookup_p50));
  std::printf("%-28s %12.0f %10.2f\n", "redis-server GET", median(peer_ops), median(peer_p50));
  row("blob_get/4096", "ops_per_s", median(ours_ops), median(peer_ops));
  row("blob_get/4096", "p50_us", median(ours_p50), median(peer_p50));
  row("blob_get/4096/pool_lookup", "ops_per_s", median(lookup_ops), median(peer_ops));
  cache.reset();
  runtime.stop();
  runtime.join();
  return 0;
}
