// Request/reply through the real bus to an echo module loaded by the native runtime
// (relay, module thread, C ABI call), beside the same echo as an in-process C++ handler
// on the bus and as a WebAssembly guest; and the bare cost of calling the module's echo
// function directly, the floor under the native form.
//
// One client sends to one echo module; the open-loop drivers of bench/support pace the
// requests (latency runs at a fixed rate, throughput runs with a fixed window).
//
// Run on the measurement cores: taskset -c 0-1 build/rel/bench/bench_native_echo;
// a table of ratios follows the benchmark output.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/native/native_runtime.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "core/tarn/manifest.hpp"
#include "support/bus_echo.hpp"
#include "support/open_loop.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/register_module.hpp"

// Measures one echo service answered by three interchangeable hosts and prints how they compare.
// Rig starts a runtime, a registry and a bus, registers a client and an echo module, and attaches
// the answering side that its Form asks for. echo_bench sends a load through one Rig, reports
// counters and stores the figures in g_figures under "form/payload". main reads those entries once
// the benchmarks have run, so keys and payload sizes must agree on both sides. BM_DirectCall
// stands apart: it uses no bus and adds nothing to the table.
extern const char* const kyr_bench_native_echo_so;
extern const char* const kyr_bench_native_echo_wasm;

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

enum class Form { Native, InProcess, Wasm };

// The text is the first half of a g_figures key, so it must match the literals "native", "inproc"
// and "wasm" that main looks up; a name changed only here would leave its rows without figures.
const char* form_name(Form f) {
  switch (f) {
    case Form::Native: return "native";
    case Form::InProcess: return "inproc";
    case Form::Wasm: return "wasm";
  }
  return "?";
}

using Mode = kyr::bench::EchoMode;
using Load = kyr::bench::EchoLoad;
using Run = kyr::bench::EchoRun;
// Latency and throughput runs of the same form and size share one entry and fill different fields:
// "native/64" gets p50 and p99 from one benchmark and msgs_per_s from another.
std::map<std::string, kyr::bench::EchoFigures> g_figures;


class Rig {
 public:
  // The order is fixed by need: block_on needs a started runtime, the bus needs the registry, and
  // each host needs the bus. A native or WebAssembly host that cannot be set up throws
  // std::runtime_error.
  explicit Rig(Form form) {
    (void)runtime_.start();
    registry_ = registry::InMemoryRegistry::create();
    bus_ = block_on(runtime_, AsyncMessageBus::create(registry_));
    // The one service it calls, as a module declares it: the "*" of system modules logs a
    // warning at every request by design.
    kyr::bench::register_module(runtime_, *registry_, client_, {}, {"echo"});
    kyr::bench::register_module(runtime_, *registry_, echo_, {"echo"}, {});
    if (form == Form::InProcess) {
      // The bus keeps the sending end and the coroutine the receiving end, so the bus reaches this
      // handler through a channel and not by a direct call.
      auto channel = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
      (void)block_on(runtime_, bus_->register_handler(echo_, std::move(channel.first)));
      asio::co_spawn(runtime_.executor(), kyr::bench::in_process_echo(std::move(channel.second)), asio::detached);
    } else if (form == Form::Wasm) {
      auto made = block_on(runtime_, runtime::wasm::WasmRuntimeProvider::create({}, nullptr, bus_));
      if (!made) throw std::runtime_error(made.error().to_string());
      wasm_ = *made;
      auto loaded = block_on(runtime_, wasm_->load_module(echo_, kyr_bench_native_echo_wasm, nullptr));
      if (!loaded) throw std::runtime_error(loaded.error().to_string());
      // Loading and initialising fail separately, so both results are checked before the first
      // request.
      if (auto init = block_on(runtime_, (*loaded)->init({})); !init) throw std::runtime_error(init.error().to_string());
    } else {
      auto dir = TempDir::create("kyr-bench-native-");
      if (!dir) throw std::runtime_error("no temporary directory");
      // Held as a member because the runtime's settings keep the path of this directory; a local
      // would end with the constructor.
      dir_.emplace(std::move(*dir));
      runtime::native::NativeRuntimeSettings settings;
      settings.message_bus = bus_;
      settings.cgroup_root = dir_->path();
      native_ = std::make_unique<runtime::native::NativeRuntime>(runtime_.executor(), std::move(settings));
      auto manifest = std::make_shared<tarn::TarnManifest>();
      manifest->module.name = echo_.name;
      manifest->module.version = echo_.version;
      runtime::native::NativeLoadRecord record;
      record.module_id = echo_;
      record.library_path = kyr_bench_native_echo_so;
      record.manifest = std::move(manifest);
      record.origin = runtime::native::NativeLoadOrigin::Development;
      // The bundle directory is simply the folder that holds the library: /x/echo.so gives /x.
      record.bundle_dir = record.library_path.parent_path();
      auto loaded = block_on(runtime_, native_->load_module(std::move(record)));
      if (!loaded) throw std::runtime_error(loaded.error().to_string());
    }
  }
  // Modules go first, while the bus and the runtime still work; then the bus workers get up to
  // five seconds to finish, and only then are the native runtime and the bus released. The runtime
  // stops last because each block_on above it needs running worker threads.
  ~Rig() {
    if (native_) (void)block_on(runtime_, native_->unload_native_module(echo_));
    if (wasm_) (void)block_on(runtime_, wasm_->shutdown());
    wasm_.reset();
    block_on(runtime_, bus_->join_workers(std::chrono::seconds(5)));
    native_.reset();
    bus_.reset();
    runtime_.stop();
    runtime_.join();
  }

  std::pair<double, std::shared_ptr<Run>> run(const Load& load) {
    return kyr::bench::run_echo_load(runtime_.executor(), bus_, client_, echo_, load);
  }

 private:
  // Declared first and so destroyed last, after the members that were given its executor.
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  std::optional<TempDir> dir_;
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<AsyncMessageBus> bus_;
  std::unique_ptr<runtime::native::NativeRuntime> native_;
  std::shared_ptr<runtime::wasm::WasmRuntimeProvider> wasm_;
  ModuleId client_{"bench-client", "1.0.0", "a"};
  ModuleId echo_{"bench-echo", "1.0.0", "a"};
};

void echo_bench(benchmark::State& state, Form form, Mode mode) {
  // Declared before the rig, so it is still in place while the rig's destructor runs.
  kyr::bench::QuietLog quiet;
  const auto load = kyr::bench::echo_load_for(static_cast<std::size_t>(state.range(0)), mode);
  // Built outside the loop, which keeps module loading out of the measured time.
  Rig rig(form);
  for (auto _ : state) {
    auto [seconds, run] = rig.run(load);
    // The benchmarks use manual time, so the reported duration is the one the load driver
    // measured, not the time spent in the loop body.
    state.SetIterationTime(seconds);
    const double rate = seconds > 0 ? static_cast<double>(run->completed.load()) / seconds : 0;
    auto& f = g_figures[fmt::format("{}/{}", form_name(form), load.payload)];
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
    // The figures are already stored at this point, so the closing table still shows a run that is
    // marked as failed here.
    if (run->failed.load() > 0) state.SkipWithError("requests failed");
  }
}

// The module's echo called directly through its C ABI table, as the wrapper does, with
// the response string released through the module's own export.
void BM_DirectCall(benchmark::State& state) {
  // The library is opened here independently of any Rig, so the timed loop has neither bus nor
  // relay in it.
  void* lib = ::dlopen(kyr_bench_native_echo_so, RTLD_LAZY);
  if (lib == nullptr) {
    state.SkipWithError("cannot open the echo module");
    return;
  }
  auto create = reinterpret_cast<KyrModuleCreateFn>(::dlsym(lib, "kyr_module_create"));
  auto release = reinterpret_cast<KyrFreeStringFn>(::dlsym(lib, "kyr_free_string"));
  const CModuleResult module = create();
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'Z');
  // The message only points into payload, which therefore has to outlive the loop.
  const CMessage message{"echo", payload.c_str(), payload.size(), 128, "0000000000000000"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const CResponse r = module.vtable.handle(module.handle, &message);
    // Reading the length touches the whole response and is part of the measured time, as is the
    // release that follows.
    bytes += std::strlen(r.data);
    release(const_cast<char*>(r.data));
  }
  benchmark::DoNotOptimize(bytes);
  // The destroy function is code inside the library, so it must run before dlclose.
  module.vtable.destroy(module.handle);
  ::dlclose(lib);
}

void BM_Latency_Native(benchmark::State& s) { echo_bench(s, Form::Native, Mode::Latency); }
void BM_Latency_InProcess(benchmark::State& s) { echo_bench(s, Form::InProcess, Mode::Latency); }
void BM_Latency_Wasm(benchmark::State& s) { echo_bench(s, Form::Wasm, Mode::Latency); }
void BM_Throughput_Native(benchmark::State& s) { echo_bench(s, Form::Native, Mode::Throughput); }
void BM_Throughput_InProcess(benchmark::State& s) { echo_bench(s, Form::InProcess, Mode::Throughput); }
void BM_Throughput_Wasm(benchmark::State& s) { echo_bench(s, Form::Wasm, Mode::Throughput); }

// One iteration is a whole load of many requests; a fixed count of 1 stops the library from
// repeating it to fill its minimum time.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(4096)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
// Without sizes, this one keeps the library's own timing and iteration count, since a single
// iteration is just one call.
BENCHMARK(BM_DirectCall)->Arg(64)->Arg(4096);
BENCHMARK(BM_Latency_Native)->Apply(sizes);
BENCHMARK(BM_Latency_InProcess)->Apply(sizes);
BENCHMARK(BM_Latency_Wasm)->Apply(sizes);
BENCHMARK(BM_Throughput_Native)->Apply(sizes);
BENCHMARK(BM_Throughput_InProcess)->Apply(sizes);
BENCHMARK(BM_Throughput_Wasm)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Gives 0 when the divisor is 0, so a peer without figures, for instance one left out by a
  // filter, prints 0.00 instead of dividing by zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nNative module echo through the bus against the in-process handler and the WebAssembly echo\n");
  std::printf("(latency ratios native/peer, throughput ratios peer/native: above 1 means native is slower)\n");
  std::printf("%-8s %-8s %10s %10s %10s\n", "payload", "peer", "p50", "p99", "msgs/s");
  // These sizes must be the ones registered in sizes, because they form the second half of the
  // key.
  for (std::size_t payload : {64, 4096}) {
    const auto n = g_figures[fmt::format("native/{}", payload)];
    for (const char* peer : {"inproc", "wasm"}) {
      const auto p = g_figures[fmt::format("{}/{}", peer, payload)];
      // Latency divides native by peer and throughput peer by native. With 30 us against 20 us,
      // and 100000 msgs/s against 150000, both columns show 1.50.
      std::printf("%-8zu %-8s %10.2f %10.2f %10.2f\n", payload, peer, ratio(n.p50_us, p.p50_us),
                  ratio(n.p99_us, p.p99_us), ratio(p.msgs_per_s, n.msgs_per_s));
    }
    for (const char* form : {"native", "inproc", "wasm"}) {
      const auto f = g_figures[fmt::format("{}/{}", form, payload)];
      std::printf("  %-7s p50 %.1f us, p99 %.1f us, %.0f msgs/s\n", form, f.p50_us, f.p99_us, f.msgs_per_s);
    }
  }
  return 0;
}
