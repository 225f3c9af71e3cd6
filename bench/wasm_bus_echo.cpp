// Request/reply through the real bus to an echo module running as a WebAssembly guest,
// beside the same echo as a native C++ handler on the bus: the cost the WebAssembly
// runtime adds to a message (relay, handle lock, engine thread, guest memory copies).
//
// One client sends to one echo module. The driver is open loop: latency runs send at a
// fixed rate, each request on its own task; throughput runs keep a fixed number of
// requests in flight. Latency is taken from the moment a request is handed over to its
// reply. The module handles its messages one at a time in both forms.
//
// The latency runs also count, per request, the heap allocations of the whole process
// (those of Asio's frames and handlers apart) and its threads' sleeps (voluntary context
// switches: each is a wake-up that some thread paid for). The floor beside them is two
// threads handing a token back and forth through futex wait/wake on the same schedule:
// what one hand-over to another thread and back costs when both sleep between requests.
//
// WebAssembly and native alternate over KYR_BENCH_ROUNDS rounds (3 by default); the
// figures are medians over the rounds.
//
// Run on the measurement cores: taskset -c 0-1 build/bench/bench/bench_wasm_bus_echo;
// a table of WebAssembly/native ratios follows the benchmark output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "support/bus_echo.hpp"
#include "support/counted_allocations.hpp"
#include "support/futex_floor.hpp"
#include "support/open_loop.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/register_module.hpp"
#include "support/rounds.hpp"

extern const char* const kyr_bench_bus_echo_wasm;

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

enum class Form { Wasm, Native };

using Mode = kyr::bench::EchoMode;
using Load = kyr::bench::EchoLoad;
using Run = kyr::bench::EchoRun;
using kyr::bench::median;

// One value per round, by figure name ("wasm/64/p50_us").
std::map<std::string, std::vector<double>> g_rounds;

double figure(const std::string& key) {
  auto it = g_rounds.find(key);
  return it == g_rounds.end() ? 0 : median(it->second);
}

// The sleeps of all the process's threads so far.
std::uint64_t voluntary_switches() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

class Rig {
 public:
  explicit Rig(Form form) {
    (void)runtime_.start();
    registry_ = registry::InMemoryRegistry::create();
    bus_ = block_on(runtime_, AsyncMessageBus::create(registry_));
    // The one service it calls, as a module declares it: the "*" of system modules logs a
    // warning at every request by design.
    add_module(client_, {}, {"echo"});
    add_module(echo_, {"echo"}, {});
    if (form == Form::Native) {
      auto [tx, rx] = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
      (void)block_on(runtime_, bus_->register_handler(echo_, std::move(tx)));
      asio::co_spawn(runtime_.executor(), kyr::bench::in_process_echo(std::move(rx)), asio::detached);
      return;
    }
    auto made = block_on(runtime_, runtime::wasm::WasmRuntimeProvider::create(runtime::wasm::WasmSecurityConfig{}, nullptr, bus_));
    if (!made) throw std::runtime_error(made.error().to_string());
    provider_ = *made;
    auto loaded = block_on(runtime_, provider_->load_module(echo_, kyr_bench_bus_echo_wasm, nullptr));
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    if (auto init = block_on(runtime_, (*loaded)->init({})); !init) throw std::runtime_error(init.error().to_string());
  }
  ~Rig() {
    if (provider_) (void)block_on(runtime_, provider_->shutdown());
    provider_.reset();
    block_on(runtime_, bus_->join_workers(std::chrono::seconds(5)));
    bus_.reset();
    runtime_.stop();
    runtime_.join();
  }

  std::pair<double, std::shared_ptr<Run>> run(const Load& load) {
    // A few requests first: the runs measure warm calls.
    auto warm = load;
    warm.count = 50;
    (void)kyr::bench::run_echo_load(runtime_.executor(), bus_, client_, echo_, warm);
    return kyr::bench::run_echo_load(runtime_.executor(), bus_, client_, echo_, load);
  }

 private:
  void add_module(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list) {
    kyr::bench::register_module(runtime_, *registry_, id, std::move(provides), std::move(requires_list));
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<AsyncMessageBus> bus_;
  std::shared_ptr<runtime::wasm::WasmRuntimeProvider> provider_;
  ModuleId client_{"bench-client", "1.0.0", "a"};
  ModuleId echo_{"bench-echo", "1.0.0", "a"};
};

void echo_bench(benchmark::State& state, Form form, Mode mode) {
  kyr::bench::QuietLog quiet;
  const auto load = kyr::bench::echo_load_for(static_cast<std::size_t>(state.range(0)), mode);
  Rig rig(form);
  for (auto _ : state) {
    const auto allocations_before = kyr::bench::AllocationCount::now();
    const auto switches_before = voluntary_switches();
    auto [seconds, run] = rig.run(load);
    const auto allocations = kyr::bench::AllocationCount::now() - allocations_before;
    const auto switches = voluntary_switches() - switches_before;
    state.SetIterationTime(seconds);
    const double rate = seconds > 0 ? static_cast<double>(run->completed.load()) / seconds : 0;
    const auto key = fmt::format("{}/{}", form == Form::Wasm ? "wasm" : "native", load.payload);
    if (mode == Mode::Latency) {
      const double p50 = kyr::bench::percentile_us(run->latencies, 50);
      const double p99 = kyr::bench::percentile_us(run->latencies, 99);
      // The warm-up's requests are counted too.
      const double calls = static_cast<double>(load.count + 50);
      g_rounds[key + "/p50_us"].push_back(p50);
      g_rounds[key + "/p99_us"].push_back(p99);
      g_rounds[key + "/wakes_per_call"].push_back(static_cast<double>(switches) / calls);
      g_rounds[key + "/allocs_per_call"].push_back(static_cast<double>(allocations.allocations) / calls);
      g_rounds[key + "/frame_allocs_per_call"].push_back(static_cast<double>(allocations.frame_allocations) / calls);
      state.counters["p50_us"] = p50;
      state.counters["p99_us"] = p99;
      state.counters["wakes_per_call"] = static_cast<double>(switches) / calls;
      state.counters["allocs_per_call"] = static_cast<double>(allocations.allocations) / calls;
    } else {
      g_rounds[key + "/msgs_per_s"].push_back(rate);
    }
    state.counters["msgs_per_s"] = rate;
    state.counters["failed"] = static_cast<double>(run->failed.load());
    if (run->failed.load() > 0) state.SkipWithError("requests failed");
  }
}

void BM_Latency_Wasm(benchmark::State& s) { echo_bench(s, Form::Wasm, Mode::Latency); }
void BM_Latency_Native(benchmark::State& s) { echo_bench(s, Form::Native, Mode::Latency); }
void BM_Throughput_Wasm(benchmark::State& s) { echo_bench(s, Form::Wasm, Mode::Throughput); }
void BM_Throughput_Native(benchmark::State& s) { echo_bench(s, Form::Native, Mode::Throughput); }

// Round trips through a futex on the latency runs' schedule.
void BM_Latency_FutexFloor(benchmark::State& state) {
  const auto load = kyr::bench::echo_load_for(0, Mode::Latency);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto latencies = kyr::bench::futex_round_trips(load.count, load.rate);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const double p50 = kyr::bench::percentile_us(latencies, 50);
    g_rounds["futex/p50_us"].push_back(p50);
    state.counters["p50_us"] = p50;
  }
}

void register_round(int round) {
  auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  const auto named = [round](const std::string& what) { return fmt::format("{}/round:{}", what, round); };
  for (const long payload : {64L, 4096L}) {
    const auto sized = [&](const char* what) { return named(fmt::format("{}/{}", what, payload)); };
    once(benchmark::RegisterBenchmark(sized("BM_Latency_Wasm").c_str(), BM_Latency_Wasm)->Arg(payload));
    once(benchmark::RegisterBenchmark(sized("BM_Latency_Native").c_str(), BM_Latency_Native)->Arg(payload));
    once(benchmark::RegisterBenchmark(sized("BM_Throughput_Wasm").c_str(), BM_Throughput_Wasm)->Arg(payload));
    once(benchmark::RegisterBenchmark(sized("BM_Throughput_Native").c_str(), BM_Throughput_Native)->Arg(payload));
  }
  once(benchmark::RegisterBenchmark(named("BM_Latency_FutexFloor").c_str(), BM_Latency_FutexFloor));
}

// A figure with no target of its own (run-peers.sh reads an empty one so).
void untargeted_row(const std::string& path, const std::string& metric, double ours, double peer) {
  std::printf("ROW %s %s ours=%.3f peer=%.3f ratio=%.4f target=\n", path.c_str(), metric.c_str(), ours, peer,
              peer > 0 ? ours / peer : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int r = 1; r <= kyr::bench::rounds(); ++r) register_round(r);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double floor = figure("futex/p50_us");
  std::printf("\nWebAssembly echo against the native echo (ratio wasm/native; target within 1.5x)\n");
  std::printf("%-8s %12s %12s %12s\n", "payload", "p50", "p99", "msgs/s");
  for (std::size_t payload : {64, 4096}) {
    const auto w = fmt::format("wasm/{}/", payload);
    const auto n = fmt::format("native/{}/", payload);
    std::printf("%-8zu %12.2f %12.2f %12.2f\n", payload, ratio(figure(w + "p50_us"), figure(n + "p50_us")),
                ratio(figure(w + "p99_us"), figure(n + "p99_us")),
                ratio(figure(n + "msgs_per_s"), figure(w + "msgs_per_s")));
    std::printf("ROW wasm_bus_echo/%zu p50_us ours=%.1f peer=%.1f ratio=%.2f\n", payload, figure(w + "p50_us"),
                figure(n + "p50_us"), ratio(figure(w + "p50_us"), figure(n + "p50_us")));
    const std::string path = fmt::format("wasm_bus_echo/{}", payload);
    for (const char* metric : {"wakes_per_call", "allocs_per_call", "frame_allocs_per_call"}) {
      untargeted_row(path, metric, figure(w + metric), figure(n + metric));
    }
    std::printf("  wasm:   p50 %.1f us, p99 %.1f us, %.0f msgs/s; per call %.2f wakes, %.1f allocations (+%.1f by Asio)\n",
                figure(w + "p50_us"), figure(w + "p99_us"), figure(w + "msgs_per_s"), figure(w + "wakes_per_call"),
                figure(w + "allocs_per_call"), figure(w + "frame_allocs_per_call"));
    std::printf("  native: p50 %.1f us, p99 %.1f us, %.0f msgs/s; per call %.2f wakes, %.1f allocations (+%.1f by Asio)\n",
                figure(n + "p50_us"), figure(n + "p99_us"), figure(n + "msgs_per_s"), figure(n + "wakes_per_call"),
                figure(n + "allocs_per_call"), figure(n + "frame_allocs_per_call"));
    std::printf("  wasm p50 above native: %.1f us; a futex hand-over and back on the same schedule: %.1f us\n",
                figure(w + "p50_us") - figure(n + "p50_us"), floor);
  }
  untargeted_row("wasm_bus_echo/futex_floor", "p50_us", floor, 0);
  return 0;
}
