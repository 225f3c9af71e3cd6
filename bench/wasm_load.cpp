// Loading a large real WASI program: compile + instantiate as the host does it (the fuel
// rewrite, the memory limit, the engine's compilation, a new instance with the WASI
// functions linked) against node's WebAssembly.compile + instantiate of the same file
// with stub imports, alternating, several rounds, medians. The program is generated C
// (bench/wasm/big_program.py) built for wasm32-wasi by the build.
//
// Prints `ROW wasm_load compile_instantiate_ms ours=.. peer=.. ratio=..` per setting:
// fuel on (the host's default) and fuel off. Then ours beside the engine's bare compile +
// instantiate of the bytes as given on one of our engine threads (`engine_bare`), the
// helper threads the engine's parallel compile ran on (`compile_threads`, beside the usable
// cores), and a second load of the same file through the provider's compile cache to an
// instance (`second`, beside 5 ms). Lines starting with `#` break a load into its steps.
// KYR_BENCH_CPU=1 adds each bare compile's CPU time and what the engine's optimising tier
// spends after it returned; KYR_BENCH_REWRITE_ONLY=n only reads and rewrites n times.
//   taskset -c 0-1 build/bench/bench/bench_wasm_load [rounds]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <js/CallArgs.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <filesystem>
#include <map>

#include "core/async/runtime.hpp"
#include "core/common/cpus.hpp"
#include "core/common/files.hpp"
#include "core/runtime/wasm/compiled_module_cache.hpp"
#include "core/runtime/wasm/fuel_instrumentation.hpp"
#include "core/runtime/wasm/js_util.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_module_handle.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "core/security/crypto_sha256.hpp"
#include "support/quiet_log.hpp"

extern const char* const kyr_bench_big_wasm;
extern const char* const kyr_bench_compile_js;

namespace {

using namespace kyr::core;
using namespace kyr::core::runtime::wasm;
using Clock = std::chrono::steady_clock;

// One sized read, as the provider reads a guest.
std::vector<std::uint8_t> read_file(const char* path) {
  auto bytes = kyr::core::read_file<std::vector<std::uint8_t>>(path);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void settle();

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time per thread of this process, from the scheduler's own accounting (nanoseconds,
// finer than the tick-based figures of /proc/self/task/*/stat).
struct ThreadTime {
  std::string name;
  std::uint64_t ns = 0;
};
std::map<int, ThreadTime> thread_times() {
  std::map<int, ThreadTime> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    const std::string base = fmt::format("/proc/self/task/{}/", tid);
    ThreadTime t;
    std::ifstream(base + "schedstat") >> t.ns;
    std::getline(std::ifstream(base + "comm"), t.name);
    out.emplace(tid, std::move(t));
  }
  ::closedir(dir);
  return out;
}

// The engine's helper threads (its own pool, "JS Helper", or the host's, "kyr-js-helper")
// that ran for at least a millisecond between the two snapshots.
std::size_t busy_helpers(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after) {
  std::size_t busy = 0;
  for (const auto& [tid, t] : after) {
    if (t.name.find("elper") == std::string::npos) continue;
    const auto was = before.find(tid);
    const std::uint64_t start = was == before.end() ? 0 : was->second.ns;
    if (t.ns >= start + 1'000'000) ++busy;
  }
  return busy;
}

bool stub_import(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setInt32(0);
  return true;
}

// The engine alone on one of our engine threads: its compile of `bytes` as given and an
// instance with a stub for every imported function, as node's side does. Milliseconds
// (negative on failure); `helpers` gets the helper threads that ran meanwhile.
double engine_bare(const WasmEngine& engine, const std::vector<std::uint8_t>& bytes,
                   const std::vector<WasmImport>& imports, std::size_t* helpers = nullptr) {
  EngineThread& thread = engine.next_thread();
  auto job = [&thread, &bytes, &imports]() -> bool {
    JSContext* cx = thread.context();
    JS::RootedObject global(cx, thread.global());
    JS::RootedObject module(cx);
    if (!js_compile_module(cx, global, bytes, &module)) return false;
    JS::RootedObject object(cx, JS_NewPlainObject(cx));
    if (!object) return false;
    for (const WasmImport& import : imports) {
      if (import.kind != ExternKind::Func) return false;
      JS::RootedValue from(cx);
      if (!JS_GetProperty(cx, object, import.module.c_str(), &from)) return false;
      JS::RootedObject from_object(cx);
      if (from.isObject()) {
        from_object = &from.toObject();
      } else {
        from_object = JS_NewPlainObject(cx);
        if (!from_object || !JS_DefineProperty(cx, object, import.module.c_str(), from_object, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      JSFunction* f = js::NewFunctionWithReserved(cx, stub_import, static_cast<unsigned>(import.type.params.size()), 0,
                                                  import.name.c_str());
      if (f == nullptr) return false;
      JS::RootedObject fo(cx, JS_GetFunctionObject(f));
      if (!JS_DefineProperty(cx, from_object, import.name.c_str(), fo, JSPROP_ENUMERATE)) return false;
    }
    JS::RootedObject instance(cx);
    return js_instantiate(cx, global, module, object, &instance);
  };
  const auto before = thread_times();
  rusage u0{};
  (void)getrusage(RUSAGE_SELF, &u0);
  const auto start = Clock::now();
  const auto done = thread.run_and_wait(std::move(job));
  const double ms = ms_since(start);
  rusage u1{};
  (void)getrusage(RUSAGE_SELF, &u1);
  if (std::getenv("KYR_BENCH_CPU") != nullptr) {
    auto cpu = [](const rusage& u) {
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    // What runs on after the compile returned: the engine's optimising tier.
    const auto settling = Clock::now();
    settle();
    rusage u2{};
    (void)getrusage(RUSAGE_SELF, &u2);
    std::fprintf(stderr, "# bare %zu bytes: %.1f ms wall, %.1f ms cpu; then %.1f ms cpu in %.0f ms\n", bytes.size(), ms,
                 cpu(u1) - cpu(u0), cpu(u2) - cpu(u1), ms_since(settling));
  }
  if (helpers != nullptr) *helpers = busy_helpers(before, thread_times());
  if (!done || !*done) {
    (void)thread.run_and_wait([&thread] {
      std::fprintf(stderr, "bare: %s\n", take_pending_exception_text(thread.context(), "failed").c_str());
      return 0;
    });
    return -1;
  }
  // The instance is garbage now: collected outside the timing, as node's process exit is.
  (void)thread.run_and_wait([&thread] {
    JS_GC(thread.context());
    return 0;
  });
  return ms;
}

// Our steps of one load with fuel, each timed on its own: reading the module, the rewrite,
// the memory clamp, the engine's compile + instance of the rewritten bytes, and the sha256
// key the provider looks its cache up by.
struct Steps {
  std::vector<double> read, rewrite, clamp, engine_rewritten, cache_key, file_read, instance;
};
void time_steps(const WasmEngine& engine, const std::vector<std::uint8_t>& bytes, const WasmSecurityConfig& config,
                Steps& steps) {
  auto start = Clock::now();
  auto info = read_wasm_binary(bytes);
  steps.read.push_back(ms_since(start));
  if (!info) return;
  start = Clock::now();
  auto rewritten = instrument_guest(bytes, *info, GuestRewrite{.fuel = true, .growth_log = info->memory_grow_sites > 0});
  steps.rewrite.push_back(ms_since(start));
  if (!rewritten) return;
  start = Clock::now();
  auto clamped = clamp_memory_maximum(*rewritten, config.max_memory_bytes / kWasmPageSize);
  steps.clamp.push_back(ms_since(start));
  if (!clamped) return;
  steps.engine_rewritten.push_back(engine_bare(engine, *clamped, info->imports));
  start = Clock::now();
  (void)CompiledModuleCache::key_for(bytes, config);
  steps.cache_key.push_back(ms_since(start));
}

// The parts of a load through the cache: the file read as the provider does it, and the
// handle with its first instance from a compiled module.
void time_cached_steps(Runtime& runtime, const std::shared_ptr<WasmEngine>& engine, const WasmSecurityConfig& config,
                       Steps& steps) {
  auto start = Clock::now();
  const auto bytes = read_file(kyr_bench_big_wasm);
  steps.file_read.push_back(ms_since(start));
  auto compiled = engine->compile(bytes, config.max_memory_bytes);
  if (!compiled) return;
  settle();
  start = Clock::now();
  auto handle = WasmModuleHandle::create(ModuleId{"big", "1.0.0", "c"}, *compiled, engine, config);
  if (!handle) return;
  auto instance = block_on(runtime, (*handle)->get_instance(true));
  if (instance) steps.instance.push_back(ms_since(start));
}

// One load as the provider does it, less reading the file: compile for the module's
// memory limit, the handle, one instance. Milliseconds, or a negative value on failure.
// `helpers` gets the engine's helper threads that ran during the load.
double ours(Runtime& runtime, const std::vector<std::uint8_t>& bytes, bool fuel, std::size_t* helpers = nullptr) {
  WasmSecurityConfig config;
  config.fuel_metering = fuel;
  config.enable_wasi = true;
  auto engine = WasmEngine::create(config);
  if (!engine) return -1;
  const auto before = helpers != nullptr ? thread_times() : std::map<int, ThreadTime>{};
  const auto start = Clock::now();
  auto compiled = (*engine)->compile(bytes, config.max_memory_bytes);
  if (!compiled) {
    std::fprintf(stderr, "compile: %s\n", compiled.error().to_string().c_str());
    return -1;
  }
  auto handle = WasmModuleHandle::create(ModuleId{"big", "1.0.0", "a"}, *compiled, *engine, config);
  if (!handle) return -1;
  auto instance = block_on(runtime, (*handle)->get_instance(true));
  const auto end = Clock::now();
  if (helpers != nullptr) *helpers = busy_helpers(before, thread_times());
  if (!instance) {
    std::fprintf(stderr, "instantiate: %s\n", instance.error().to_string().c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// A load of `file` through the provider to an instance, then its unload (not timed).
double provider_load(Runtime& runtime, WasmRuntimeProvider& provider, const std::filesystem::path& file,
                     const ModuleId& id) {
  auto load = [&]() -> boost::asio::awaitable<double> {
    const auto start = Clock::now();
    auto loaded = co_await provider.load_module(id, file, nullptr);
    if (!loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().to_string().c_str());
      co_return -1;
    }
    auto locked = provider.find_module(id);
    if (!locked) co_return -1;
    auto handle = co_await locked->lock();
    auto instance = co_await (*handle)->get_instance(true);
    const double ms = ms_since(start);
    if (!instance) {
      std::fprintf(stderr, "instantiate: %s\n", instance.error().to_string().c_str());
      co_return -1;
    }
    co_return ms;
  };
  const double ms = block_on(runtime, load());
  (void)block_on(runtime, provider.unload_module(id));
  return ms;
}

// Waits (at most 10 s) until this process's background work has ended: the engine's
// optimising tier, still compiling the last module. node's figure comes from a fresh
// process that never pays for an earlier load, and node must not share the cores with
// ours either.
void settle() {
  auto cpu_ms = [] {
    rusage u{};
    (void)getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  double last = cpu_ms();
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = cpu_ms();
    if (now - last < 5) return;  // under a tenth of a core
    last = now;
  }
}

// One node process, one compile + instantiate; its own timing.
double node_once() {
  const std::string command = fmt::format("node {} {} 1", kyr_bench_compile_js, kyr_bench_big_wasm);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (pclose(pipe) != 0 || !read) return -1;
  return std::strtod(line, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  kyr::bench::QuietLog quiet;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const auto bytes = read_file(kyr_bench_big_wasm);
  if (bytes.empty()) {
    std::fprintf(stderr, "no program at %s\n", kyr_bench_big_wasm);
    return 1;
  }
  // KYR_BENCH_REWRITE_ONLY=n: only the read and the rewrite, n times (for a profiler).
  if (const char* only = std::getenv("KYR_BENCH_REWRITE_ONLY")) {
    for (int i = std::atoi(only); i > 0; --i) {
      auto info = read_wasm_binary(bytes);
      if (!info || !instrument_guest(bytes, *info, GuestRewrite{.fuel = true})) return 1;
    }
    return 0;
  }
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  if (!runtime.start()) return 1;
  // The engine threads start once per process, as in the host: not part of a load.
  (void)ours(runtime, bytes, false);
  settle();
  auto info = read_wasm_binary(bytes);
  WasmSecurityConfig host_config;
  host_config.enable_wasi = true;
  auto bare_engine = WasmEngine::create(host_config);
  auto provider = block_on(runtime, WasmRuntimeProvider::create(host_config));
  if (!info || !bare_engine || !provider) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  const std::filesystem::path file(kyr_bench_big_wasm);
  std::vector<double> fuel_on, fuel_off, node, bare, second, first;
  std::vector<double> ours_helpers, bare_helpers;
  Steps steps;
  for (int r = 0; r < rounds; ++r) {
    std::size_t helpers = 0;
    fuel_on.push_back(ours(runtime, bytes, true, &helpers));
    ours_helpers.push_back(static_cast<double>(helpers));
    settle();
    node.push_back(node_once());
    fuel_off.push_back(ours(runtime, bytes, false));
    settle();
    bare.push_back(engine_bare(**bare_engine, bytes, info->imports, &helpers));
    bare_helpers.push_back(static_cast<double>(helpers));
    settle();
    time_steps(**bare_engine, bytes, host_config, steps);
    settle();
    time_cached_steps(runtime, *bare_engine, host_config, steps);
    settle();
    // A provider of its own each round: the first load compiles, the second hits the cache.
    auto fresh = block_on(runtime, WasmRuntimeProvider::create(host_config));
    if (!fresh) return 1;
    first.push_back(provider_load(runtime, **fresh, file, ModuleId{"big", "1.0.0", fmt::format("f{}", r)}));
    settle();
    second.push_back(provider_load(runtime, **fresh, file, ModuleId{"big", "1.0.0", fmt::format("s{}", r)}));
    (void)block_on(runtime, (*fresh)->shutdown());
    settle();
  }
  (void)block_on(runtime, (*provider)->shutdown());
  provider->reset();
  runtime.stop();
  runtime.join();
  for (const auto& v : {fuel_on, fuel_off, node, bare, first, second}) {
    if (v.size() != static_cast<std::size_t>(rounds) ||
        std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) {
      std::fprintf(stderr, "a round failed:");
      for (double x : v) std::fprintf(stderr, " %.1f", x);
      std::fprintf(stderr, "\n");
      return 1;
    }
  }
  const double peer = median(node);
  std::printf("program: %zu bytes, %d rounds\n", bytes.size(), rounds);
  std::printf("ROW wasm_load/fuel compile_instantiate_ms ours=%.1f peer=%.1f ratio=%.2f\n", median(fuel_on), peer,
              median(fuel_on) / peer);
  std::printf("ROW wasm_load/nofuel compile_instantiate_ms ours=%.1f peer=%.1f ratio=%.2f\n", median(fuel_off), peer,
              median(fuel_off) / peer);
  const double engine = median(bare);
  std::printf("ROW wasm_load/engine_bare compile_instantiate_ms ours=%.1f peer=%.1f ratio=%.2f\n", median(fuel_on),
              engine, median(fuel_on) / engine);
  std::printf("ROW wasm_load/engine_bare_nofuel compile_instantiate_ms ours=%.1f peer=%.1f ratio=%.2f\n",
              median(fuel_off), engine, median(fuel_off) / engine);
  std::printf("ROW wasm_load/compile_threads compile_threads ours=%.0f peer=%zu\n", median(ours_helpers),
              usable_cpus());
  std::printf("# engine bare compile: %.0f helper threads\n", median(bare_helpers));
  std::printf("ROW wasm_load/second compile_instantiate_ms ours=%.2f peer=5 ratio=%.2f\n", median(second),
              median(second) / 5);
  std::printf("# provider first load %.1f ms\n", median(first));
  std::printf("# steps (ms): read %.1f, rewrite %.1f, clamp %.1f, engine on rewritten %.1f, cache key %.1f\n",
              median(steps.read), median(steps.rewrite), median(steps.clamp), median(steps.engine_rewritten),
              median(steps.cache_key));
  std::printf("# cached load steps (ms): file read %.1f, handle + instance %.1f\n", median(steps.file_read),
              median(steps.instance));
  return 0;
}
