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
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/host_runtime.hpp"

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

// The host's parts deployment needs, built as start-up builds them for a standalone node
// without persistence: registry, message bus, WebAssembly provider on that bus.
struct ExampleHost {
  std::shared_ptr<host::HostRuntime> host;
  std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider> wasm;

  static std::optional<ExampleHost> start(core::Runtime& runtime, const std::filesystem::path& data_dir) {
    host::HostConfig config;
    config.data_dir = data_dir;
    config.require_signatures = false;
    auto host = std::make_shared<host::HostRuntime>(config);
    auto registry = core::registry::InMemoryRegistry::create();
    host->registry = registry;
    auto bus = core::block_on(runtime, core::message_bus::AsyncMessageBus::create(registry));
    host->message_bus = bus;
    auto wasm = core::block_on(runtime, core::runtime::wasm::WasmRuntimeProvider::create({}, nullptr, bus));
    if (!wasm) return std::nullopt;
    host->wasm_provider = *wasm;
    host->blocking_pool = &runtime.blocking_pool();
    host->ready.store(true);
    return ExampleHost{std::move(host), std::move(*wasm)};
  }

  // Deploys modules.toml; the number deployed.
  std::size_t deploy(core::Runtime& runtime) const {
    return core::block_on(runtime, host::load_modules_from_manifest(host)).value_or(0);
  }

  void stop(core::Runtime& runtime) {
    core::block_on(runtime, host::stop_hot_reload_tasks(host));
    (void)core::block_on(runtime, wasm->shutdown());
    wasm.reset();
    host.reset();
    // The unloaded modules' bus relays end on the run time's threads, releasing the last
    // handles of the bus: they must have run before the run time stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

}  // namespace kyr::bench
