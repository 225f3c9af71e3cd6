// WebAssembly runtime: (a) a call from the host into an empty guest export, (b) a
// compute-bound guest (SHA-256 rounds) with fuel off and on, against node's V8 running
// the same guest and against the same C built natively, (c) instance creation, (d) the
// compilation of that guest with and without the fuel rewrite, (e) the module handle as
// the message relay drives it: a message round trip with fuel off and on, an instance
// taken from the pool and handed back, and a fresh instance. The engine alone, calling
// the export and instantiating the guest, is the peer of (a) and (c) in the same run.
#include <benchmark/benchmark.h>
#include <jsapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "core/log/log_capture.hpp"
#include "core/async/runtime.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/js_util.hpp"
#include "core/runtime/wasm/wasm_instance.hpp"
#include "core/runtime/wasm/wasm_module_handle.hpp"

unsigned int kernel_run(unsigned int rounds);

// Where the build put the guests (generated next to the benchmark).
extern const char* const kyr_bench_echo_wasm;
extern const char* const kyr_bench_kernel_wasm;
extern const char* const kyr_bench_kernel_js;
#define KYR_BENCH_ECHO_WASM kyr_bench_echo_wasm
#define KYR_BENCH_KERNEL_WASM kyr_bench_kernel_wasm
#define KYR_BENCH_KERNEL_JS kyr_bench_kernel_js

namespace {

using namespace kyr::core;
using namespace kyr::core::runtime::wasm;
namespace asio = boost::asio;

constexpr unsigned kRounds = 100;

// (module (func (export "empty")) (memory (export "memory") 1))
const std::vector<std::uint8_t> kEmptyGuest = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01,
                                               0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00, 0x05, 0x03, 0x01, 0x00,
                                               0x01, 0x07, 0x12, 0x02, 0x05, 0x65, 0x6d, 0x70, 0x74, 0x79, 0x00,
                                               0x00, 0x06, 0x6d, 0x65, 0x6d, 0x6f, 0x72, 0x79, 0x02, 0x00, 0x0a,
                                               0x04, 0x01, 0x02, 0x00, 0x0b};

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
auto on_thread(EngineThread& thread, F fn) {
  return thread.run_and_wait(std::move(fn)).value();
}

std::shared_ptr<const WasmCompiledModule> compile(bool fuel, const std::vector<std::uint8_t>& bytes) {
  WasmSecurityConfig config;
  config.fuel_metering = fuel;
  auto engine = WasmEngine::create(config);
  if (!engine) return nullptr;
  auto compiled = (*engine)->compile(bytes);
  return compiled ? *compiled : nullptr;
}

WasmStoreState store_state() {
  return WasmStoreState{ModuleId{"bench", "1.0.0", "0"}, std::nullopt, std::nullopt, WasmResourceLimiter(64ULL << 20),
                        WasmCapabilities{}, std::nullopt, nullptr};
}

// The engine alone on an engine thread, the peer of (a) and (c): the guest instantiated
// without imports and its export called through the engine's API.
struct EngineOnly {
  explicit EngineOnly(EngineThread& thread, const std::shared_ptr<const WasmCompiledModule>& module)
      : cx(thread.context()),
        global(cx, thread.global()),
        compiled(cx, thread.compiled_module(module)),
        imports(cx, JS_NewPlainObject(cx)),
        instance(cx),
        fn(cx),
        rval(cx) {
    JS::RootedValue exports(cx);
    ok = compiled && imports && instantiate() && JS_GetProperty(cx, instance, "exports", &exports) &&
         exports.isObject();
    if (!ok) return;
    JS::RootedObject exports_object(cx, &exports.toObject());
    ok = JS_GetProperty(cx, exports_object, "empty", &fn);
  }
  bool instantiate() { return js_instantiate(cx, global, compiled, imports, &instance); }
  bool call() { return JS_CallFunctionValue(cx, nullptr, fn, JS::HandleValueArray::empty(), &rval); }

  JSContext* cx;
  JS::RootedObject global;
  JS::RootedObject compiled;
  JS::RootedObject imports;
  JS::RootedObject instance;
  JS::RootedValue fn;
  JS::RootedValue rval;
  bool ok = false;
};

// Times `ours` and `peer` in alternating batches, so that a busy machine slows both
// alike. The time is ours per batch; the counters give each per operation and
// x_engine ours over the peer's.
template <class Ours, class Peer>
bool paired(benchmark::State& state, int batch, Ours ours, Peer peer) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{};
  Clock::duration peer_total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!ours()) return false;
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!peer()) return false;
    }
    const auto t2 = Clock::now();
    ours_total += t1 - t0;
    peer_total += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const auto ops = static_cast<double>(state.iterations()) * batch;
  state.counters["ns"] = std::chrono::duration<double, std::nano>(ours_total).count() / ops;
  state.counters["engine_ns"] = std::chrono::duration<double, std::nano>(peer_total).count() / ops;
  state.counters["x_engine"] = std::chrono::duration<double>(ours_total) / std::chrono::duration<double>(peer_total);
  return true;
}

void BM_CallEmptyExport(benchmark::State& state) {
  // Debug events are filtered out as in production.
  log::ScopedLogCapture quiet(log::Filter(log::LevelFilter::Warn));
  auto module = compile(false, kEmptyGuest);
  auto engine = WasmEngine::create(WasmSecurityConfig{});
  EngineThread& thread = (*engine)->next_thread();
  auto ran = on_thread(thread, [&] {
    auto instance = WasmInstance::create(thread, module, store_state());
    EngineOnly peer(thread, module);
    if (!instance || !peer.ok) return false;
    auto ours = [&] { return (*instance)->call("empty", {}, std::chrono::seconds(30)).has_value(); };
    return paired(state, 10000, ours, [&] { return peer.call(); });
  });
  if (!ran) state.SkipWithError("call failed");
}
BENCHMARK(BM_CallEmptyExport)->UseManualTime();

void BM_CreateInstance(benchmark::State& state) {
  // Debug events are filtered out as in production.
  log::ScopedLogCapture quiet(log::Filter(log::LevelFilter::Warn));
  auto module = compile(false, kEmptyGuest);
  auto engine = WasmEngine::create(WasmSecurityConfig{});
  EngineThread& thread = (*engine)->next_thread();
  auto ran = on_thread(thread, [&] {
    EngineOnly peer(thread, module);
    if (!peer.ok) return false;
    auto ours = [&] {
      auto instance = WasmInstance::create(thread, module, store_state());
      if (!instance) return false;
      delete instance->release();  // already on its thread
      JS_MaybeGC(thread.context());  // as the instance's release does
      return true;
    };
    auto engine_only = [&] {
      const bool created = peer.instantiate();
      peer.instance = nullptr;
      JS_MaybeGC(peer.cx);
      return created;
    };
    return paired(state, 10, ours, engine_only);
  });
  if (!ran) state.SkipWithError("instantiation failed");
}
BENCHMARK(BM_CreateInstance)->UseManualTime();

void BM_CompileKernel(benchmark::State& state) {
  const bool fuel = state.range(0) != 0;
  WasmSecurityConfig config;
  config.fuel_metering = fuel;
  auto engine = WasmEngine::create(config);
  const auto bytes = read_file(KYR_BENCH_KERNEL_WASM);
  for (auto _ : state) {
    auto compiled = (*engine)->compile(bytes);
    if (!compiled) {
      const std::string error = compiled.error().to_string();
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(compiled);
  }
  state.SetLabel(fuel ? "fuel on" : "fuel off");
}
BENCHMARK(BM_CompileKernel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_KernelGuest(benchmark::State& state) {
  // Debug events are filtered out as in production.
  log::ScopedLogCapture quiet(log::Filter(log::LevelFilter::Warn));
  const bool fuel = state.range(0) != 0;
  auto module = compile(fuel, read_file(KYR_BENCH_KERNEL_WASM));
  if (!module) {
    state.SkipWithError("compilation failed");
    return;
  }
  auto engine = WasmEngine::create(WasmSecurityConfig{});
  EngineThread& thread = (*engine)->next_thread();
  auto ok = on_thread(thread, [&] {
    auto instance = WasmInstance::create(thread, module, store_state());
    if (!instance) {
      state.SkipWithError(instance.error().to_string().c_str());
      return false;
    }
    if (fuel) (void)(*instance)->set_fuel(INT64_MAX);
    const std::int32_t rounds = kRounds;
    (void)(*instance)->call("kernel_run", {&rounds, 1}, std::chrono::hours(1));  // warm-up
    for (auto _ : state) {
      auto r = (*instance)->call("kernel_run", {&rounds, 1}, std::chrono::hours(1));
      benchmark::DoNotOptimize(r);
    }
    return true;
  });
  if (ok) state.SetLabel(fuel ? "fuel on" : "fuel off");
}
BENCHMARK(BM_KernelGuest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_KernelNative(benchmark::State& state) {
  kernel_run(1);
  for (auto _ : state) benchmark::DoNotOptimize(kernel_run(kRounds));
}
BENCHMARK(BM_KernelNative)->Unit(benchmark::kMillisecond);

// node's V8 on the same guest; the time is the script's own timing of the run.
void BM_KernelNode(benchmark::State& state) {
  const std::string command = std::string("node ") + KYR_BENCH_KERNEL_JS + " " + KYR_BENCH_KERNEL_WASM + " " +
                              std::to_string(kRounds);
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("node not available");
      return;
    }
    double ms = 0;
    unsigned sum = 0;
    const int got = std::fscanf(pipe, "%lf %u", &ms, &sum);
    pclose(pipe);
    if (got != 2) {
      state.SkipWithError("node failed");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}
BENCHMARK(BM_KernelNode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A handle of the echo guest on its own run time, initialised unless `init` is false.
struct HandleBench {
  explicit HandleBench(bool fuel, bool init = true) {
    if (!runtime.start()) return;
    WasmSecurityConfig config;
    config.fuel_metering = fuel;
    auto engine = WasmEngine::create(config);
    if (!engine) return;
    auto compiled = (*engine)->compile(read_file(KYR_BENCH_ECHO_WASM));
    if (!compiled) return;
    auto created = WasmModuleHandle::create(ModuleId{"bench", "1.0.0", "0"}, *compiled, *engine, config);
    if (!created) return;
    if (init && !block_on(runtime, (*created)->init({}))) return;
    handle = *created;
  }
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
  std::shared_ptr<WasmModuleHandle> handle;
};

// Each loop runs inside one coroutine on the run time, as the relay would; an error
// text stops it.
asio::awaitable<std::string> message_loop(benchmark::State& state, std::shared_ptr<WasmModuleHandle> handle) {
  const runtime::Bytes message(64, 'm');
  for (auto _ : state) {
    auto answer = co_await handle->handle(message);
    if (!answer) co_return answer.error().to_string();
    if (answer->size() != message.size()) co_return "wrong answer";
  }
  co_return std::string();
}

asio::awaitable<std::string> pool_loop(benchmark::State& state, std::shared_ptr<WasmModuleHandle> handle) {
  for (auto _ : state) {
    auto instance = co_await handle->get_instance();
    if (!instance) co_return instance.error().to_string();
    handle->return_instance(std::move(*instance));
  }
  co_return std::string();
}

asio::awaitable<std::string> fresh_loop(benchmark::State& state, std::shared_ptr<WasmModuleHandle> handle) {
  for (auto _ : state) {
    // Never returned, so the pool stays empty and every turn instantiates.
    auto instance = co_await handle->get_instance();
    if (!instance) co_return instance.error().to_string();
  }
  co_return std::string();
}

void run_handle_loop(benchmark::State& state, HandleBench& bench,
                     asio::awaitable<std::string> (*loop)(benchmark::State&, std::shared_ptr<WasmModuleHandle>)) {
  if (!bench.handle) {
    state.SkipWithError("handle set-up failed");
    return;
  }
  const std::string error = block_on(bench.runtime, loop(state, bench.handle));
  if (!error.empty()) state.SkipWithError(error.c_str());
}

void BM_HandleMessage(benchmark::State& state) {
  log::ScopedLogCapture quiet(log::Filter(log::LevelFilter::Warn));
  const bool fuel = state.range(0) != 0;
  HandleBench bench(fuel);
  run_handle_loop(state, bench, message_loop);
  state.SetLabel(fuel ? "fuel on" : "fuel off");
}
BENCHMARK(BM_HandleMessage)->Arg(0)->Arg(1)->UseRealTime();

void BM_HandlePoolTake(benchmark::State& state) {
  log::ScopedLogCapture quiet(log::Filter(log::LevelFilter::Warn));
  HandleBench bench(true);
  run_handle_loop(state, bench, pool_loop);
}
BENCHMARK(BM_HandlePoolTake)->UseRealTime();

void BM_HandleFreshInstance(benchmark::State& state) {
  log::ScopedLogCapture quiet(log::Filter(log::LevelFilter::Warn));
  // Not initialised: nothing refills the pool, so each instance is built on demand.
  HandleBench bench(true, false);
  run_handle_loop(state, bench, fresh_loop);
}
BENCHMARK(BM_HandleFreshInstance)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
