// Request/reply through the real bus to an echo module running as a WebAssembly guest,
// beside the same echo as a native C++ handler on the bus: the cost the WebAssembly
// runtime adds to a message (relay, handle lock, engine thread, guest memory copies).
//
// One client sends to one echo module. The driver is open loop: latency runs send at a
// fixed rate, each request on its own task; throughput runs keep a fixed number of
// requests in flight. Latency is taken from the moment a request is handed over to its
// reply. The module handles its messages one at a time in both forms.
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
#include <vector>

#include "core/async/runtime.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "support/bus_echo.hpp"
#include "support/open_loop.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/register_module.hpp"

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
std::map<std::string, kyr::bench::EchoFigures> g_figures;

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
    auto [seconds, run] = rig.run(load);
    state.SetIterationTime(seconds);
    const double rate = seconds > 0 ? static_cast<double>(run->completed.load()) / seconds : 0;
    auto& f = g_figures[fmt::format("{}/{}", form == Form::Wasm ? "wasm" : "native", load.payload)];
    if (mode == Mode::Latency) {
      f.p50_us = kyr::bench::percentile_us(run->latencies, 50);
      f.p99_us = kyr::bench::percentile_us(run->latencies, 99);
      state.counters["p50_us"] = f.p50_us;
      state.counters["p99_us"] = f.p99_us;
    } else {
      f.msgs_per_s = rate;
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

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(4096)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Latency_Wasm)->Apply(sizes);
BENCHMARK(BM_Latency_Native)->Apply(sizes);
BENCHMARK(BM_Throughput_Wasm)->Apply(sizes);
BENCHMARK(BM_Throughput_Native)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nWebAssembly echo against the native echo (ratio wasm/native; target within 1.5x)\n");
  std::printf("%-8s %12s %12s %12s\n", "payload", "p50", "p99", "msgs/s");
  for (std::size_t payload : {64, 4096}) {
    const auto w = g_figures[fmt::format("wasm/{}", payload)];
    const auto n = g_figures[fmt::format("native/{}", payload)];
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-8zu %12.2f %12.2f %12.2f\n", payload, ratio(w.p50_us, n.p50_us), ratio(w.p99_us, n.p99_us),
                ratio(n.msgs_per_s, w.msgs_per_s));
    std::printf("ROW wasm_bus_echo/%zu p50_us ours=%.1f peer=%.1f ratio=%.2f\n", payload, w.p50_us, n.p50_us,
                ratio(w.p50_us, n.p50_us));
    std::printf("  wasm:   p50 %.1f us, p99 %.1f us, %.0f msgs/s\n", w.p50_us, w.p99_us, w.msgs_per_s);
    std::printf("  native: p50 %.1f us, p99 %.1f us, %.0f msgs/s\n", n.p50_us, n.p99_us, n.msgs_per_s);
  }
  return 0;
}
