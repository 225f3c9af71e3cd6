// Loading a large real WASI program: compile + instantiate as the host does it (the fuel
// rewrite, the memory limit, the engine's compilation, a new instance with the WASI
// functions linked) against node's WebAssembly.compile + instantiate of the same file
// with stub imports, alternating, several rounds, medians. The program is generated C
// (bench/wasm/big_program.py) built for wasm32-wasi by the build.
//
// Prints `ROW wasm_load compile_instantiate_ms ours=.. peer=.. ratio=..` per setting:
// fuel on (the host's default) and fuel off.
//   taskset -c 0-1 build/bench/bench/bench_wasm_load [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_module_handle.hpp"
#include "support/quiet_log.hpp"

extern const char* const kyr_bench_big_wasm;
extern const char* const kyr_bench_compile_js;

namespace {

using namespace kyr::core;
using namespace kyr::core::runtime::wasm;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One load as the provider does it, less reading the file: compile for the module's
// memory limit, the handle, one instance. Milliseconds, or a negative value on failure.
double ours(Runtime& runtime, const std::vector<std::uint8_t>& bytes, bool fuel) {
  WasmSecurityConfig config;
  config.fuel_metering = fuel;
  config.enable_wasi = true;
  auto engine = WasmEngine::create(config);
  if (!engine) return -1;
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
  if (!instance) {
    std::fprintf(stderr, "instantiate: %s\n", instance.error().to_string().c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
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
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  if (!runtime.start()) return 1;
  // The engine threads start once per process, as in the host: not part of a load.
  (void)ours(runtime, bytes, false);
  settle();
  std::vector<double> fuel_on, fuel_off, node;
  for (int r = 0; r < rounds; ++r) {
    fuel_on.push_back(ours(runtime, bytes, true));
    settle();
    node.push_back(node_once());
    fuel_off.push_back(ours(runtime, bytes, false));
    settle();
  }
  runtime.stop();
  runtime.join();
  for (const auto& v : {fuel_on, fuel_off, node}) {
    if (std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) {
      std::fprintf(stderr, "a round failed\n");
      return 1;
    }
  }
  const double peer = median(node);
  std::printf("program: %zu bytes, %d rounds\n", bytes.size(), rounds);
  std::printf("ROW wasm_load/fuel compile_instantiate_ms ours=%.1f peer=%.1f ratio=%.2f\n", median(fuel_on), peer,
              median(fuel_on) / peer);
  std::printf("ROW wasm_load/nofuel compile_instantiate_ms ours=%.1f peer=%.1f ratio=%.2f\n", median(fuel_off), peer,
              median(fuel_off) / peer);
  return 0;
}
