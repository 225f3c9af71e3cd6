// What a message pays before it is queued: a token from the module's rate limiter (one
// and two threads on one bucket, granted and refused), and the capability check with the
// sender's requirements in the cache against one that has to ask the registry.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/async/rate_limiter.hpp"
#include "support/quiet_log.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/registry/in_memory_registry.hpp"

namespace {

namespace asio = boost::asio;
using namespace kyr::core;


std::shared_ptr<RateLimiter> g_limiter;

void BM_Limiter_Granted(benchmark::State& state) {
  if (state.thread_index() == 0) g_limiter = RateLimiter::create(RateLimiter::kMaxRate);
  std::int64_t granted = 0;
  for (auto _ : state) granted += g_limiter->try_acquire() ? 1 : 0;
  state.counters["granted"] = benchmark::Counter(static_cast<double>(granted), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Limiter_Granted)->Threads(1)->Threads(2)->UseRealTime();

void BM_Limiter_Refused(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_limiter = RateLimiter::create(1);
    (void)g_limiter->try_acquire();  // the one token of the burst
  }
  std::int64_t granted = 0;
  for (auto _ : state) granted += g_limiter->try_acquire() ? 1 : 0;
  state.counters["granted"] = benchmark::Counter(static_cast<double>(granted), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Limiter_Refused)->Threads(1)->Threads(2)->UseRealTime();

constexpr int kBatch = 1000;

const ModuleId kSender{"bench-sender", "1.0.0", "a"};

asio::awaitable<void> validate_batch(std::shared_ptr<message_bus::CapabilityValidator> validator, bool miss,
                                     int* passed) {
  const MessageTarget target = MessageTarget::service("svc.echo");
  for (int i = 0; i < kBatch; ++i) {
    if (miss) validator->invalidate_module(kSender);
    auto result = co_await validator->validate(kSender, target);
    *passed += result.has_value() ? 1 : 0;
  }
}

void validator_bench(benchmark::State& state, bool miss) {
  kyr::bench::QuietLog quiet;
  asio::io_context io(1);
  auto registry = registry::InMemoryRegistry::create();
  auto validator = std::make_shared<message_bus::CapabilityValidator>(registry, nullptr);
  {
    registry::ModuleCapabilities caps;
    caps.requires_ = {"storage.kv", "events.*", "svc.*"};
    registry::ModuleMetadata metadata;
    metadata.name = kSender.name;
    metadata.version = kSender.version;
    asio::co_spawn(io, registry->register_module(kSender, caps, metadata), asio::detached);
    io.run();
    io.restart();
  }
  int passed = 0;
  for (auto _ : state) {
    asio::co_spawn(io, validate_batch(validator, miss, &passed), asio::detached);
    io.run();
    io.restart();
  }
  if (passed != static_cast<int>(state.iterations()) * kBatch) state.SkipWithError("a validation failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Validator_CacheHit(benchmark::State& state) { validator_bench(state, false); }
BENCHMARK(BM_Validator_CacheHit);

void BM_Validator_CacheMiss(benchmark::State& state) { validator_bench(state, true); }
BENCHMARK(BM_Validator_CacheMiss);

}  // namespace

BENCHMARK_MAIN();
