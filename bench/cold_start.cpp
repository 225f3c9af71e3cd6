// Cold start: from an empty data directory whose modules.toml names ten copies of the
// WebAssembly echo example to the host ready (initialize_runtime returned, all ten
// loaded), each start in a fresh process. Beside it node 20 compiling and instantiating the same guests with stub
// imports and running their init, in the same run, alternating. Target: ready within
// 200 ms (8 cores).
//   bench_cold_start            alternates both, prints the medians and the ratio
//   bench_cold_start --once N   one start with N copies; prints "<ms to ready> <deployed>"
// For whole-command figures: farm-bench --vs 'node instances.js start - FILE...' --
// bench_cold_start --once 10
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/example_host.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"

namespace {

using namespace kyr;
using Clock = std::chrono::steady_clock;

constexpr int kModules = 10;
constexpr int kRounds = 15;
constexpr double kTargetMs = 200.0;

int once(int count) {
  const auto start = Clock::now();
  bench::QuietLog quiet(core::log::LevelFilter::Error);
  core::Runtime runtime;
  if (!runtime.start()) return 1;
  std::size_t deployed = 0;
  double ready_ms = 0;
  {
    auto dir = core::TempDir::create().value();
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    bench::write_echo_manifest(data, count);
    auto host = bench::ExampleHost::start(runtime, data);
    if (!host) return 1;
    deployed = host->wasm_modules();
    ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    host->stop(runtime);
  }
  runtime.stop();
  runtime.join();
  std::printf("%.3f %zu\n", ready_ms, deployed);
  return deployed == static_cast<std::size_t>(count) ? 0 : 1;
}

struct Sample {
  double ready_ms = -1;  // as the program reports it
  double wall_ms = -1;   // the whole process, as this parent sees it
};

Sample run(const std::string& command, int expected) {
  const auto start = Clock::now();
  const auto line = bench::first_line_of(command);
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double ms = 0;
  int count = 0;
  if (std::sscanf(line.c_str(), "%lf %d", &ms, &count) == 2 && count == expected) s.ready_ms = ms;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--once") return once(std::atoi(argv[2]));

  // The host reports its first-run RBAC bootstrap on standard error.
  const std::string ours = fmt::format("exec /proc/{}/exe --once {} 2>/dev/null", ::getpid(), kModules);
  const std::string peer = "exec " + bench::node_command("start", "-", kModules);
  std::vector<double> our_ready, our_wall, peer_ready, peer_wall, ratios;
  (void)run(ours, kModules);  // warm the page cache for both
  (void)run(peer, kModules);
  for (int i = 0; i < kRounds; ++i) {
    const auto a = run(ours, kModules);
    const auto b = run(peer, kModules);
    if (a.ready_ms < 0 || b.ready_ms < 0) {
      std::fprintf(stderr, "a start failed (ours %.1f, node %.1f)\n", a.ready_ms, b.ready_ms);
      return 1;
    }
    our_ready.push_back(a.ready_ms);
    our_wall.push_back(a.wall_ms);
    peer_ready.push_back(b.ready_ms);
    peer_wall.push_back(b.wall_ms);
    ratios.push_back(a.ready_ms / b.ready_ms);
  }
  const double ready = median(our_ready);
  std::printf("cold start, %d WebAssembly echo modules, %d rounds, %ld CPUs online (medians)\n", kModules, kRounds,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  host:    main to ready %.1f ms; whole process %.1f ms\n", ready, median(our_wall));
  std::printf("  node 20: script to ready %.1f ms; whole process %.1f ms\n", median(peer_ready), median(peer_wall));
  std::printf("  ratio host/node, to ready (paired): %.2f; whole process: %.2f\n", median(ratios),
              median(our_wall) / median(peer_wall));
  std::printf("  target <= %.0f ms to ready: %s\n", kTargetMs, ready <= kTargetMs ? "met" : "not met");
  return 0;
}
