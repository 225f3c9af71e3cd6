// Request/reply between in-process modules through the real bus, beside the same traffic
// through a nats-server on loopback (scripts/install-deps installs it).
//
// One client module sends requests to eight responder modules, round robin, each of
// which answers with the request's own payload. "spread" puts the responders on eight
// different shards, "colliding" all on one. The driver is open loop: it sends on its own
// schedule and never waits for a reply before the next send: at a fixed rate for the
// latency runs; for the throughput runs as fast as a fixed number of requests in flight
// allows (lanes that each send again once answered). The sequential run sends one
// request at a time; its floor is two threads of this process handing a token back and
// forth through futex wait/wake, measured in the same run. It also counts the heap
// allocations of the whole process per request: those through operator new, and apart
// from them those Asio makes for coroutine frames and handlers (through aligned_alloc,
// which this binary also counts).
// Latency is taken from the moment a request is handed over to its reply.
//
// The bus must never copy a payload: responders and the client check that they hold the
// very buffer the client sent, and count any other as a copy.
//
// Ours and the peer alternate, KYR_BENCH_ROUNDS rounds (3 by default); the figures are
// medians over the rounds. Besides the table, each figure is printed on one line
//   ROW <path> <metric> ours=<x> peer=<y> ratio=<r>
// with ratio = ours / peer (a figure without a peer prints peer=0 ratio=0).
//
// Run on the measurement cores, e.g. taskset -c 0-1 build/bench/bench/bench_message_bus;
// a table of ratios to the peer follows the benchmark output.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "support/quiet_log.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/shard_queue.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/nats_peer.hpp"
#include "support/open_loop.hpp"
#include "support/register_module.hpp"
#include "support/percentile.hpp"
#include "support/rounds.hpp"

// Every heap allocation of the process, for the allocations per request.
#include "support/counted_allocations.hpp"
#include "support/futex_floor.hpp"

namespace {

using kyr::bench::g_allocations;
using kyr::bench::g_frame_allocations;
using kyr::bench::median;
using kyr::bench::rounds;
using kyr::bench::row;

}  // namespace

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kResponders = 8;

enum class Mode { Latency, Throughput, Sequential };

struct Load {
  std::size_t payload = 0;
  std::size_t count = 0;
  double rate = 0;         // requests per second (latency runs)
  std::size_t window = 0;  // requests in flight at most (throughput and sequential runs)
};

Load load_for(std::size_t payload, Mode mode, std::size_t window) {
  const bool big = payload >= (1U << 20);
  // Well below what either side sustains, so the latency is that of a request, not of a queue.
  if (mode == Mode::Latency) return big ? Load{payload, 60, 20, 0} : Load{payload, 5000, 2000, 0};
  if (mode == Mode::Sequential) return Load{payload, 20000, 0, 1};
  return big ? Load{payload, 2000, 0, window} : Load{payload, 100000, 0, window};
}

struct Outcome {
  double seconds = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t copies = 0;
  std::uint64_t allocations = 0;
  std::uint64_t frame_allocations = 0;
  std::vector<std::int64_t> latencies_ns;
};

// One value per round, by figure name ("bus_spread/0/p50_us").
std::map<std::string, std::vector<double>> g_rounds;

double figure(const std::string& key) {
  auto it = g_rounds.find(key);
  return it == g_rounds.end() ? 0 : median(it->second);
}

using kyr::bench::percentile_us;

void report(benchmark::State& state, const std::string& key, Mode mode, const Outcome& out) {
  state.SetIterationTime(out.seconds);
  const double rate = out.seconds > 0 ? static_cast<double>(out.completed) / out.seconds : 0;
  if (mode == Mode::Throughput) {
    g_rounds[key + "/msgs_per_s"].push_back(rate);
  } else {
    const double p50 = percentile_us(out.latencies_ns, 50);
    const double p99 = percentile_us(out.latencies_ns, 99);
    g_rounds[key + "/p50_us"].push_back(p50);
    g_rounds[key + "/p99_us"].push_back(p99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
  }
  if (mode == Mode::Sequential && out.completed > 0) {
    const double per_request = static_cast<double>(out.allocations) / static_cast<double>(out.completed);
    g_rounds[key + "/allocs_per_request"].push_back(per_request);
    state.counters["allocs_per_request"] = per_request;
    const double frames = static_cast<double>(out.frame_allocations) / static_cast<double>(out.completed);
    g_rounds[key + "/frame_allocs_per_request"].push_back(frames);
    state.counters["frame_allocs_per_request"] = frames;
  }
  state.counters["msgs_per_s"] = rate;
  state.counters["failed"] = static_cast<double>(out.failed);
  state.counters["copies"] = static_cast<double>(out.copies);
  if (out.failed > 0) state.SkipWithError("requests failed");
}


// ---- our bus ----

struct BusRun {
  std::shared_ptr<AsyncMessageBus> bus;
  ModuleId client;
  std::vector<std::string> services;
  SharedBytes payload;
  Load load;
  std::vector<std::int64_t> latencies;
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> finished{0};
  std::atomic<std::uint64_t>* copies = nullptr;
  std::atomic<std::uint64_t> next{0};  // throughput runs: the next request to send
  std::promise<void> done;
};

asio::awaitable<void> serve(HandlerReceiver rx, SharedBytes expected, std::atomic<std::uint64_t>* copies) {
  std::optional<HandlerEnvelope> slot;
  for (;;) {
    auto got = co_await rx.recv_into(slot);
    if (!got) co_return;
    auto& envelope = *slot;
    if (envelope.message.payload != expected) copies->fetch_add(1);
    BusMessage reply;
    reply.topic = std::move(envelope.message.topic);
    reply.payload = std::move(envelope.message.payload);
    (void)envelope.reply.try_send(Response{Response::Message{std::move(reply)}});
    slot.reset();
  }
}

asio::awaitable<void> request(BusRun* run, std::size_t i) {
  BusMessage message;
  message.topic = run->services[i % kResponders];
  message.payload = run->payload;
  auto target = MessageTarget::service(run->services[i % kResponders]);
  const Duration timeout{5, 0};
  const auto sent = Clock::now();
  auto result = co_await run->bus->send_request(run->client, std::move(target), std::move(message), timeout);
  run->latencies[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
  if (result) {
    run->completed.fetch_add(1);
    const auto* reply = std::get_if<Response::Message>(&result->value);
    if (reply == nullptr || reply->message.payload != run->payload) run->copies->fetch_add(1);
  } else {
    run->failed.fetch_add(1);
    std::fprintf(stderr, "request failed: %s\n", result.error().to_string().c_str());
  }
  if (run->finished.fetch_add(1) + 1 == run->load.count) run->done.set_value();
}


class BusRig {
 public:
  explicit BusRig(bool colliding) {
    (void)runtime_.start();
    registry_ = registry::InMemoryRegistry::create();
    bus_ = block_on(runtime_, AsyncMessageBus::create(registry_));
    // Responder names chosen by the shard their module hashes to.
    std::vector<bool> taken(kShardCount, false);
    for (int n = 0; services_.size() < kResponders; ++n) {
      ModuleId id{fmt::format("echo-{}", n), "1.0.0", "a"};
      const auto shard = shard_index(MessageTarget::module(id), kShardCount);
      if (colliding ? shard != 0 : taken[shard]) continue;
      taken[shard] = true;
      services_.push_back(fmt::format("echo.{}", n));
      responders_.push_back(id);
    }
    add_module(client_, {}, {"echo.*"});
    for (std::size_t k = 0; k < kResponders; ++k) add_module(responders_[k], {services_[k]}, {});
  }
  ~BusRig() {
    block_on(runtime_, bus_->join_workers(std::chrono::seconds(5)));
    bus_.reset();
    runtime_.stop();
    runtime_.join();
  }

  Outcome run(const Load& load) {
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(load.payload, 0x5a);
    // Fresh handler channels per run, so each run's responders know its buffer.
    for (const auto& id : responders_) {
      auto [tx, rx] = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
      (void)block_on(runtime_, bus_->register_handler(id, std::move(tx)));
      asio::co_spawn(runtime_.executor(), serve(std::move(rx), payload, &copies_), asio::detached);
    }
    auto run = std::make_shared<BusRun>();
    run->bus = bus_;
    run->client = client_;
    run->services = services_;
    run->payload = payload;
    run->load = load;
    run->latencies.assign(load.count, 0);
    run->copies = &copies_;
    auto finished = run->done.get_future();
    copies_ = 0;
    // Warm the caches on the way (capabilities, providers) before anything is counted.
    if (load.window == 1) {
      auto warm = std::make_shared<BusRun>();
      warm->bus = bus_;
      warm->client = client_;
      warm->services = services_;
      warm->payload = payload;
      warm->load = Load{load.payload, 64, 0, 1};
      warm->latencies.assign(64, 0);
      warm->copies = &copies_;
      auto warmed = warm->done.get_future();
      asio::co_spawn(runtime_.executor(), kyr::bench::lane<BusRun, request>(warm), asio::detached);
      warmed.wait();
    }
    const auto allocations_before = g_allocations.load();
    const auto frames_before = g_frame_allocations.load();
    const auto start = Clock::now();
    if (load.window > 0) {
      for (std::size_t k = 0; k < load.window; ++k) asio::co_spawn(runtime_.executor(), kyr::bench::lane<BusRun, request>(run), asio::detached);
    } else {
      asio::co_spawn(runtime_.executor(), kyr::bench::drive_at_rate<BusRun, request>(run), asio::detached);
    }
    finished.wait();
    Outcome out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.allocations = g_allocations.load() - allocations_before;
    out.frame_allocations = g_frame_allocations.load() - frames_before;
    out.completed = run->completed.load();
    out.failed = run->failed.load();
    out.copies = copies_.load();
    out.latencies_ns = std::move(run->latencies);
    return out;
  }

 private:
  void add_module(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list) {
    kyr::bench::register_module(runtime_, *registry_, id, std::move(provides), std::move(requires_list));
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<AsyncMessageBus> bus_;
  ModuleId client_{"bench-client", "1.0.0", "a"};
  std::vector<ModuleId> responders_;
  std::vector<std::string> services_;
  std::atomic<std::uint64_t> copies_{0};
};

void bus_bench(benchmark::State& state, bool colliding, Mode mode, std::size_t payload, std::size_t window) {
  kyr::bench::QuietLog quiet;
  const auto load = load_for(payload, mode, window);
  BusRig rig(colliding);
  for (auto _ : state) {
    auto out = rig.run(load);
    report(state, fmt::format("bus_{}/{}/{}", colliding ? "colliding" : "spread", load.payload, load.window), mode,
           out);
  }
}

// ---- the peer ----

class NatsRig {
 public:
  NatsRig() : pair_("echo.*") {}

  Outcome run(const Load& load) {
    const std::string payload(load.payload, 'Z');
    std::vector<std::int64_t> latencies(load.count, 0);
    std::vector<std::atomic<std::int64_t>> sent_at(load.count);
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::uint64_t> completed{0};
    const auto origin = Clock::now();
    auto since = [origin] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count(); };

    std::thread reader([&] {
      for (std::size_t got = 0; got < load.count; ++got) {
        auto m = pair_.requester().next_message();
        if (!m) return;
        const auto i = std::stoul(m->subject.substr(m->subject.rfind('.') + 1));
        latencies[i] = since() - sent_at[i].load(std::memory_order_acquire);
        in_flight.fetch_sub(1);
        completed.fetch_add(1);
      }
    });

    const auto start = Clock::now();
    const auto interval = load.rate > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / load.rate))
                                        : std::chrono::nanoseconds(0);
    for (std::size_t i = 0; i < load.count; ++i) {
      if (load.window > 0) {
        while (in_flight.load() >= load.window) std::this_thread::yield();
      } else {
        std::this_thread::sleep_until(start + interval * static_cast<std::int64_t>(i));
      }
      in_flight.fetch_add(1);
      sent_at[i].store(since(), std::memory_order_release);
      pair_.requester().publish(fmt::format("echo.{}", i % kResponders), fmt::format("_INBOX.bench.{}", i), payload);
    }
    reader.join();
    Outcome out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.completed = completed.load();
    out.failed = load.count - out.completed;
    out.latencies_ns = std::move(latencies);
    return out;
  }

 private:
  kyr::bench::NatsEchoPair pair_;
};

void nats_bench(benchmark::State& state, Mode mode, std::size_t payload, std::size_t window) {
  const auto load = load_for(payload, mode, window);
  NatsRig rig;
  for (auto _ : state) {
    auto out = rig.run(load);
    report(state, fmt::format("nats/{}/{}", load.payload, load.window), mode, out);
  }
}

// ---- the floor: two threads handing a token back and forth through futex wait/wake ----

void futex_floor(benchmark::State& state) {
  const std::size_t count = load_for(0, Mode::Sequential, 1).count;
  for (auto _ : state) {
    Outcome out;
    const auto start = Clock::now();
    out.latencies_ns = kyr::bench::futex_round_trips(count, 0);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.completed = count;
    report(state, "futex/0/1", Mode::Sequential, out);
  }
}

// ---- the runs, alternating ours and the peer ----

constexpr std::size_t kPayloads[] = {0, 1024, 1 << 20};
constexpr std::size_t kWindows[] = {64, 256};
constexpr std::size_t kBigWindow = 8;

std::vector<std::size_t> windows_for(std::size_t payload) {
  if (payload >= (1U << 20)) return {kBigWindow};
  return {std::begin(kWindows), std::end(kWindows)};
}

void register_round(int round) {
  auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  const auto named = [round](const std::string& what) { return fmt::format("{}/round:{}", what, round); };
  once(benchmark::RegisterBenchmark(named("Sequential_Bus_Spread/0").c_str(), [](benchmark::State& s) {
    bus_bench(s, false, Mode::Sequential, 0, 1);
  }));
  once(benchmark::RegisterBenchmark(named("Sequential_FutexFloor").c_str(), futex_floor));
  for (const auto payload : kPayloads) {
    once(benchmark::RegisterBenchmark(named(fmt::format("Latency_Bus_Spread/{}", payload)).c_str(),
                                      [payload](benchmark::State& s) { bus_bench(s, false, Mode::Latency, payload, 0); }));
    once(benchmark::RegisterBenchmark(named(fmt::format("Latency_Nats/{}", payload)).c_str(),
                                      [payload](benchmark::State& s) { nats_bench(s, Mode::Latency, payload, 0); }));
    once(benchmark::RegisterBenchmark(named(fmt::format("Latency_Bus_Colliding/{}", payload)).c_str(),
                                      [payload](benchmark::State& s) { bus_bench(s, true, Mode::Latency, payload, 0); }));
    for (const auto window : windows_for(payload)) {
      const auto suffix = fmt::format("{}/inflight:{}", payload, window);
      once(benchmark::RegisterBenchmark(named("Throughput_Bus_Spread/" + suffix).c_str(),
                                        [payload, window](benchmark::State& s) {
                                          bus_bench(s, false, Mode::Throughput, payload, window);
                                        }));
      once(benchmark::RegisterBenchmark(named("Throughput_Nats/" + suffix).c_str(),
                                        [payload, window](benchmark::State& s) {
                                          nats_bench(s, Mode::Throughput, payload, window);
                                        }));
      once(benchmark::RegisterBenchmark(named("Throughput_Bus_Colliding/" + suffix).c_str(),
                                        [payload, window](benchmark::State& s) {
                                          bus_bench(s, true, Mode::Throughput, payload, window);
                                        }));
    }
  }
}

void print_ratios() {
  std::printf("\nAgainst nats-server request/reply on loopback, medians of the rounds\n");
  std::printf("(targets: p50 at most 1/10 of the peer's, msgs/s at least 10x, sequential p50 at most 2x the futex floor)\n");
  std::printf("%-10s %-10s %10s %10s %12s\n", "payload", "shards", "p50 us", "peer p50", "ours/peer");
  for (const auto p : kPayloads) {
    const double peer = figure(fmt::format("nats/{}/0/p50_us", p));
    for (const char* layout : {"spread", "colliding"}) {
      const double ours = figure(fmt::format("bus_{}/{}/0/p50_us", layout, p));
      std::printf("%-10zu %-10s %10.1f %10.1f %11.3fx\n", p, layout, ours, peer, peer > 0 ? ours / peer : 0.0);
    }
  }
  std::printf("%-10s %-10s %-10s %12s %12s %12s\n", "payload", "shards", "in flight", "msgs/s", "peer", "ours/peer");
  for (const auto p : kPayloads) {
    for (const auto w : windows_for(p)) {
      const double peer = figure(fmt::format("nats/{}/{}/msgs_per_s", p, w));
      for (const char* layout : {"spread", "colliding"}) {
        const double ours = figure(fmt::format("bus_{}/{}/{}/msgs_per_s", layout, p, w));
        std::printf("%-10zu %-10s %-10zu %12.0f %12.0f %11.2fx\n", p, layout, w, ours, peer,
                    peer > 0 ? ours / peer : 0.0);
      }
    }
  }
  const double seq = figure("bus_spread/0/1/p50_us");
  const double floor = figure("futex/0/1/p50_us");
  const double allocs = figure("bus_spread/0/1/allocs_per_request");
  const double frames = figure("bus_spread/0/1/frame_allocs_per_request");
  std::printf(
      "sequential p50 %.1f us, futex ping-pong floor %.1f us (%.2fx); %.1f allocations per request, and %.1f by Asio "
      "(coroutine frames, handlers)\n\n",
      seq, floor, floor > 0 ? seq / floor : 0.0, allocs, frames);

  for (const auto p : kPayloads) {
    for (const char* layout : {"spread", "colliding"}) {
      row(fmt::format("bus_request_{}/open_loop/{}", p, layout), "p50_us",
          figure(fmt::format("bus_{}/{}/0/p50_us", layout, p)), figure(fmt::format("nats/{}/0/p50_us", p)));
      for (const auto w : windows_for(p)) {
        row(fmt::format("bus_request_{}/inflight_{}/{}", p, w, layout), "msgs_per_s",
            figure(fmt::format("bus_{}/{}/{}/msgs_per_s", layout, p, w)),
            figure(fmt::format("nats/{}/{}/msgs_per_s", p, w)));
      }
    }
  }
  row("bus_request_0/sequential", "p50_us", seq, floor);
  row("bus_request_0/sequential", "allocs_per_request", allocs, 0);
  row("bus_request_0/sequential", "frame_allocs_per_request", frames, 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int r = 1; r <= rounds(); ++r) register_round(r);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
