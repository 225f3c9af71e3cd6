// Request/reply between in-process modules through the real bus, side by side with
// nats-server request/reply on loopback in the same run.
//
// Latency: open loop. A driver thread issues requests at a fixed rate whatever the
// answers do, and each latency runs from the moment a request is issued to its reply, so
// a stall shows up in the tail instead of slowing the driver down. The same driver feeds
// both systems. Throughput: closed loop with a fixed number of requests in flight.
//
// "spread": eight echo modules on eight different shards, requests round-robin over
// them. "colliding": eight echo modules that all hash to one shard, so one worker carries
// everything. The echo handler answers with the request's own buffer, and the requester
// checks that the buffer it gets back is the one it sent: `copies` must stay 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/nats_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

struct QuietLog {
  struct Drop final : log::EventSink {
    void consume(const log::Event&) override {}
  };
  QuietLog() {
    (void)log::install(log::LogOutput{log::Filter(log::LevelFilter::Info), std::make_shared<Drop>()},
                       log::InstallOptions{.replay_early_events = false});
  }
  ~QuietLog() { log::global().uninstall(); }
};

constexpr std::size_t kServers = 8;
const std::size_t kRuntimeThreads = std::getenv("KYR_BENCH_THREADS") ? std::strtoul(std::getenv("KYR_BENCH_THREADS"), nullptr, 10) : 2;

SharedBytes payload_of(std::size_t size) { return std::make_shared<const std::vector<std::uint8_t>>(size, 0x5a); }

// Percentile of sorted samples, in microseconds.
double percentile_us(const std::vector<Clock::duration>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return std::chrono::duration<double, std::micro>(sorted[std::min(index, sorted.size() - 1)]).count();
}

struct LatencyFigures {
  double p50_us = 0;
  double p99_us = 0;
};

// Sleeps until each request's scheduled time on this thread, then calls `issue(i, sent)`
// with the moment it really issues it: the driver's own lateness in waking up is not the
// system's. `issue` must not block.
template <class Issue>
void drive_open_loop(std::size_t count, std::chrono::nanoseconds interval, Issue issue) {
  const auto start = Clock::now() + std::chrono::milliseconds(5);
  for (std::size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + interval * static_cast<long>(i));
    issue(i, Clock::now());
  }
}

// Waits until `count` completions were recorded.
class Completions {
 public:
  explicit Completions(std::size_t count) : latencies_(count), left_(count) {}
  void record(std::size_t i, Clock::time_point at) {
    latencies_[i] = Clock::now() - at;
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard lock(mutex_);
      done_ = true;
      cv_.notify_all();
    }
  }
  LatencyFigures wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    std::sort(latencies_.begin(), latencies_.end());
    return {percentile_us(latencies_, 50), percentile_us(latencies_, 99)};
  }

 private:
  std::vector<Clock::duration> latencies_;
  std::atomic<std::size_t> left_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------------
// The bus: one client module and eight echo modules on a run time of two threads.

asio::awaitable<void> echo_module(HandlerReceiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    BusMessage reply;
    reply.topic = std::move(got->message.topic);
    reply.payload = std::move(got->message.payload);  // the request's own buffer
    (void)got->reply.try_send(Response{Response::Message{std::move(reply)}});
  }
}

class BusRig {
 public:
  explicit BusRig(bool colliding) {
    (void)runtime_.start();
    registry_ = std::make_shared<registry::InMemoryRegistry>();
    // Eight module names on eight shards, or eight on one shard.
    std::vector<bool> taken(kShardCount, false);
    for (int n = 0; servers_.size() < kServers; ++n) {
      ModuleId id{"echo" + std::to_string(n), "1.0.0", "a"};
      const auto shard = shard_index(MessageTarget::module(id), kShardCount);
      if (colliding ? shard != 3 : taken[shard]) continue;
      taken[shard] = true;
      servers_.push_back(std::move(id));
    }
    client_ = ModuleId{"client", "1.0.0", "a"};
    block_on(runtime_, setup(this));
  }
  ~BusRig() {
    block_on(runtime_, teardown(bus_));
    bus_.reset();
    runtime_.stop();
    runtime_.join();
  }

  asio::awaitable<void> request(std::size_t i, SharedBytes payload) {
    BusMessage m;
    m.topic = "echo";
    m.payload = payload;
    // Arguments named first: g++ 12 mishandles temporaries built inside co_await.
    const Duration timeout{5, 0};
    MessageTarget target = MessageTarget::module(servers_[i % kServers]);
    auto answer = co_await bus_->send_request(client_, std::move(target), std::move(m), timeout);
    if (!answer) {
      errors.fetch_add(1);
      co_return;
    }
    const auto* reply = std::get_if<Response::Message>(&answer->value);
    if (reply == nullptr || reply->message.payload.get() != payload.get()) copies.fetch_add(1);
  }

  Runtime& runtime() { return runtime_; }

  std::atomic<std::uint64_t> copies{0};
  std::atomic<std::uint64_t> errors{0};

 private:
  static asio::awaitable<void> add_module(BusRig* rig, ModuleId id, bool server) {
    registry::ModuleCapabilities caps;
    (server ? caps.provides : caps.requires_).push_back("echo");
    registry::ModuleMetadata meta;
    meta.name = id.name;
    meta.version = id.version;
    (void)co_await rig->registry_->register_module(std::move(id), std::move(caps), std::move(meta));
  }
  static asio::awaitable<void> setup(BusRig* rig) {
    rig->bus_ = co_await AsyncMessageBus::create(rig->registry_);
    co_await add_module(rig, rig->client_, false);
    for (const auto& id : rig->servers_) {
      co_await add_module(rig, id, true);
      auto channel = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
      (void)co_await rig->bus_->register_handler(id, std::move(channel.first));
      asio::co_spawn(co_await asio::this_coro::executor, echo_module(std::move(channel.second)), asio::detached);
    }
  }
  static asio::awaitable<void> teardown(std::shared_ptr<AsyncMessageBus> bus) {
    co_await bus->join_workers(std::chrono::seconds(1));
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = kRuntimeThreads}};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<AsyncMessageBus> bus_;
  ModuleId client_;
  std::vector<ModuleId> servers_;
};

asio::awaitable<void> timed_request(BusRig* rig, std::size_t i, SharedBytes payload, Clock::time_point at,
                                    Completions* done) {
  co_await rig->request(i, std::move(payload));
  done->record(i, at);
}

LatencyFigures bus_latency(BusRig& rig, std::size_t size, std::size_t count, std::chrono::nanoseconds interval) {
  auto payload = payload_of(size);
  Completions done(count);
  drive_open_loop(count, interval, [&](std::size_t i, Clock::time_point at) {
    asio::co_spawn(rig.runtime().executor(), timed_request(&rig, i, payload, at, &done), asio::detached);
  });
  return done.wait();
}

// The same load issued by a coroutine on the run time, as a module's relay task would:
// no thread has to be woken to take a request.
asio::awaitable<void> drive_on_runtime(BusRig* rig, std::size_t count, std::chrono::nanoseconds interval,
                                       SharedBytes payload, Completions* done) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto start = Clock::now() + std::chrono::milliseconds(5);
  for (std::size_t i = 0; i < count; ++i) {
    timer.expires_at(start + interval * static_cast<long>(i));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::co_spawn(executor, timed_request(rig, i, payload, Clock::now(), done), asio::detached);
  }
}

LatencyFigures bus_latency_on_runtime(BusRig& rig, std::size_t size, std::size_t count,
                                      std::chrono::nanoseconds interval) {
  Completions done(count);
  auto driver = spawn_future(rig.runtime().executor(), drive_on_runtime(&rig, count, interval, payload_of(size), &done));
  auto figures = done.wait();
  driver.get();
  return figures;
}

asio::awaitable<void> closed_loop_lane(BusRig* rig, std::size_t lane, SharedBytes payload, Clock::time_point until,
                                       std::atomic<std::uint64_t>* replies) {
  for (std::size_t i = lane; Clock::now() < until; i += 7) {
    co_await rig->request(i, payload);
    replies->fetch_add(1);
  }
}

double bus_throughput(BusRig& rig, std::size_t size, std::size_t in_flight, std::chrono::milliseconds span) {
  auto payload = payload_of(size);
  std::atomic<std::uint64_t> replies{0};
  const auto start = Clock::now();
  const auto until = start + span;
  std::vector<std::future<void>> lanes;
  for (std::size_t lane = 0; lane < in_flight; ++lane) {
    lanes.push_back(spawn_future(rig.runtime().executor(), closed_loop_lane(&rig, lane, payload, until, &replies)));
  }
  for (auto& f : lanes) f.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(replies.load()) / seconds;
}

// ---------------------------------------------------------------------------------
// The peer: one responder connection echoing on subject "svc", one requester connection
// with its replies on an inbox subscription.

class NatsRig {
 public:
  NatsRig() : responder_(server_.port()), requester_(server_.port()) {
    responder_.subscribe("svc", 1);
    requester_.subscribe("_INBOX.bench.*", 2);
    responder_.flush();
    requester_.flush();
    responder_thread_ = std::thread([this] {
      while (auto m = responder_.next_message()) responder_.publish(m->reply_to, "", m->payload);
    });
    reader_thread_ = std::thread([this] {
      while (auto m = requester_.next_message()) {
        const auto dot = m->subject.rfind('.');
        const auto id = std::stoull(m->subject.substr(dot + 1));
        std::function<void(std::uint64_t)> sink;
        {
          std::lock_guard lock(sink_mutex_);
          sink = sink_;
        }
        if (sink) sink(id);
      }
    });
    // Let both subscriptions settle before the first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~NatsRig() {
    responder_.shutdown_reads();
    requester_.shutdown_reads();
    responder_thread_.join();
    reader_thread_.join();
  }

  void on_reply(std::function<void(std::uint64_t)> sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
  }
  void request(std::uint64_t id, const std::string& payload) {
    requester_.publish("svc", "_INBOX.bench." + std::to_string(id), payload);
  }

 private:
  kyr::bench::NatsServer server_;
  kyr::bench::NatsConnection responder_;
  kyr::bench::NatsConnection requester_;
  std::mutex sink_mutex_;
  std::function<void(std::uint64_t)> sink_;
  std::thread responder_thread_;
  std::thread reader_thread_;
};

LatencyFigures nats_latency(NatsRig& rig, std::size_t size, std::size_t count, std::chrono::nanoseconds interval) {
  const std::string payload(size, 'Z');
  Completions done(count);
  std::vector<Clock::time_point> scheduled(count);
  rig.on_reply([&](std::uint64_t id) { done.record(id, scheduled[id]); });
  drive_open_loop(count, interval, [&](std::size_t i, Clock::time_point at) {
    scheduled[i] = at;
    rig.request(i, payload);
  });
  auto figures = done.wait();
  rig.on_reply({});
  return figures;
}

double nats_throughput(NatsRig& rig, std::size_t size, std::size_t in_flight, std::chrono::milliseconds span) {
  const std::string payload(size, 'Z');
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> next{in_flight};
  std::atomic<std::size_t> outstanding{in_flight};
  const auto start = Clock::now();
  const auto until = start + span;
  std::mutex mutex;
  std::condition_variable cv;
  rig.on_reply([&](std::uint64_t) {
    replies.fetch_add(1);
    if (Clock::now() < until) {
      rig.request(next.fetch_add(1), payload);
    } else if (outstanding.fetch_sub(1) == 1) {
      std::lock_guard lock(mutex);
      cv.notify_all();
    }
  });
  for (std::size_t i = 0; i < in_flight; ++i) rig.request(i, payload);
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return outstanding.load() == 0; });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rig.on_reply({});
  return static_cast<double>(replies.load()) / seconds;
}

// ---------------------------------------------------------------------------------

struct Load {
  std::size_t count;
  std::chrono::nanoseconds interval;
};

Load load_for(std::size_t size) {
  // 1 MiB requests at a rate loopback can carry for the peer, smaller ones at 5000/s.
  if (size >= 1048576) return {400, std::chrono::milliseconds(5)};
  return {10000, std::chrono::microseconds(200)};
}

void BM_RequestReply_Latency(benchmark::State& state) {
  QuietLog quiet;
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool colliding = state.range(1) != 0;
  const bool on_runtime = state.range(2) != 0;
  const auto load = load_for(size);
  BusRig bus(colliding);
  NatsRig nats;
  LatencyFigures ours;
  LatencyFigures peer;
  for (auto _ : state) {
    ours = on_runtime ? bus_latency_on_runtime(bus, size, load.count, load.interval)
                      : bus_latency(bus, size, load.count, load.interval);
    peer = nats_latency(nats, size, load.count, load.interval);
  }
  state.counters["bus_p50_us"] = ours.p50_us;
  state.counters["bus_p99_us"] = ours.p99_us;
  state.counters["nats_p50_us"] = peer.p50_us;
  state.counters["nats_p99_us"] = peer.p99_us;
  state.counters["p50_ratio"] = ours.p50_us / peer.p50_us;
  state.counters["p99_ratio"] = ours.p99_us / peer.p99_us;
  state.counters["copies"] = static_cast<double>(bus.copies.load());
  state.counters["errors"] = static_cast<double>(bus.errors.load());
}
// caller 0: requests come from a thread outside the run time; 1: from a coroutine on it.
BENCHMARK(BM_RequestReply_Latency)
    ->ArgsProduct({{0, 1024, 1048576}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "colliding", "caller"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RequestReply_Throughput(benchmark::State& state) {
  QuietLog quiet;
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool colliding = state.range(1) != 0;
  const std::size_t in_flight = size >= 1048576 ? 8 : 64;
  const auto span = std::chrono::milliseconds(2000);
  BusRig bus(colliding);
  NatsRig nats;
  double ours = 0;
  double peer = 0;
  for (auto _ : state) {
    ours = bus_throughput(bus, size, in_flight, span);
    peer = nats_throughput(nats, size, in_flight, span);
  }
  state.counters["bus_msgs_per_s"] = ours;
  state.counters["nats_msgs_per_s"] = peer;
  state.counters["ratio"] = ours / peer;
  state.counters["copies"] = static_cast<double>(bus.copies.load());
  state.counters["errors"] = static_cast<double>(bus.errors.load());
}
BENCHMARK(BM_RequestReply_Throughput)
    ->ArgsProduct({{0, 1024, 1048576}, {0, 1}})
    ->ArgNames({"bytes", "colliding"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
