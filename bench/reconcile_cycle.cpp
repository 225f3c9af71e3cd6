// One reconciliation cycle over 100 running modules whose 1 MiB bundles are cached:
// every bundle is looked up and its digest checked, 10 at a time on the blocking pool.
// Beside it, `b3sum` over the same 100 files in one process. The ratio (cycle time /
// b3sum time; target at most 1.5) is printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/security/blake3.hpp"
#include "host/host_runtime.hpp"
#include "host/reconcile/reconcile_cycle.hpp"
#include "support/quiet_log.hpp"
#include "support/ratio_main.hpp"

// Times a reconciliation pass inside this process against an external hashing process that reads
// the same files. Both benchmarks share one World, built on first use: it stores random bundles in
// the cache, registers each module with its bundle's checksum and lists it as running in a stub
// provider, so the cycle has nothing to load. The paths the cache returned become the arguments of
// b3sum, spawned anew in each iteration. RatioReporter gathers the times as results are reported
// and can print a ratio once it has both.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kyr;

constexpr int kModules = 100;
// 1,048,576 bytes, so 100 MiB are hashed per iteration. The benchmark names spell out both
// constants and must change with them.
constexpr std::size_t kBundleBytes = 1u << 20;

// Holds the modules as running; nothing is loaded or unloaded in the measured cycle.
class RunningProvider final : public core::runtime::RuntimeProvider {
 public:
  [[nodiscard]] core::runtime::RuntimeTarget runtime_type() const override { return core::runtime::RuntimeTarget::Wasm; }
  boost::asio::awaitable<core::Result<std::unique_ptr<core::runtime::ModuleHandle>>> load_module(
      core::ModuleId, fs::path, std::shared_ptr<const core::tarn::TarnManifest>) override {
    // Fails instead of pretending, so a cycle that tries to load a module gets an error, not a
    // success that did no work.
    co_return core::fail(core::CoreError::runtime("not in this benchmark"));
  }
  boost::asio::awaitable<core::Result<void>> unload_module(const core::ModuleId&) override {
    co_return core::Result<void>{};
  }
  [[nodiscard]] core::runtime::RuntimeStats stats() const override { return {}; }
  boost::asio::awaitable<core::Result<void>> shutdown() override { co_return core::Result<void>{}; }
  boost::asio::awaitable<core::Result<void>> on_ready_all(core::runtime::Bytes) override {
    co_return core::Result<void>{};
  }
  [[nodiscard]] bool has_module(const core::ModuleId& id) const override { return ids.contains(id); }
  [[nodiscard]] std::vector<core::ModuleId> loaded_modules() const override { return {ids.begin(), ids.end()}; }

  // World fills this before the host gets the provider, and nothing here changes it afterwards
  // (unload_module leaves it alone), so concurrent reads need no lock.
  std::set<core::ModuleId> ids;
};

struct World {
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 2}};
  std::optional<core::TempDir> dir;
  std::shared_ptr<host::HostRuntime> host;
  std::vector<std::string> files;
  host::ReconcileSettings settings;
  host::ReconciliationTotals totals;

  World() {
    (void)runtime.start();
    dir.emplace(std::move(core::TempDir::create("kyr-bench-reconcile-").value()));
    host::HostConfig config;
    config.data_dir = dir->path();
    host = std::make_shared<host::HostRuntime>(config);
    auto registry = core::registry::InMemoryRegistry::create();
    host->registry = registry;
    host->blocking_pool = &runtime.blocking_pool();
    host->bundle_cache =
        core::block_on(runtime, host::BundleCache::create(runtime.blocking_pool(), dir->path() / "cache")).value();
    auto provider = std::make_shared<RunningProvider>();
    // The fixed seed gives the same bytes in every run, and the generator runs on from module to
    // module, so the bundles differ and each has its own checksum and cache entry.
    std::mt19937_64 rng(11);
    for (int i = 0; i < kModules; ++i) {
      auto data = std::make_shared<std::vector<std::uint8_t>>(kBundleBytes);
      for (auto& b : *data) b = static_cast<std::uint8_t>(rng());
      // Must come before the store call, which moves `data` away. The same checksum goes into the
      // metadata below and so ties the registered module to its cached bundle.
      const auto checksum = core::security::blake3_hex(*data);
      files.push_back(core::block_on(runtime, host->bundle_cache->store(checksum, std::move(data))).value().string());
      core::ModuleId id{"m" + std::to_string(i), "1.0.0", "a"};
      core::registry::ModuleMetadata md;
      md.name = id.name;
      md.version = id.version;
      md.bundle_checksum = checksum;
      (void)core::block_on(runtime, registry->register_module(id, {}, md));
      provider->ids.insert(id);
    }
    host->wasm_provider = provider;
    totals.total_cycles = 2;  // no collection in the measured cycle
  }
  // The host was given a raw pointer to the runtime's blocking pool, so its reference is dropped
  // before the runtime stops and its threads are joined. The directory goes after this body, as a
  // member.
  ~World() {
    host.reset();
    runtime.stop();
    runtime.join();
  }
};

// Both benchmarks call this ahead of their timed loop, so building the bundles is not measured.
World& world() {
  static World w;
  return w;
}

void BM_ReconcileCycle100x1MiB(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto stats = core::block_on(w.runtime, host::reconcile_cycle(w.host, nullptr, w.settings, w.totals));
    // A cycle that passed over modules would look fast, so all 100 must be counted as running: 99
    // without an error still fails the benchmark.
    if (!stats || stats->errors != 0 || stats->running != kModules) state.SkipWithError("cycle failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReconcileCycle100x1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_B3sum100x1MiB(benchmark::State& state) {
  auto& w = world();
  // Holds pointers into `files`, which stays unchanged after setup. With the program name and the
  // closing null that posix_spawnp requires, it has 102 entries.
  std::vector<const char*> argv{"b3sum"};
  for (const auto& f : w.files) argv.push_back(f.c_str());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Discards the digests, so that they neither mix with the results table nor cost terminal
    // output time.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, "b3sum", &quiet, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&quiet);
    // Leaves before waitpid: `pid` would still be 0, which means any child in the process group.
    if (spawned != 0) {
      state.SkipWithError("b3sum is not installed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_B3sum100x1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void print_ratios() const {
    // The library builds these names from the registrations: MinTime(2) adds the min_time part and
    // UseRealTime the last one. Changing either there without changing the key here silently drops
    // the ratio.
    auto a = times_.find("BM_ReconcileCycle100x1MiB/min_time:2.000/real_time");
    auto b = times_.find("BM_B3sum100x1MiB/min_time:2.000/real_time");
    // Prints nothing when a filter left one benchmark out or the divisor is zero. Both times are
    // in milliseconds, so 150 against 100 gives 1.50x.
    if (a == times_.end() || b == times_.end() || b->second == 0) return;
    std::printf("cycle time / b3sum time = %.2fx (target <= 1.5x)\n", a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) { return kyr::bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
