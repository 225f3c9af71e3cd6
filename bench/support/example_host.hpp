#pragma once
// A standalone host on a fresh data directory whose modules.toml names copies of the
// WebAssembly echo example, and the measures the start-up benchmarks take of it.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/host_runtime.hpp"
#include "host/startup/initialize_runtime.hpp"

// Written by the build: the folder of echo-wasm-<n>.kyrz, the node peer and node.
extern const char* const kyr_bench_echo_copies_dir;
extern const char* const kyr_bench_instances_js;
extern const char* const kyr_bench_node;

namespace kyr::bench {

inline std::string echo_copy(int n) { return fmt::format("{}/echo-wasm-{}.kyrz", kyr_bench_echo_copies_dir, n); }

inline std::string echo_copy_wasm(int n) { return fmt::format("{}/echo-wasm-{}.wasm", kyr_bench_echo_copies_dir, n); }

// modules.toml naming copies 1..count.
inline void write_echo_manifest(const std::filesystem::path& data_dir, int count) {
  std::ofstream out(data_dir / "modules.toml");
  out << "version = \"1.0\"\n";
  for (int n = 1; n <= count; ++n) out << fmt::format("[[modules]]\nbundle = \"{}\"\n", echo_copy(n));
}

// The node peer's command: node instances.js MODE ARG copies 1..count.
inline std::string node_command(const std::string& mode, const std::string& arg, int count) {
  std::string command = fmt::format("{} --expose-gc {} {} {}", kyr_bench_node, kyr_bench_instances_js, mode, arg);
  for (int n = 1; n <= count; ++n) command += " " + echo_copy_wasm(n);
  return command;
}

// The first line the command prints, empty when it failed.
inline std::string first_line_of(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[512] = {};
  std::string line = std::fgets(buffer, sizeof buffer, pipe) != nullptr ? buffer : "";
  if (::pclose(pipe) != 0) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// VmRSS of this process in bytes.
inline std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A standalone host from initialize_runtime on `data_dir`, as scripts/run starts one on
// the examples: defaults, signatures off (the bundles are unsigned), a master key.
struct ExampleHost {
  std::shared_ptr<host::HostRuntime> host;

  static std::optional<ExampleHost> start(core::Runtime& runtime, const std::filesystem::path& data_dir) {
    host::HostConfig config;
    config.data_dir = data_dir;
    host::derive_data_dir_paths(config);
    config.node_id = "node-1";
    config.require_signatures = false;
    config.master_key_file = std::nullopt;
    host::StartupOptions options;
    options.blocking_pool = &runtime.blocking_pool();
    // No operator identity of the machine's user is read.
    options.environment = host::Environment(host::Environment::Vars{
        {"HOME", (data_dir / "home").string()},
        {"KYR_MASTER_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}});
    auto started = core::block_on(runtime, host::initialize_runtime(std::move(config), std::move(options)));
    if (!started) {
      std::fprintf(stderr, "start-up failed: %s\n", started.error().to_string().c_str());
      return std::nullopt;
    }
    return ExampleHost{std::move(*started)};
  }

  // Deploys modules.toml (again); the number deployed.
  std::size_t deploy(core::Runtime& runtime) const {
    return core::block_on(runtime, host::load_modules_from_manifest(host)).value_or(0);
  }

  // The modules loaded in the WebAssembly runtime.
  [[nodiscard]] std::size_t wasm_modules() const {
    return host->wasm_provider ? host->wasm_provider->stats().loaded_modules : 0;
  }

  void stop(core::Runtime& runtime) {
    (void)core::block_on(runtime, host::shutdown_gracefully(host));
    host.reset();
    // The unloaded modules' bus relays end on the run time's threads, releasing the last
    // handles of the bus: they must have run before the run time stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

}  // namespace kyr::bench
