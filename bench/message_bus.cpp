// Request/reply between in-process modules through the real bus, beside the same traffic
// through a nats-server on loopback (scripts/install-deps installs it).
//
// One client module sends requests to eight responder modules, round robin, each of
// which answers with the request's own payload. "spread" puts the responders on eight
// different shards, "colliding" all on one. The driver is open loop: it sends on its own
// schedule and never waits for a reply before the next send: at a fixed rate for the
// latency runs; for the throughput runs as fast as a fixed number of requests in flight
// allows (lanes that each send again once answered).
// Latency is taken from the moment a request is handed over to its reply.
//
// The bus must never copy a payload: responders and the client check that they hold the
// very buffer the client sent, and count any other as a copy.
//
// Run on the measurement cores, e.g. taskset -c 0-1 build/bench/bench/bench_message_bus;
// a table of ratios to the peer follows the benchmark output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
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

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kResponders = 8;

enum class Mode { Latency, Throughput };

struct Load {
  std::size_t payload = 0;
  std::size_t count = 0;
  double rate = 0;         // requests per second (latency runs)
  std::size_t window = 0;  // requests in flight at most (throughput runs)
};

Load load_for(std::size_t payload, Mode mode) {
  const bool big = payload >= (1U << 20);
  // Well below what either side sustains, so the latency is that of a request, not of a queue.
  if (mode == Mode::Latency) return big ? Load{payload, 100, 20, 0} : Load{payload, 10000, 2000, 0};
  return big ? Load{payload, 3000, 0, 8} : Load{payload, 200000, 0, 256};
}

struct Outcome {
  double seconds = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t copies = 0;
  std::vector<std::int64_t> latencies_ns;
};

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double msgs_per_s = 0;
};
std::map<std::string, Figures> g_figures;

using kyr::bench::percentile_us;

void report(benchmark::State& state, const std::string& key, Mode mode, const Outcome& out) {
  state.SetIterationTime(out.seconds);
  const double rate = out.seconds > 0 ? static_cast<double>(out.completed) / out.seconds : 0;
  auto& f = g_figures[key];
  if (mode == Mode::Latency) {
    f.p50_us = percentile_us(out.latencies_ns, 50);
    f.p99_us = percentile_us(out.latencies_ns, 99);
    state.counters["p50_us"] = f.p50_us;
    state.counters["p99_us"] = f.p99_us;
  } else {
    f.msgs_per_s = rate;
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
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    auto& envelope = *got;
    if (envelope.message.payload != expected) copies->fetch_add(1);
    BusMessage reply;
    reply.topic = std::move(envelope.message.topic);
    reply.payload = std::move(envelope.message.payload);
    (void)envelope.reply.try_send(Response{Response::Message{std::move(reply)}});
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
    const auto start = Clock::now();
    if (load.window > 0) {
      for (std::size_t k = 0; k < load.window; ++k) asio::co_spawn(runtime_.executor(), kyr::bench::lane<BusRun, request>(run), asio::detached);
    } else {
      asio::co_spawn(runtime_.executor(), kyr::bench::drive_at_rate<BusRun, request>(run), asio::detached);
    }
    finished.wait();
    Outcome out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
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

void bus_bench(benchmark::State& state, bool colliding, Mode mode) {
  kyr::bench::QuietLog quiet;
  const auto load = load_for(static_cast<std::size_t>(state.range(0)), mode);
  BusRig rig(colliding);
  for (auto _ : state) {
    auto out = rig.run(load);
    report(state, fmt::format("bus_{}/{}", colliding ? "colliding" : "spread", load.payload), mode, out);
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

void nats_bench(benchmark::State& state, Mode mode) {
  const auto load = load_for(static_cast<std::size_t>(state.range(0)), mode);
  NatsRig rig;
  for (auto _ : state) {
    auto out = rig.run(load);
    report(state, fmt::format("nats/{}", load.payload), mode, out);
  }
}

void BM_Latency_Bus_Spread(benchmark::State& s) { bus_bench(s, false, Mode::Latency); }
void BM_Latency_Bus_Colliding(benchmark::State& s) { bus_bench(s, true, Mode::Latency); }
void BM_Latency_Nats(benchmark::State& s) { nats_bench(s, Mode::Latency); }
void BM_Throughput_Bus_Spread(benchmark::State& s) { bus_bench(s, false, Mode::Throughput); }
void BM_Throughput_Bus_Colliding(benchmark::State& s) { bus_bench(s, true, Mode::Throughput); }
void BM_Throughput_Nats(benchmark::State& s) { nats_bench(s, Mode::Throughput); }

constexpr std::int64_t kPayloads[] = {0, 1024, 1 << 20};

void sizes(benchmark::internal::Benchmark* b) {
  for (auto p : kPayloads) b->Arg(p);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Latency_Bus_Spread)->Apply(sizes);
BENCHMARK(BM_Latency_Bus_Colliding)->Apply(sizes);
BENCHMARK(BM_Latency_Nats)->Apply(sizes);
BENCHMARK(BM_Throughput_Bus_Spread)->Apply(sizes);
BENCHMARK(BM_Throughput_Bus_Colliding)->Apply(sizes);
BENCHMARK(BM_Throughput_Nats)->Apply(sizes);

void print_ratios() {
  std::printf("\nAgainst nats-server request/reply on loopback (targets: p50 at most 1/10, msgs/s at least 10x)\n");
  std::printf("%-10s %-10s %10s %10s %12s %12s %10s %12s\n", "payload", "shards", "p50 us", "peer p50", "p50 ratio",
              "msgs/s", "peer", "msgs ratio");
  for (auto p : kPayloads) {
    const auto peer = g_figures.find(fmt::format("nats/{}", p));
    if (peer == g_figures.end()) continue;
    for (const char* layout : {"spread", "colliding"}) {
      const auto ours = g_figures.find(fmt::format("bus_{}/{}", layout, p));
      if (ours == g_figures.end()) continue;
      const auto& o = ours->second;
      const auto& n = peer->second;
      std::printf("%-10lld %-10s %10.1f %10.1f %11.1fx %12.0f %10.0f %11.1fx\n", static_cast<long long>(p), layout,
                  o.p50_us, n.p50_us, o.p50_us > 0 ? n.p50_us / o.p50_us : 0.0, o.msgs_per_s, n.msgs_per_s,
                  n.msgs_per_s > 0 ? o.msgs_per_s / n.msgs_per_s : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
