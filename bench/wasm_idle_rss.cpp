// Idle resident memory per WebAssembly module: (RSS with 50 echo examples deployed - RSS
// of the same host with none) / 50, beside node 20 holding 50 instances of the same guest
// in the same run. Target: at most 4 MiB per module.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/example_host.hpp"
#include "support/quiet_log.hpp"

namespace {

using namespace kyr;

constexpr int kModules = 50;
constexpr double kTargetMiB = 4.0;
constexpr double kMiB = 1024.0 * 1024.0;

// Idle: what a burst of start-up work left in flight has settled.
std::uint64_t settled_resident_bytes() {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return bench::resident_bytes();
}

}  // namespace

int main() {
  bench::QuietLog quiet(core::log::LevelFilter::Error);
  core::Runtime runtime;
  if (!runtime.start()) return 1;
  double ours = 0;
  std::uint64_t empty = 0;
  std::uint64_t full = 0;
  {
    auto dir = core::TempDir::create().value();
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    // An empty modules.toml first: start-up has run every part of deployment once.
    bench::write_echo_manifest(data, 0);
    auto host = bench::ExampleHost::start(runtime, data);
    if (!host) return 1;
    empty = settled_resident_bytes();
    bench::write_echo_manifest(data, kModules);
    const auto deployed = host->deploy(runtime);
    full = settled_resident_bytes();
    if (deployed != static_cast<std::size_t>(kModules)) {
      std::fprintf(stderr, "deployed %zu of %d\n", deployed, kModules);
      return 1;
    }
    ours = static_cast<double>(full - empty) / kModules;
    host->stop(runtime);
  }
  runtime.stop();
  runtime.join();

  const auto line = bench::first_line_of("exec " + bench::node_command("rss", std::to_string(kModules), kModules));
  double node = 0;
  int held = 0;
  if (std::sscanf(line.c_str(), "%lf %d", &node, &held) != 2 || held != kModules) {
    std::fprintf(stderr, "the node peer failed: '%s'\n", line.c_str());
    return 1;
  }
  std::printf("idle RSS per WebAssembly module, %d modules\n", kModules);
  std::printf("  host:    %.3f MiB per module (RSS %.1f MiB with none, %.1f MiB with %d)\n", ours / kMiB,
              static_cast<double>(empty) / kMiB, static_cast<double>(full) / kMiB, kModules);
  std::printf("  node 20: %.3f MiB per instance\n", node / kMiB);
  std::printf("  ratio host/node: %.2f\n", node > 0 ? ours / node : 0.0);
  std::printf("  target <= %.0f MiB per module: %s\n", kTargetMiB, ours / kMiB <= kTargetMiB ? "met" : "not met");
  return 0;
}
