// A healthy module's request latency through the real bus while a neighbour on the same
// shard is stuck, against the same module with no neighbour. The neighbour either stops
// reading its handler channel (one envelope of room, never read) or reads and never
// answers; its clients keep sending it requests (200 ms timeout) and one-way messages
// at the same time, so its lane and its in-flight bound stay full for the whole run.
//
// Both runs are open loop at a fixed rate, well below what the bus sustains, so the
// figures are those of a request and not of a queue. The ratio of p99 with a stuck
// neighbour to p99 without one follows the benchmark output (target: within 2x), with
// how the neighbour's own senders fared (every request should fail within its timeout).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/shard_queue.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/open_loop.hpp"
#include "support/percentile.hpp"
#include "support/ratio_main.hpp"
#include "support/register_module.hpp"

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

enum class Neighbour { None, StopsReading, NeverAnswers };

constexpr std::size_t kRequests = 6000;
constexpr double kRate = 2000;           // healthy requests per second
constexpr double kNeighbourRate = 2000;  // requests and messages to the stuck neighbour per second
constexpr std::uint64_t kNeighbourTimeoutMs = 200;
constexpr std::size_t kPayload = 64;

Duration millis(std::uint64_t ms) { return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)}; }

struct Load {
  std::size_t count = 0;
  double rate = 0;
};

// One open-loop stream of requests to one module.
struct Stream {
  std::shared_ptr<AsyncMessageBus> bus;
  ModuleId client;
  ModuleId target;
  SharedBytes payload;
  Load load;
  Duration timeout;
  bool one_way_too = false;  // the neighbour's stream also sends a message per request
  std::vector<std::int64_t> latencies;  // of answered requests
  std::vector<std::int64_t> failures;   // time to each failure
  std::atomic<std::uint64_t> finished{0};
  std::mutex mutex;
  std::promise<void> done;
};

asio::awaitable<void> request_one(Stream* s, std::size_t) {
  BusMessage message;
  message.topic = "echo";
  message.payload = s->payload;
  if (s->one_way_too) (void)co_await s->bus->send_message(s->client, MessageTarget::module(s->target), message);
  const auto start = Clock::now();
  auto answer = co_await s->bus->send_request(s->client, MessageTarget::module(s->target), std::move(message),
                                              s->timeout);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  {
    std::lock_guard lock(s->mutex);
    (answer && std::holds_alternative<Response::Message>(answer->value) ? s->latencies : s->failures).push_back(took);
  }
  if (s->finished.fetch_add(1) + 1 == s->load.count) s->done.set_value();
}

// Answers every request with its own payload.
asio::awaitable<void> echo_handler(HandlerReceiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    HandlerEnvelope envelope = std::move(*got);
    BusMessage reply;
    reply.topic = envelope.message.topic;
    reply.payload = envelope.message.payload;
    (void)envelope.reply.try_send(Response{Response::Message{std::move(reply)}});
  }
}

// Reads every envelope and keeps its reply sender unanswered.
asio::awaitable<void> silent_handler(HandlerReceiver rx) {
  std::vector<BoundedSender<Response>> held;
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    held.push_back(std::move(got->reply));
  }
}

std::uint64_t shard_of(const ModuleId& id) { return shard_index(MessageTarget::module(id), kShardCount); }

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double neighbour_failed = 0;
  double neighbour_sent = 0;
  double neighbour_slowest_failure_ms = 0;
};
std::map<Neighbour, Figures> g_figures;

void BM_HealthyModule(benchmark::State& state, Neighbour neighbour) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  if (!runtime.start()) {
    state.SkipWithError("run time did not start");
    return;
  }
  auto registry = registry::InMemoryRegistry::create();
  auto bus = block_on(runtime, AsyncMessageBus::create(registry));
  const ModuleId stuck{"stuck", "1.0.0", "a"};
  ModuleId healthy;
  for (int i = 0;; ++i) {
    healthy = ModuleId{"healthy" + std::to_string(i), "1.0.0", "a"};
    if (shard_of(healthy) == shard_of(stuck)) break;
  }
  const ModuleId client{"client", "1.0.0", "a"};
  kyr::bench::register_module(runtime, *registry, healthy, {healthy.name}, {});
  kyr::bench::register_module(runtime, *registry, stuck, {stuck.name}, {});
  kyr::bench::register_module(runtime, *registry, client, {}, {healthy.name, stuck.name});

  auto healthy_channel = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
  (void)block_on(runtime, bus->register_handler(healthy, std::move(healthy_channel.first)));
  asio::co_spawn(runtime.executor(), echo_handler(std::move(healthy_channel.second)), asio::detached);

  std::optional<HandlerReceiver> unread;
  if (neighbour == Neighbour::StopsReading) {
    auto channel = bounded_channel<HandlerEnvelope>(1);
    (void)block_on(runtime, bus->register_handler(stuck, std::move(channel.first)));
    unread.emplace(std::move(channel.second));
  } else if (neighbour == Neighbour::NeverAnswers) {
    auto channel = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
    (void)block_on(runtime, bus->register_handler(stuck, std::move(channel.first)));
    asio::co_spawn(runtime.executor(), silent_handler(std::move(channel.second)), asio::detached);
  }

  const auto payload = std::make_shared<const std::vector<std::uint8_t>>(kPayload, std::uint8_t{7});
  std::shared_ptr<Stream> stuck_stream;
  const auto seconds = static_cast<double>(kRequests) / kRate;
  if (neighbour != Neighbour::None) {
    stuck_stream = std::make_shared<Stream>();
    stuck_stream->bus = bus;
    stuck_stream->client = client;
    stuck_stream->target = stuck;
    stuck_stream->payload = payload;
    stuck_stream->load = Load{static_cast<std::size_t>(seconds * kNeighbourRate), kNeighbourRate};
    stuck_stream->timeout = millis(kNeighbourTimeoutMs);
    stuck_stream->one_way_too = true;
    asio::co_spawn(runtime.executor(), kyr::bench::drive_at_rate<Stream, request_one>(stuck_stream), asio::detached);
  }

  auto run = std::make_shared<Stream>();
  run->bus = bus;
  run->client = client;
  run->target = healthy;
  run->payload = payload;
  run->load = Load{kRequests, kRate};
  run->timeout = millis(10000);
  auto finished = run->done.get_future();
  const auto start = Clock::now();
  for (auto _ : state) {
    asio::co_spawn(runtime.executor(), kyr::bench::drive_at_rate<Stream, request_one>(run), asio::detached);
    finished.wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (stuck_stream) stuck_stream->done.get_future().wait();

  auto& f = g_figures[neighbour];
  f.p50_us = kyr::bench::percentile_us(run->latencies, 50);
  f.p99_us = kyr::bench::percentile_us(run->latencies, 99);
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["failed"] = static_cast<double>(run->failures.size());
  if (stuck_stream) {
    f.neighbour_sent = static_cast<double>(stuck_stream->load.count);
    f.neighbour_failed = static_cast<double>(stuck_stream->failures.size());
    const auto slowest = std::max_element(stuck_stream->failures.begin(), stuck_stream->failures.end());
    f.neighbour_slowest_failure_ms = slowest == stuck_stream->failures.end() ? 0 : static_cast<double>(*slowest) / 1e6;
    state.counters["neighbour_failed"] = f.neighbour_failed;
    state.counters["neighbour_slowest_failure_ms"] = f.neighbour_slowest_failure_ms;
  }
  if (!run->failures.empty()) state.SkipWithError("healthy requests failed");

  (void)block_on(runtime, bus->join_workers(std::chrono::seconds(2)));
  bus.reset();
  unread.reset();
  runtime.stop();
}

BENCHMARK_CAPTURE(BM_HealthyModule, no_neighbour, Neighbour::None)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HealthyModule, neighbour_stops_reading, Neighbour::StopsReading)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HealthyModule, neighbour_never_answers, Neighbour::NeverAnswers)->Iterations(1)->UseManualTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void print_ratios() const {
    const auto base = g_figures.find(Neighbour::None);
    if (base == g_figures.end() || base->second.p99_us == 0) return;
    std::printf("healthy module alone: p50 %.1f us, p99 %.1f us\n", base->second.p50_us, base->second.p99_us);
    for (const auto& [neighbour, f] : g_figures) {
      if (neighbour == Neighbour::None) continue;
      const char* name = neighbour == Neighbour::StopsReading ? "stops reading" : "never answers";
      std::printf(
          "neighbour %s: p50 %.1f us (%.2fx), p99 %.1f us (%.2fx alone; target <= 2x: %s); neighbour's requests "
          "failed %.0f of %.0f, slowest failure %.1f ms (timeout %llu ms)\n",
          name, f.p50_us, f.p50_us / base->second.p50_us, f.p99_us, f.p99_us / base->second.p99_us,
          f.p99_us <= 2 * base->second.p99_us ? "met" : "not met", f.neighbour_failed, f.neighbour_sent,
          f.neighbour_slowest_failure_ms, static_cast<unsigned long long>(kNeighbourTimeoutMs));
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return kyr::bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
