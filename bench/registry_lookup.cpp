// Provider lookup and instance selection in the in-memory registry with 1,000 modules
// declaring 10,000 provided services (ten modules behind each service name); selection
// also with every module's health reported, as on a running host. The plain
// scan is the same walk over a bare hash map without lock or coroutine: the ratio shows
// what the registry's machinery costs on top of the linear scan it must do.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <string>
#include <unordered_map>

#include "core/registry/in_memory_registry.hpp"
#include "core/registry/service_match.hpp"

namespace {

namespace asio = boost::asio;
using kyr::core::ModuleId;
using namespace kyr::core::registry;

constexpr int kModules = 1000;
constexpr int kServicesPerModule = 10;

ModuleCapabilities capabilities_of(int m) {
  ModuleCapabilities caps;
  for (int k = 0; k < kServicesPerModule; ++k) caps.provides.push_back(fmt::format("group{}.op{}", m % 100, k));
  return caps;
}

asio::awaitable<void> fill(InMemoryRegistry* registry, bool report_health) {
  for (int m = 0; m < kModules; ++m) {
    ModuleId id{fmt::format("mod{}", m), "1.0.0", "i"};
    ModuleMetadata meta;
    meta.name = id.name;
    meta.version = id.version;
    auto caps = capabilities_of(m);
    (void)co_await registry->register_module(id, std::move(caps), std::move(meta));
    if (report_health) (void)co_await registry->update_health(id, HealthStatus::healthy());
  }
}

std::shared_ptr<InMemoryRegistry> filled_registry(bool report_health = false) {
  auto registry = InMemoryRegistry::create();
  asio::io_context io;
  asio::co_spawn(io, fill(registry.get(), report_health), asio::detached);
  io.run();
  return registry;
}

asio::awaitable<void> find_loop(InMemoryRegistry* registry, benchmark::State* state, std::string pattern) {
  for (auto _ : *state) {
    auto found = co_await registry->find_providers(pattern);
    benchmark::DoNotOptimize(found);
  }
}

asio::awaitable<void> select_loop(InMemoryRegistry* registry, benchmark::State* state, std::string service) {
  const auto target = kyr::core::MessageTarget::service(std::move(service));
  for (auto _ : *state) {
    auto picked = co_await registry->select_instance(target);
    benchmark::DoNotOptimize(picked);
  }
}

void run_loop(asio::awaitable<void> loop) {
  asio::io_context io;
  asio::co_spawn(io, std::move(loop), asio::detached);
  io.run();
}

void BM_FindProviders_Exact(benchmark::State& state) {
  auto registry = filled_registry();
  run_loop(find_loop(registry.get(), &state, "group42.op3"));
}
BENCHMARK(BM_FindProviders_Exact);

void BM_FindProviders_Wildcard(benchmark::State& state) {
  auto registry = filled_registry();
  run_loop(find_loop(registry.get(), &state, "group42.*"));
}
BENCHMARK(BM_FindProviders_Wildcard);

void BM_SelectInstance_Service(benchmark::State& state) {
  auto registry = filled_registry();
  run_loop(select_loop(registry.get(), &state, "group42.op3"));
}
BENCHMARK(BM_SelectInstance_Service);

void BM_SelectInstance_ServiceReportedHealthy(benchmark::State& state) {
  auto registry = filled_registry(true);
  run_loop(select_loop(registry.get(), &state, "group42.op3"));
}
BENCHMARK(BM_SelectInstance_ServiceReportedHealthy);

void BM_PlainScan_Exact(benchmark::State& state) {
  std::unordered_map<ModuleId, ModuleCapabilities> table;
  for (int m = 0; m < kModules; ++m) table.emplace(ModuleId{fmt::format("mod{}", m), "1.0.0", "i"}, capabilities_of(m));
  const std::string pattern = "group42.op3";
  for (auto _ : state) {
    std::vector<ModuleId> out;
    for (const auto& [id, caps] : table) {
      for (const auto& s : caps.provides) {
        if (service_matches(s, pattern)) {
          out.push_back(id);
          break;
        }
      }
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlainScan_Exact);

}  // namespace

BENCHMARK_MAIN();
