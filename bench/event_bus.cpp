// Publish -> deliver through the event bus, beside nats-server publish/subscribe on
// loopback (scripts/install-deps installs it).
//
// Latency: one event at a time, from the publish call to the subscriber holding it: a
// Channel subscriber, and a module subscriber reached through the real message bus. The
// peer: one publisher and one subscriber connection. Fan-out: events to 1,000 channel
// subscribers and to 1,000 modules, deliveries per second; the peer: 1,000 subscriptions
// of one subject; the floors: a plain loop pushing each event into 1,000 channels, and
// each event's handler envelope into 1,000 handler channels.
//
// Ours, the peer and the floor alternate, KYR_BENCH_ROUNDS rounds (3 by default); the
// figures are medians over the rounds. Besides the table, each figure is printed on one
// line
//   ROW <path> <metric> ours=<x> peer=<y> ratio=<r>
// with ratio = ours / peer (the peer being nats-server, or the floor where it says so).
//
// Run on the measurement cores, e.g. taskset -c 0-1 build/bench/bench/bench_event_bus;
// a table of ratios follows the benchmark output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/events/event_bus.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "support/nats_peer.hpp"
#include "support/register_module.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/rounds.hpp"

namespace {

using kyr::bench::rounds;
using kyr::bench::row;


namespace asio = boost::asio;
using namespace kyr::core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLatencyEvents = 5000;
constexpr std::size_t kFanOut = 1000;
constexpr std::size_t kFanOutEvents = 200;

// One value per round, by figure name ("module/p50_us").
std::map<std::string, std::vector<double>> g_rounds;

double figure(const std::string& key) {
  auto it = g_rounds.find(key);
  return it == g_rounds.end() ? 0 : kyr::bench::median(it->second);
}

using kyr::bench::percentile_us;

void report_latency(benchmark::State& state, const std::string& key, std::vector<std::int64_t> ns, double seconds) {
  state.SetIterationTime(seconds);
  const double p50 = percentile_us(ns, 50);
  const double p99 = percentile_us(ns, 99);
  g_rounds[key + "/p50_us"].push_back(p50);
  g_rounds[key + "/p99_us"].push_back(p99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  if (ns.size() != kLatencyEvents) state.SkipWithError("events lost");
}

void report_fanout(benchmark::State& state, const std::string& key, std::uint64_t deliveries, double seconds,
                   std::uint64_t expected) {
  state.SetIterationTime(seconds);
  const double rate = seconds > 0 ? static_cast<double>(deliveries) / seconds : 0;
  g_rounds[key + "/deliveries_per_s"].push_back(rate);
  state.counters["deliveries_per_s"] = rate;
  if (deliveries != expected) state.SkipWithError("deliveries lost");
}

// Module instances are named by UUIDs, as the host names them.
std::string instance_of(std::size_t k) { return fmt::format("5f0c2d7e-1b9a-4c3e-8d21-{:012x}", k); }

Event bench_event(const ModuleId& source, std::shared_ptr<const RequestContext> context) {
  Event e;
  e.topic = "bench.tick";
  e.source = source;
  e.timestamp = std::chrono::system_clock::now();
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(64, 0x5a);
  e.context = std::move(context);
  return e;
}

// Arrivals at the subscribers. Each subscriber's receiving task counts its own on a
// cache line of its own, as the peer's one reader counts without sharing; the driver is
// told once per subscriber, when it holds every event of the run, not at every arrival.
struct alignas(64) Tally {
  std::atomic<std::uint64_t> count{0};  // written by its subscriber's task alone
  std::atomic<std::uint64_t> wanted{~std::uint64_t{0}};
};

class Arrivals {
 public:
  Tally& tally() { return tallies_.emplace_back(); }
  void add(Tally& t) {
    const auto n = t.count.load(std::memory_order_relaxed) + 1;
    t.count.store(n, std::memory_order_relaxed);
    if (n != t.wanted.load(std::memory_order_relaxed)) return;
    if (complete_.fetch_add(1) + 1 != tallies_.size()) return;
    // Under the mutex, so the wake cannot fall between the waiter's check and its sleep.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  std::uint64_t value() const {
    std::uint64_t sum = 0;
    for (const auto& t : tallies_) sum += t.count.load();
    return sum;
  }
  // Before a run: each subscriber is to hold `more` events beyond what it holds now.
  void expect(std::uint64_t more) {
    complete_.store(0);
    for (auto& t : tallies_) t.wanted.store(t.count.load() + more);
  }
  // Until every subscriber holds what expect() asked for.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return complete_.load() >= tallies_.size(); });
  }

 private:
  std::deque<Tally> tallies_;  // never moved: the tasks hold them
  std::atomic<std::size_t> complete_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

asio::awaitable<void> drain_module(message_bus::HandlerReceiver rx, Arrivals* arrivals, Tally* tally) {
  std::optional<message_bus::HandlerEnvelope> slot;
  for (;;) {
    auto got = co_await rx.recv_into(slot);
    if (!got) co_return;
    slot.reset();
    arrivals->add(*tally);
  }
}

asio::awaitable<void> drain_channel(BoundedReceiver<Event> rx, Arrivals* arrivals, Tally* tally) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    arrivals->add(*tally);
  }
}

// A run time, a message bus with a publisher and `modules` subscriber modules, and an
// event bus on top.
class EventRig {
 public:
  explicit EventRig(std::size_t modules) {
    (void)runtime_.start();
    registry_ = registry::InMemoryRegistry::create();
    message_bus_ = block_on(runtime_, message_bus::AsyncMessageBus::create(registry_));
    event_bus_ = EventBus::make(message_bus_, services::InMemoryKvStore::create());
    add_module(publisher_, {}, {"sink.*"});
    context_ = std::make_shared<const RequestContext>(RequestContext::make(publisher_, {"eventbus.publish"}, "b"));
    const auto subscriber = RequestContext::make(publisher_, {"eventbus.subscribe"}, "b");
    for (std::size_t k = 0; k < modules; ++k) {
      ModuleId id{fmt::format("sink-{}", k), "1.0.0", instance_of(k)};
      add_module(id, {fmt::format("sink.{}", k)}, {});
      auto [tx, rx] = bounded_channel<message_bus::HandlerEnvelope>(message_bus::kHandlerChannelCapacity);
      (void)block_on(runtime_, message_bus_->register_handler(id, std::move(tx)));
      asio::co_spawn(runtime_.executor(), drain_module(std::move(rx), &arrivals_, &arrivals_.tally()), asio::detached);
      (void)block_on(runtime_, event_bus_->subscribe(subscriber, "bench.*", EventHandler{EventHandler::Module{id}}));
    }
  }
  ~EventRig() {
    block_on(runtime_, message_bus_->join_workers(std::chrono::seconds(5)));
    event_bus_.reset();
    message_bus_.reset();
    runtime_.stop();
    runtime_.join();
  }

  void add_channels(std::size_t n, std::size_t capacity) {
    const auto subscriber = RequestContext::make(publisher_, {"eventbus.subscribe"}, "b");
    for (std::size_t k = 0; k < n; ++k) {
      auto [tx, rx] = bounded_channel<Event>(capacity);
      (void)block_on(runtime_, event_bus_->subscribe(subscriber, "bench.*", EventHandler{std::move(tx)}));
      asio::co_spawn(runtime_.executor(), drain_channel(std::move(rx), &arrivals_, &arrivals_.tally()), asio::detached);
    }
  }

  // Publish one event at a time from a task of the run time; each latency ends when the
  // subscriber's own receiving task holds the event.
  template <class Receiver>
  std::pair<std::vector<std::int64_t>, double> latency(std::size_t events, Receiver rx) {
    auto drive = [](std::shared_ptr<EventBus> bus, ModuleId source, std::shared_ptr<const RequestContext> context,
                    Receiver receiver, std::size_t n) -> asio::awaitable<std::vector<std::int64_t>> {
      std::vector<std::int64_t> ns;
      ns.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto published = bus->publish(bench_event(source, context));
        (void)co_await std::move(published);
        auto got = receiver.recv();
        if (!(co_await std::move(got))) break;
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
      co_return ns;
    };
    const auto start = Clock::now();
    auto ns = block_on(runtime_, drive(event_bus_, publisher_, context_, std::move(rx), events));
    return {std::move(ns), std::chrono::duration<double>(Clock::now() - start).count()};
  }

  BoundedReceiver<Event> one_channel() {
    const auto subscriber = RequestContext::make(publisher_, {"eventbus.subscribe"}, "b");
    auto [tx, rx] = bounded_channel<Event>(1024);
    (void)block_on(runtime_, event_bus_->subscribe(subscriber, "bench.*", EventHandler{std::move(tx)}));
    return std::move(rx);
  }

  message_bus::HandlerReceiver one_module() {
    ModuleId id{"sink-one", "1.0.0", instance_of(0)};
    add_module(id, {"sink.one"}, {});
    auto [tx, rx] = bounded_channel<message_bus::HandlerEnvelope>(message_bus::kHandlerChannelCapacity);
    (void)block_on(runtime_, message_bus_->register_handler(id, std::move(tx)));
    const auto subscriber = RequestContext::make(publisher_, {"eventbus.subscribe"}, "b");
    (void)block_on(runtime_, event_bus_->subscribe(subscriber, "bench.*", EventHandler{EventHandler::Module{id}}));
    return std::move(rx);
  }

  // Publish `events` back to back; ends when every subscriber holds every event.
  std::pair<std::uint64_t, double> fanout(std::size_t events) {
    const auto before = arrivals_.value();
    arrivals_.expect(events);
    const auto start = Clock::now();
    // From one task of the run time, as a publishing module would: a hand-off from the
    // benchmark's own thread per event would be timed too.
    auto publish_all = [](std::shared_ptr<EventBus> bus, ModuleId source, std::shared_ptr<const RequestContext> context,
                          std::size_t n) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < n; ++i) {
        auto published = bus->publish(bench_event(source, context));
        (void)co_await std::move(published);
      }
    };
    block_on(runtime_, publish_all(event_bus_, publisher_, context_, events));
    arrivals_.wait();
    return {arrivals_.value() - before, std::chrono::duration<double>(Clock::now() - start).count()};
  }

  void add_module(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list) {
    kyr::bench::register_module(runtime_, *registry_, id, std::move(provides), std::move(requires_list));
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<message_bus::AsyncMessageBus> message_bus_;
  std::shared_ptr<EventBus> event_bus_;
  ModuleId publisher_{"bench-pub", "1.0.0", instance_of(99999)};
  std::shared_ptr<const RequestContext> context_;
  Arrivals arrivals_;
};

void BM_Latency_Channel(benchmark::State& state) {
  kyr::bench::QuietLog quiet;
  EventRig rig(0);
  auto rx = rig.one_channel();
  for (auto _ : state) {
    auto [ns, seconds] = rig.latency(kLatencyEvents, rx);
    report_latency(state, "channel", std::move(ns), seconds);
  }
}

void BM_Latency_Module(benchmark::State& state) {
  kyr::bench::QuietLog quiet;
  EventRig rig(0);
  auto rx = rig.one_module();
  for (auto _ : state) {
    auto [ns, seconds] = rig.latency(kLatencyEvents, rx);
    report_latency(state, "module", std::move(ns), seconds);
  }
}

void BM_FanOut_Channels(benchmark::State& state) {
  kyr::bench::QuietLog quiet;
  EventRig rig(0);
  rig.add_channels(kFanOut, kFanOutEvents);
  for (auto _ : state) {
    auto [n, seconds] = rig.fanout(kFanOutEvents);
    report_fanout(state, "channels", n, seconds, kFanOutEvents * kFanOut);
  }
}

void BM_FanOut_Modules(benchmark::State& state) {
  kyr::bench::QuietLog quiet;
  EventRig rig(kFanOut);
  for (auto _ : state) {
    auto [n, seconds] = rig.fanout(kFanOutEvents);
    report_fanout(state, "modules", n, seconds, kFanOutEvents * kFanOut);
  }
}

// The floor: each event copied into 1,000 channels by a plain loop.
void BM_FanOut_Floor(benchmark::State& state) {
  std::vector<BoundedSender<Event>> senders;
  std::vector<BoundedReceiver<Event>> receivers;
  for (std::size_t k = 0; k < kFanOut; ++k) {
    auto [tx, rx] = bounded_channel<Event>(kFanOutEvents);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  const ModuleId source{"bench-pub", "1.0.0", instance_of(99999)};
  for (auto _ : state) {
    std::uint64_t n = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFanOutEvents; ++i) {
      const auto e = bench_event(source, nullptr);
      for (const auto& tx : senders) n += tx.try_send(e).has_value() ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& rx : receivers) {
      while (rx.try_recv()) {
      }
    }
    report_fanout(state, "floor", n, seconds, kFanOutEvents * kFanOut);
  }
}

// The floor of the module rows: each event's envelope, as a module's handler receives
// it, copied into 1,000 handler channels by a plain loop.
void BM_FanOut_ModuleFloor(benchmark::State& state) {
  std::vector<message_bus::HandlerSender> senders;
  std::vector<message_bus::HandlerReceiver> receivers;
  for (std::size_t k = 0; k < kFanOut; ++k) {
    auto [tx, rx] = bounded_channel<message_bus::HandlerEnvelope>(message_bus::kHandlerChannelCapacity);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  const ModuleId source{"bench-pub", "1.0.0", instance_of(99999)};
  const auto no_reply = bounded_channel<message_bus::Response>(1).first;
  for (auto _ : state) {
    std::uint64_t n = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFanOutEvents; ++i) {
      message_bus::BusMessage message;
      message.topic = "event.bench.tick";
      message.payload = std::make_shared<const std::vector<std::uint8_t>>(64, 0x5a);
      for (const auto& tx : senders) {
        n += tx.try_send(message_bus::HandlerEnvelope{message, source, no_reply}).has_value() ? 1 : 0;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& rx : receivers) {
      while (rx.try_recv()) {
      }
    }
    report_fanout(state, "module_floor", n, seconds, kFanOutEvents * kFanOut);
  }
}

// ---- the peer ----

void nats_latency(benchmark::State& state) {
  kyr::bench::NatsServer server;
  kyr::bench::NatsConnection subscriber(server.port());
  kyr::bench::NatsConnection publisher(server.port());
  subscriber.subscribe("bench.tick", 1);
  // Publishing before the server holds the subscription loses the first event.
  subscriber.sync();
  const std::string payload(64, 'Z');
  for (auto _ : state) {
    std::vector<std::int64_t> ns;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kLatencyEvents; ++i) {
      const auto t0 = Clock::now();
      publisher.publish("bench.tick", "", payload);
      if (!subscriber.next_message()) break;
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    report_latency(state, "nats", std::move(ns), std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void nats_fanout(benchmark::State& state) {
  kyr::bench::NatsServer server;
  kyr::bench::NatsConnection subscriber(server.port());
  kyr::bench::NatsConnection publisher(server.port());
  for (std::size_t k = 0; k < kFanOut; ++k) subscriber.subscribe("bench.tick", static_cast<int>(k + 1));
  subscriber.sync();
  const std::string payload(64, 'Z');
  for (auto _ : state) {
    std::atomic<std::uint64_t> n{0};
    std::atomic<bool> reading{true};
    const auto start = Clock::now();
    std::thread reader([&] {
      while (n < kFanOutEvents * kFanOut && subscriber.next_message()) n.fetch_add(1);
      reading.store(false);
    });
    // A few events in flight at most: more and the server drops deliveries to its
    // subscriber as a slow consumer. Once the reader gave up (deliveries lost), nothing
    // more will come: stop publishing rather than wait for ever.
    for (std::size_t i = 0; i < kFanOutEvents && reading.load(); ++i) {
      while (i >= 4 && n.load() < (i - 4) * kFanOut && reading.load()) std::this_thread::yield();
      publisher.publish("bench.tick", "", payload);
    }
    reader.join();
    report_fanout(state, "nats_fanout", n.load(), std::chrono::duration<double>(Clock::now() - start).count(),
                  kFanOutEvents * kFanOut);
  }
}

void once(benchmark::internal::Benchmark* b) { b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); }

void register_round(int round) {
  const auto add = [round](const char* name, void (*fn)(benchmark::State&)) {
    once(benchmark::RegisterBenchmark(fmt::format("{}/round:{}", name, round).c_str(), fn));
  };
  add("BM_Latency_Channel", BM_Latency_Channel);
  add("BM_Latency_Module", BM_Latency_Module);
  add("nats_latency", nats_latency);
  add("BM_FanOut_Channels", BM_FanOut_Channels);
  add("BM_FanOut_Floor", BM_FanOut_Floor);
  add("BM_FanOut_ModuleFloor", BM_FanOut_ModuleFloor);
  add("BM_FanOut_Modules", BM_FanOut_Modules);
  add("nats_fanout", nats_fanout);
}

void print_ratios() {
  const double peer = figure("nats/p50_us");
  std::printf("\nLatency against nats-server pub/sub, 1 subscription, medians of the rounds\n");
  for (const char* key : {"channel", "module"}) {
    const double p50 = figure(fmt::format("{}/p50_us", key));
    std::printf("%-8s p50 %8.1f us  p99 %8.1f us  peer p50 %8.1f us  ours/peer %6.3fx\n", key, p50,
                figure(fmt::format("{}/p99_us", key)), peer, peer > 0 ? p50 / peer : 0.0);
  }
  const double nf = figure("nats_fanout/deliveries_per_s");
  const double floor = figure("floor/deliveries_per_s");
  const double module_floor = figure("module_floor/deliveries_per_s");
  std::printf("\nFan-out to %zu subscribers (targets: modules at least the peer's, channels at least 0.8x the floor)\n",
              kFanOut);
  for (const char* key : {"channels", "modules"}) {
    const double f = figure(fmt::format("{}/deliveries_per_s", key));
    const double own_floor = std::string_view(key) == "modules" ? module_floor : floor;
    std::printf("%-8s %12.0f deliveries/s  peer %12.0f (%.2fx)  floor %12.0f (%.2fx of floor)\n", key, f, nf,
                nf > 0 ? f / nf : 0.0, own_floor, own_floor > 0 ? f / own_floor : 0.0);
  }
  std::printf("\n");
  row("event_latency/channel", "p50_us", figure("channel/p50_us"), peer);
  row("event_latency/module", "p50_us", figure("module/p50_us"), peer);
  row("event_fanout_1000/modules", "deliveries_per_s", figure("modules/deliveries_per_s"), nf);
  row("event_fanout_1000/channels", "deliveries_per_s", figure("channels/deliveries_per_s"), nf);
  row("event_fanout_1000/channels_vs_floor", "deliveries_per_s", figure("channels/deliveries_per_s"), floor);
  row("event_fanout_1000/modules_vs_floor", "deliveries_per_s", figure("modules/deliveries_per_s"), module_floor);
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
