// Development reload latency: from a module directory's kyr.tarn saved by rename to the
// reloaded module answering a message, with the watcher's debounce at 50 ms; beside it
// the raw inotify latency of the same save (rename to the event read). Target: reload
// p50 within debounce + 50 ms.
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "host/deploy/hot_reload_task.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/host_runtime.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"

extern const char* const kyr_bench_reload_echo_wasm;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kyr;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 40;
constexpr std::uint64_t kDebounceMs = 50;

std::string tarn(int n) {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"echo\"\nversion = \"1.0.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"wasm\"]\n[artifacts.wasm]\npath = \"module.wasm\"\nsha256 = \"{}\"\n"
      "size_bytes = 1\n[ext]\nrevision = {}\n",
      std::string(64, '0'), n);
}

void save_by_rename(const fs::path& path, const std::string& text) {
  const auto temp = path.parent_path() / ".kyr.tarn.swp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(temp, path);
}

asio::awaitable<std::optional<core::ModuleId>> directory_module(std::shared_ptr<host::HostRuntime> host) {
  auto table = co_await host->module_directories->lock();
  if (table->empty()) co_return std::nullopt;
  co_return table->begin()->first;
}

asio::awaitable<bool> answers(std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider> wasm, core::ModuleId id) {
  auto entry = wasm->find_module(id);
  if (!entry) co_return false;
  auto guard = co_await entry->lock();
  core::runtime::Bytes message{'h', 'i'};
  auto reply = co_await (*guard)->handle(std::move(message));
  co_return reply && reply->size() == 2;
}

// Rename to event read, with the same save; the reader blocks in poll().
std::vector<std::int64_t> raw_inotify(const fs::path& dir) {
  std::vector<std::int64_t> samples;
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return samples;
  (void)inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (int i = 0; i < kSamples; ++i) {
    const auto start = Clock::now();
    save_by_rename(dir / "kyr.tarn", tarn(1000 + i));
    // Read until the rename onto kyr.tarn shows.
    bool seen = false;
    while (!seen) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + off);
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string_view(e->name) == "kyr.tarn") seen = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (seen) samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
  ::close(fd);
  return samples;
}

}  // namespace

int main() {
  bench::QuietLog quiet(core::log::LevelFilter::Error);
  core::Runtime runtime(core::RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 4});
  if (!runtime.start()) return 1;
  auto data = core::TempDir::create().value();
  const auto dir = data.path() / "modules" / "echo";
  fs::create_directories(dir / "bin");
  fs::copy_file(kyr_bench_reload_echo_wasm, dir / "bin" / "module.wasm");
  std::ofstream(dir / "kyr.tarn") << tarn(0);
  std::ofstream(data.path() / "modules.toml") << "version = \"1.0\"\nmodules = [[\"echo\"]]\n";

  host::HostConfig config;
  config.data_dir = data.path();
  config.require_signatures = false;
  config.dev_mode.debounce_ms = kDebounceMs;
  auto host = std::make_shared<host::HostRuntime>(config);
  host->ready.store(true);
  auto registry = core::registry::InMemoryRegistry::create();
  host->registry = registry;
  auto bus = core::block_on(runtime, core::message_bus::AsyncMessageBus::create(registry));
  auto wasm = core::block_on(runtime, core::runtime::wasm::WasmRuntimeProvider::create({}, nullptr, bus)).value();
  host->wasm_provider = wasm;
  host->blocking_pool = &runtime.blocking_pool();
  // The cool-down would hold every save of a tight loop back; it is not what is measured.
  host::HotReloadTimings timings{std::chrono::milliseconds(100), std::chrono::seconds(0)};
  auto deployed = core::block_on(runtime, host::load_modules_from_manifest(host, timings));
  if (!deployed || *deployed != 1) {
    std::fprintf(stderr, "bootstrap failed\n");
    return 1;
  }

  std::vector<std::int64_t> reload;
  for (int i = 1; i <= kSamples; ++i) {
    const auto before = core::block_on(runtime, directory_module(host));
    const auto start = Clock::now();
    save_by_rename(dir / "kyr.tarn", tarn(i));
    const auto deadline = start + std::chrono::seconds(20);
    bool done = false;
    while (!done && Clock::now() < deadline) {
      auto now = core::block_on(runtime, directory_module(host));
      if (now && now != before && core::block_on(runtime, answers(wasm, *now))) {
        reload.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        done = true;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    // Past the task's post-reload drains, so that the next save is not one of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kDebounceMs + 150));
  }
  core::block_on(runtime, host::stop_hot_reload_tasks(host));
  const auto raw = raw_inotify(dir);
  (void)core::block_on(runtime, wasm->shutdown());

  const double target_ms = static_cast<double>(kDebounceMs) + 50.0;
  const double reload_p50 = bench::percentile_us(reload, 50) / 1000.0;
  const double raw_p50 = bench::percentile_us(raw, 50) / 1000.0;
  std::printf("dev reload, debounce %llu ms, %zu samples\n", static_cast<unsigned long long>(kDebounceMs), reload.size());
  std::printf("  save -> reloaded module answering: p50 %.2f ms, p90 %.2f ms, max %.2f ms\n", reload_p50,
              bench::percentile_us(reload, 90) / 1000.0, bench::percentile_us(reload, 100) / 1000.0);
  std::printf("  raw inotify, same save:            p50 %.3f ms, p90 %.3f ms (%zu samples)\n", raw_p50,
              bench::percentile_us(raw, 90) / 1000.0, raw.size());
  std::printf("  reload p50 minus debounce: %.2f ms; target p50 <= %.0f ms: %s\n",
              reload_p50 - static_cast<double>(kDebounceMs), target_ms, reload_p50 <= target_ms ? "met" : "not met");
  return 0;
}
