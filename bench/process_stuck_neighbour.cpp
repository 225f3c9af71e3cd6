// A healthy process module's request latency through the bus while a neighbouring process
// module has stopped reading its socket with 900 kB requests queued for it, against the
// same module with no neighbour (the peer), in the same run. The neighbour is put on the
// healthy module's shard of the bus in one case and on another shard in the other.
//
// Both modules are the test fixture built optimised, under the provider and the bus the
// host runs. The healthy module gets an open loop of small requests at a fixed rate; the
// neighbour gets a backlog of 900 kB requests first and more at a lower rate throughout,
// so its write limit runs out, its stream is lost and it is restarted during the run (and
// stops reading again).
//
// Prints `ROW process_stuck_neighbour/<case> p99_us ours=.. peer=.. ratio=.. target=<=2`.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/event_bus/noop_event_bus.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/shard_queue.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/tarn/manifest.hpp"
#include "support/open_loop.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/register_module.hpp"

extern const char* const kyr_bench_process_echo_module;

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

enum class Neighbour { None, SameShard, OtherShard };

constexpr std::size_t kHealthyRequests = 4000;
constexpr double kHealthyRate = 500;  // per second: 8 s, past the neighbour's 5 s write limit
constexpr std::size_t kHealthyPayload = 64;
constexpr std::size_t kStuckPayload = 900 * 1000;
constexpr std::size_t kStuckBacklog = 64;  // queued before the healthy run starts
constexpr double kStuckRate = 25;          // and more while it runs
constexpr Duration kStuckTimeout{20, 0};

struct Load {
  std::size_t count = 0;
  double rate = 0;
};

struct Stream {
  std::shared_ptr<AsyncMessageBus> bus;
  ModuleId client;
  ModuleId target;
  SharedBytes payload;
  Load load;
  Duration timeout;
  std::vector<std::int64_t> latencies;  // of answered requests
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> finished{0};
  std::mutex mutex;
  std::promise<void> done;
};

asio::awaitable<void> request_one(Stream* s, std::size_t) {
  BusMessage message;
  message.topic = "echo";
  message.payload = s->payload;
  const auto start = Clock::now();
  auto answer = co_await s->bus->send_request(s->client, MessageTarget::module(s->target), std::move(message),
                                              s->timeout);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  const auto* reply = answer ? std::get_if<Response::Message>(&answer->value) : nullptr;
  if (reply != nullptr && reply->message.payload && reply->message.payload->size() == s->payload->size()) {
    std::lock_guard lock(s->mutex);
    s->latencies.push_back(took);
  } else {
    s->failed.fetch_add(1);
  }
  if (s->finished.fetch_add(1) + 1 == s->load.count) s->done.set_value();
}

std::uint64_t shard_of(const ModuleId& id) { return shard_index(MessageTarget::module(id), kShardCount); }

// The fixture picks its behaviour from the module's name; the version places it on a shard.
ModuleId stuck_beside(const ModuleId& healthy, bool same_shard) {
  for (int i = 0;; ++i) {
    ModuleId id{"stop-reading", "1.0." + std::to_string(i), "a"};
    if ((shard_of(id) == shard_of(healthy)) == same_shard) return id;
  }
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double stuck_failed = 0;
  double stuck_sent = 0;
};
std::map<Neighbour, Figures> g_figures;

class Rig {
 public:
  Rig() {
    if (!runtime_.start()) throw std::runtime_error("run time did not start");
    registry_ = registry::InMemoryRegistry::create();
    bus_ = block_on(runtime_, AsyncMessageBus::create(registry_));
    provider_ = std::make_shared<process::ProcessRuntimeProvider>(bus_, services::InMemoryKvStore::create(), registry_,
                                                                  std::make_shared<NoopEventBus>(), runtime_.executor());
  }
  ~Rig() {
    (void)block_on(runtime_, provider_->shutdown());
    provider_.reset();
    block_on(runtime_, bus_->join_workers(std::chrono::seconds(5)));
    bus_.reset();
    runtime_.stop();
    runtime_.join();
  }

  void load(const ModuleId& id) {
    kyr::bench::register_module(runtime_, *registry_, id, {id.name + id.version}, {});
    requires_.push_back(id.name + id.version);
    auto manifest = std::make_shared<tarn::TarnManifest>();
    manifest->module.name = id.name;
    manifest->module.version = id.version;
    auto loaded = block_on(runtime_, provider_->load_module(id, kyr_bench_process_echo_module, manifest));
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
  }
  void register_client() { kyr::bench::register_module(runtime_, *registry_, client_, {}, requires_); }

  std::shared_ptr<Stream> stream(const ModuleId& target, std::size_t payload, Load load, Duration timeout) {
    auto s = std::make_shared<Stream>();
    s->bus = bus_;
    s->client = client_;
    s->target = target;
    s->payload = std::make_shared<const std::vector<std::uint8_t>>(payload, std::uint8_t{7});
    s->load = load;
    s->timeout = timeout;
    return s;
  }
  void start(const std::shared_ptr<Stream>& s) {
    asio::co_spawn(runtime_.executor(), kyr::bench::drive_at_rate<Stream, request_one>(s), asio::detached);
  }
  // All at once, as a burst of callers would.
  void start_all(const std::shared_ptr<Stream>& s, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn(runtime_.executor(), kyr::bench::send_one<Stream, request_one>(s, i), asio::detached);
    }
  }

 private:
  // As many threads as a small host has; the modules' processes take the other cores.
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 4}};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<AsyncMessageBus> bus_;
  std::shared_ptr<process::ProcessRuntimeProvider> provider_;
  ModuleId client_{"bench-client", "1.0.0", "a"};
  std::vector<std::string> requires_;
};

void BM_HealthyProcessModule(benchmark::State& state, Neighbour neighbour) {
  kyr::bench::QuietLog quiet;
  const ModuleId healthy{"echo", "1.0.0", "a"};
  Figures& f = g_figures[neighbour];
  try {
    Rig rig;
    rig.load(healthy);
    std::optional<ModuleId> stuck;
    if (neighbour != Neighbour::None) {
      stuck = stuck_beside(healthy, neighbour == Neighbour::SameShard);
      rig.load(*stuck);
    }
    rig.register_client();

    std::shared_ptr<Stream> backlog;
    std::shared_ptr<Stream> more;
    if (stuck) {
      backlog = rig.stream(*stuck, kStuckPayload, Load{kStuckBacklog, 0}, kStuckTimeout);
      rig.start_all(backlog, kStuckBacklog);
      const auto run_seconds = static_cast<double>(kHealthyRequests) / kHealthyRate;
      more = rig.stream(*stuck, kStuckPayload, Load{static_cast<std::size_t>(run_seconds * kStuckRate), kStuckRate},
                        kStuckTimeout);
      rig.start(more);
      // The backlog is in place before the first healthy request.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    auto run = rig.stream(healthy, kHealthyPayload, Load{kHealthyRequests, kHealthyRate}, Duration{10, 0});
    auto finished = run->done.get_future();
    const auto start = Clock::now();
    for (auto _ : state) {
      rig.start(run);
      finished.wait();
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (backlog) backlog->done.get_future().wait();
    if (more) more->done.get_future().wait();

    f.p50_us = kyr::bench::percentile_us(run->latencies, 50);
    f.p99_us = kyr::bench::percentile_us(run->latencies, 99);
    f.max_us = kyr::bench::percentile_us(run->latencies, 100);
    state.counters["p50_us"] = f.p50_us;
    state.counters["p99_us"] = f.p99_us;
    state.counters["failed"] = static_cast<double>(run->failed.load());
    if (backlog) {
      f.stuck_sent = static_cast<double>(backlog->load.count + more->load.count);
      f.stuck_failed = static_cast<double>(backlog->failed.load() + more->failed.load());
      state.counters["neighbour_failed"] = f.stuck_failed;
    }
    if (run->failed.load() > 0) state.SkipWithError("healthy requests failed");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK_CAPTURE(BM_HealthyProcessModule, alone, Neighbour::None)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HealthyProcessModule, stuck_same_shard, Neighbour::SameShard)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HealthyProcessModule, stuck_other_shard, Neighbour::OtherShard)->Iterations(1)->UseManualTime();

void print_ratios() {
  const auto base = g_figures.find(Neighbour::None);
  if (base == g_figures.end() || base->second.p99_us == 0) return;
  const auto& b = base->second;
  std::printf("\nhealthy process module alone: p50 %.1f us, p99 %.1f us, max %.1f us\n", b.p50_us, b.p99_us, b.max_us);
  for (const auto& [neighbour, f] : g_figures) {
    if (neighbour == Neighbour::None || f.p99_us == 0) continue;
    const char* name = neighbour == Neighbour::SameShard ? "stuck_same_shard" : "stuck_other_shard";
    std::printf("%s: p50 %.1f us, p99 %.1f us, max %.1f us; the stuck module's requests failed %.0f of %.0f\n", name,
                f.p50_us, f.p99_us, f.max_us, f.stuck_failed, f.stuck_sent);
    std::printf("ROW process_stuck_neighbour/%s p99_us ours=%.1f peer=%.1f ratio=%.2f target=<=2\n", name, f.p99_us,
                b.p99_us, f.p99_us / b.p99_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A module that went away must not end the run through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
