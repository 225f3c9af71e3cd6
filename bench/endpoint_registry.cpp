// The endpoint registry's lookup, as the message bus routes a dynamic endpoint, over
// 1,000 endpoints of 10 owners: `find` (the bus's synchronous call) and `get` (the
// awaitable one, awaited in a coroutine), on 1 and 4 threads. Beside them, the same
// records in one std::unordered_map under one std::mutex, each lookup returning a copy
// as the registry does, called directly and behind an awaitable. Then `register` of
// fresh endpoints in registrations per second.
// Ratios (registry / map time per lookup on one thread, and each side's throughput on 4
// threads over 1) are printed after the table.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "support/quiet_log.hpp"
#include "support/ratio_main.hpp"

namespace {

namespace asio = boost::asio;
using namespace kyr;
using core::endpoints::EndpointRecord;
using core::endpoints::InMemoryEndpointRegistry;

constexpr int kEndpoints = 1000;
constexpr int kOwners = 10;

struct Table {
  std::shared_ptr<InMemoryEndpointRegistry> registry = InMemoryEndpointRegistry::create();
  std::mutex mutex;
  std::unordered_map<std::string, EndpointRecord> map;
  std::vector<std::string> ids;

  Table() {
    for (int i = 0; i < kEndpoints; ++i) {
      EndpointRecord record;
      record.owner = core::ModuleId{fmt::format("owner{}", i % kOwners), "1.0.0", "a1b2c3d4"};
      record.endpoint_id = fmt::format("{}.endpoints.{:032x}", record.owner.name, 0x9e3779b97f4a7c15ULL * (i + 1));
      record.node_id = "node-1";
      record.topic_pattern = "orders.created.*";
      record.required_capability = "orders.read";
      record.description = "order events";
      record.registered_at = std::chrono::steady_clock::now();
      record.ttl = std::chrono::hours(1);
      ids.push_back(record.endpoint_id);
      map.emplace(record.endpoint_id, record);
      registry->insert(std::move(record));
    }
  }

  std::optional<EndpointRecord> map_get(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
};

Table& table() {
  static Table t;
  return t;
}

// Each thread walks the ids from its own place, with a stride, so threads do not move
// in step over the same keys.
std::size_t start_of(const benchmark::State& state) {
  return static_cast<std::size_t>(state.thread_index()) * 257 % kEndpoints;
}

void BM_RegistryFind(benchmark::State& state) {
  auto& t = table();
  std::size_t i = start_of(state);
  for (auto _ : state) {
    auto record = t.registry->find(t.ids[i]);
    benchmark::DoNotOptimize(record);
    i = (i + 7) % kEndpoints;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryFind)->Threads(1)->Threads(4)->UseRealTime();

asio::awaitable<void> get_loop(InMemoryEndpointRegistry* registry, const std::vector<std::string>* ids,
                               benchmark::State* state, std::size_t i) {
  for (auto _ : *state) {
    auto record = co_await registry->get((*ids)[i]);
    benchmark::DoNotOptimize(record);
    i = (i + 7) % kEndpoints;
  }
}

void BM_RegistryGet(benchmark::State& state) {
  auto& t = table();
  asio::io_context io;
  asio::co_spawn(io, get_loop(t.registry.get(), &t.ids, &state, start_of(state)), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryGet)->Threads(1)->Threads(4)->UseRealTime();

void BM_MutexMapGet(benchmark::State& state) {
  auto& t = table();
  std::size_t i = start_of(state);
  for (auto _ : state) {
    auto record = t.map_get(t.ids[i]);
    benchmark::DoNotOptimize(record);
    i = (i + 7) % kEndpoints;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapGet)->Threads(1)->Threads(4)->UseRealTime();

// The map's lookup behind an awaitable, as `get` is: what the coroutine alone costs.
asio::awaitable<std::optional<EndpointRecord>> map_get_awaitable(Table* t, const std::string* id) {
  co_return t->map_get(*id);
}

asio::awaitable<void> map_get_loop(Table* t, benchmark::State* state, std::size_t i) {
  for (auto _ : *state) {
    auto record = co_await map_get_awaitable(t, &t->ids[i]);
    benchmark::DoNotOptimize(record);
    i = (i + 7) % kEndpoints;
  }
}

void BM_MutexMapGetAwaited(benchmark::State& state) {
  auto& t = table();
  asio::io_context io;
  asio::co_spawn(io, map_get_loop(&t, &state, start_of(state)), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapGetAwaited)->Threads(1)->UseRealTime();

// Registrations of 500 endpoints by one owner instance, then the owner's removal
// (untimed), as a module that registers and is unloaded. The clock runs 10 ms ahead per
// reading so that the 100-per-second window never refuses: what is measured is the
// registration, not the limit.
asio::awaitable<void> register_batch(InMemoryEndpointRegistry* registry, std::string instance, int count) {
  auto provides = [](core::ModuleId) -> asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{"orders.*"};
  };
  for (int n = 0; n < count; ++n) {
    core::endpoints::EndpointRegistration registration{core::ModuleId{"orders", "1.0.0", instance}, "orders.created.*",
                                                       "orders.read", "order events", 3600, "node-1"};
    auto info = co_await registry->register_endpoint(std::move(registration), provides);
    if (!info) std::abort();
    benchmark::DoNotOptimize(info);
  }
}

void BM_Register(benchmark::State& state) {
  constexpr int kBatch = 500;
  auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
  auto registry = InMemoryEndpointRegistry::create([readings] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(10) * readings->fetch_add(1);
  });
  std::uint64_t round = 0;
  for (auto _ : state) {
    const auto instance = fmt::format("i{}", round++);
    asio::io_context io;
    asio::co_spawn(io, register_batch(registry.get(), instance, kBatch), asio::detached);
    io.run();
    state.PauseTiming();
    registry->remove_owner_endpoints(core::ModuleId{"orders", "1.0.0", instance});
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Register)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto rate = r.counters.find("items_per_second");
      if (rate != r.counters.end()) rates_[r.benchmark_name()] = rate->second.value;
    }
  }

  void print_ratios() const {
    const auto rate = [&](const std::string& name) {
      auto it = rates_.find(name);
      return it == rates_.end() ? 0.0 : it->second;
    };
    const auto one = [](const std::string& base) { return base + "/real_time/threads:1"; };
    const auto four = [](const std::string& base) { return base + "/real_time/threads:4"; };
    const double map1 = rate(one("BM_MutexMapGet"));
    if (map1 == 0) return;
    for (const std::string base : {"BM_RegistryFind", "BM_RegistryGet"}) {
      const double r1 = rate(one(base));
      if (r1 == 0) continue;
      std::printf("%s: %.1f ns/op on 1 thread, %.2fx the mutex map's time (target <= 2x)\n", base.c_str(), 1e9 / r1,
                  map1 / r1);
    }
    std::printf("BM_MutexMapGet: %.1f ns/op on 1 thread\n", 1e9 / map1);
    const double awaited = rate(one("BM_MutexMapGetAwaited"));
    const double get1 = rate(one("BM_RegistryGet"));
    if (awaited != 0 && get1 != 0) {
      std::printf("BM_RegistryGet: %.2fx the time of the map's lookup behind the same awaitable (%.1f ns/op)\n",
                  awaited / get1, 1e9 / awaited);
    }
    for (const std::string base : {"BM_RegistryFind", "BM_RegistryGet", "BM_MutexMapGet"}) {
      const double r1 = rate(one(base));
      const double r4 = rate(four(base));
      if (r1 == 0 || r4 == 0) continue;
      std::printf("%s: 4 threads give %.2fx the lookups per second of 1 (%.1f ns/op per thread)\n", base.c_str(),
                  r4 / r1, 4e9 / r4);
    }
    if (const double r = rate("BM_Register/real_time"); r != 0) std::printf("register: %.0f ops/s\n", r);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return kyr::bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
