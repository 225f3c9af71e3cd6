// Request/reply to a service on another node: a kind-6 ServiceRequest from this process's
// transport to a second process (this program again, with --far-side), whose transport
// hands it through the default service handler to its bus and an echo provider; beside
// the same request through this process's own bus (the local path) and through a
// nats-server between two connections (scripts/install-deps installs it).
//
// Closed loop: latency of one caller, each request sent once the last is answered;
// throughput of 16 callers at once. Open loop: requests sent on a fixed schedule whatever
// is still unanswered, at 50% and 80% of the lowest closed-loop throughput of the three
// paths in the same round, so every path is offered the same load; p50/p90/p99 from
// send to reply and answered requests per second. The paths take turns on each figure,
// KYR_BENCH_ROUNDS rounds (3 by default); the figures are medians over the rounds, also
// printed as ROW lines (ratio = mesh / peer).
// Run on the measurement cores, e.g. taskset -c 4-7 build/bench/bench/bench_mesh_routing.
// With `--mesh-only PAYLOAD CALLERS COUNT` only the mesh path's closed loop runs, once,
// and prints its figures: a steady load of one kind for perf record or perf sched; with
// a RATE after them, its open loop at that many requests a second instead.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh_routing/service_request_handler.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/free_port.hpp"
#include "support/nats_peer.hpp"
#include "support/open_loop.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/rounds.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace core = kyr::core;
namespace mesh = kyr::core::mesh;
namespace bus = kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloads[] = {0, 1024, 65536};
constexpr std::size_t kCallers = 16;
// The largest payload --mesh-only takes, so a mistyped size cannot ask for any amount of memory.
constexpr std::size_t kMaxProfiledPayload = std::size_t{64} << 20;
// The highest open-loop rate --mesh-only takes; the driver's schedule has nanosecond steps.
constexpr std::size_t kMaxOpenRate = 1'000'000;
// Its most callers (each a thread) and requests (each with a slot made up front in the
// open loop), so a mistyped number cannot ask for any number of threads or any memory.
constexpr std::size_t kMaxProfiledCallers = 1024;
constexpr std::size_t kMaxProfiledCount = 100'000'000;
std::size_t latency_count(std::size_t payload) { return payload >= 65536 ? 2000 : 10000; }
std::size_t throughput_count(std::size_t payload) { return payload >= 65536 ? 8000 : 40000; }

// Open-loop runs: this many requests at this rate.
struct Load {
  std::size_t count = 0;
  double rate = 0;
};
// Open-loop rates, as fractions of the lowest closed-loop capacity of the three paths in
// the same round: below every path's capacity, so latency is that of a request and the
// queue in front of it, not of a backlog growing without end.
constexpr double kOpenFractions[] = {0.5, 0.8};
// Each open-loop run lasts about this long, within these counts.
constexpr double kOpenSeconds = 1.5;
constexpr std::size_t kOpenMin = 2000;
constexpr std::size_t kOpenMax = 60000;

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0, msgs_per_s = 0;
  std::size_t failed = 0;
};

// Figures of a run; a latency below zero is a request that was not answered.
Figures figures_of(const std::vector<std::int64_t>& latencies, std::size_t failed, double seconds) {
  std::vector<std::int64_t> answered;
  answered.reserve(latencies.size());
  for (const auto ns : latencies) {
    if (ns >= 0) answered.push_back(ns);
  }
  Figures f;
  f.p50 = kyr::bench::percentile_us(answered, 50);
  f.p90 = kyr::bench::percentile_us(answered, 90);
  f.p99 = kyr::bench::percentile_us(answered, 99);
  f.msgs_per_s = static_cast<double>(answered.size()) / seconds;
  f.failed = failed;
  return f;
}

// Runs `callers` threads, each sending `count / callers` requests one after another with
// `call` (given the caller's index; true when answered); latencies of every answered
// request.
Figures drive(std::size_t callers, std::size_t count, const std::function<bool(std::size_t)>& call) {
  std::mutex mutex;
  std::vector<std::int64_t> all;
  std::atomic<std::size_t> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<std::int64_t> mine;
      for (std::size_t i = 0; i < count / callers; ++i) {
        const auto sent = Clock::now();
        if (!call(c)) {
          failed.fetch_add(1);
          continue;
        }
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
      }
      std::lock_guard lock(mutex);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return figures_of(all, failed.load(), std::chrono::duration<double>(Clock::now() - start).count());
}

// --- the node with the provider -------------------------------------------------------

asio::awaitable<void> echo(bus::HandlerReceiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    (void)got->reply.try_send(bus::Response{bus::Response::Message{std::move(got->message)}});
  }
}

asio::awaitable<core::Result<void>> add_provider(std::shared_ptr<core::registry::InMemoryRegistry> registry,
                                                  core::ModuleId id) {
  core::registry::ModuleCapabilities caps;
  caps.provides = {"echo"};
  core::registry::ModuleMetadata metadata;
  metadata.name = id.name;
  metadata.version = id.version;
  co_return co_await registry->register_module(std::move(id), std::move(caps), std::move(metadata));
}

// A bus with one echo provider "echo", serving on `runtime`.
std::shared_ptr<bus::AsyncMessageBus> echo_bus(core::Runtime& runtime, core::ModuleId* client) {
  auto registry = core::registry::InMemoryRegistry::create();
  const core::ModuleId provider{"echo", "1.0.0", "p"};
  (void)core::block_on(runtime, add_provider(registry, provider));
  if (client != nullptr) {
    *client = core::ModuleId{"client", "1.0.0", "c"};
    core::registry::ModuleCapabilities caps;
    caps.requires_ = {"echo"};
    core::registry::ModuleMetadata metadata;
    metadata.name = "client";
    metadata.version = "1.0.0";
    (void)core::block_on(runtime, registry->register_module(*client, caps, metadata));
  }
  auto b = core::block_on(runtime, bus::AsyncMessageBus::create(registry));
  auto [tx, rx] = core::bounded_channel<bus::HandlerEnvelope>(bus::kHandlerChannelCapacity);
  (void)core::block_on(runtime, b->register_handler(provider, std::move(tx)));
  asio::co_spawn(runtime.executor(), echo(std::move(rx)), asio::detached);
  return b;
}

mesh::TransportConfig config_of(std::string id, std::uint16_t port) {
  mesh::TransportConfig c;
  c.node_id = std::move(id);
  c.bind_addr = mesh::Endpoint(asio::ip::address_v4::loopback(), port);
  c.plaintext = true;
  return c;
}

volatile std::sig_atomic_t g_stop = 0;

int far_side(std::uint16_t port) {
  kyr::bench::QuietLog quiet;
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 2}};
  if (!runtime.start()) return 1;
  auto b = echo_bus(runtime, nullptr);
  auto transport = mesh::CapnpTransport::create(config_of("node-b", port));
  if (!core::block_on(runtime, transport->start_transport())) return 1;
  core::mesh_routing::install_service_request_handler(*transport, b, "node-b");
  std::printf("ready\n");
  std::fflush(stdout);
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)core::block_on(runtime, transport->shutdown_transport());
  (void)core::block_on(runtime, b->join_workers(std::chrono::seconds(1)));
  return 0;
}

// The far side as a child process, stopped on destruction.
class FarSide {
 public:
  explicit FarSide(std::uint16_t port) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto port_text = std::to_string(port);
    const char* argv[] = {self.c_str(), "--far-side", port_text.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start the far side");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[16] = {};
    const auto n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    if (n <= 0 || std::string(buf).rfind("ready", 0) != 0) throw std::runtime_error("far side did not start");
  }
  ~FarSide() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

 private:
  pid_t pid_ = -1;
};

// --- the three paths --------------------------------------------------------------------

// Calls `send(i)` for i below `count`, the i-th at i/rate seconds after the start, from
// the calling thread: the open-loop schedule every path shares.
template <class Send>
void on_schedule(double rate, std::size_t count, Send&& send) {
  const auto start = Clock::now();
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  for (std::size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + interval * static_cast<std::int64_t>(i));
    send(i);
  }
}

// One open-loop run of any path: request i goes out on schedule whether or not the
// earlier ones were answered; latency from its hand-over to the run time to its reply,
// so that a wait in the run time's queue counts too.
struct OpenRun {
  Load load;
  std::vector<Clock::time_point> handed;  // written by the driver before the hand-over
  std::vector<std::int64_t> latencies;
  std::atomic<std::size_t> completed{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> finished{0};
  std::promise<void> done;
  std::function<asio::awaitable<bool>()> call;
};

asio::awaitable<void> open_request(OpenRun* run, std::size_t i) {
  const auto sent = run->handed[i];
  const bool ok = co_await run->call();
  // A failed request has no latency; it is counted apart.
  run->latencies[i] = ok ? std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count() : -1;
  (ok ? run->completed : run->failed).fetch_add(1);
  if (run->finished.fetch_add(1) + 1 == run->load.count) run->done.set_value();
}

// Drives `call` at `rate` for `count` requests on `runtime`. The schedule is kept by a
// thread of its own, which hands each request to the run time as a module on another
// thread would, and as the nats peer's publisher does: a timer task in the run time would
// take its one busy worker's time from the path it measures.
Figures open_loop(core::Runtime& runtime, double rate, std::size_t count, std::function<asio::awaitable<bool>()> call) {
  auto run = std::make_shared<OpenRun>();
  run->load = Load{count, rate};
  run->latencies.assign(count, 0);
  run->handed.assign(count, Clock::time_point{});
  run->call = std::move(call);
  auto finished = run->done.get_future();
  const auto start = Clock::now();
  on_schedule(rate, count, [&](std::size_t i) {
    run->handed[i] = Clock::now();
    asio::co_spawn(runtime.executor(), kyr::bench::send_one<OpenRun, open_request>(run, i), asio::detached);
  });
  finished.wait();
  return figures_of(run->latencies, run->failed.load(), std::chrono::duration<double>(Clock::now() - start).count());
}

// Requests through this process's transport to the far side's bus.
class MeshPath {
 public:
  explicit MeshPath(core::Runtime& runtime)
      : runtime_(runtime), port_(static_cast<std::uint16_t>(kyr::bench::free_port())), far_(port_) {
    transport_ = mesh::CapnpTransport::create(config_of("node-a", 0));
    (void)core::block_on(runtime_, transport_->start_transport());
    (void)core::block_on(runtime_,
                         transport_->connect_peer("node-b", mesh::Endpoint(asio::ip::address_v4::loopback(), port_)));
  }
  ~MeshPath() { (void)core::block_on(runtime_, transport_->shutdown_transport()); }
  MeshPath(const MeshPath&) = delete;
  MeshPath& operator=(const MeshPath&) = delete;

  Figures closed(std::size_t payload, std::size_t callers, std::size_t count) {
    return drive(callers, count, [&](std::size_t) { return core::block_on(runtime_, call(transport_, body(payload))); });
  }
  Figures open(std::size_t payload, double rate, std::size_t count) {
    return open_loop(runtime_, rate, count, [t = transport_, b = body(payload)] { return call(t, b); });
  }

 private:
  static std::shared_ptr<const mesh::Bytes> body(std::size_t payload) {
    return std::make_shared<const mesh::Bytes>(payload, 'x');
  }
  static asio::awaitable<bool> call(std::shared_ptr<mesh::CapnpTransport> transport,
                                    std::shared_ptr<const mesh::Bytes> body) {
    mesh::ServiceRequest r{"echo", "c", mesh::ServiceMessage{"echo", *body, 2, std::nullopt}};
    auto answer = co_await transport->send_mesh_message("node-b", mesh::MeshMessage{std::move(r)});
    if (!answer) co_return false;
    const auto* response = std::get_if<mesh::ServiceResponse>(&*answer);
    if (response == nullptr) co_return false;
    const auto* reply = std::get_if<mesh::ServiceResult::Reply>(&response->result.value);
    co_return reply != nullptr && reply->message.payload.size() == body->size();
  }

  core::Runtime& runtime_;
  std::uint16_t port_;
  FarSide far_;
  std::shared_ptr<mesh::CapnpTransport> transport_;
};

// The same request through this process's own bus.
class LocalPath {
 public:
  explicit LocalPath(core::Runtime& runtime) : runtime_(runtime) { bus_ = echo_bus(runtime_, &client_); }
  ~LocalPath() { (void)core::block_on(runtime_, bus_->join_workers(std::chrono::seconds(1))); }
  LocalPath(const LocalPath&) = delete;
  LocalPath& operator=(const LocalPath&) = delete;

  Figures closed(std::size_t payload, std::size_t callers, std::size_t count) {
    auto b = body(payload);
    return drive(callers, count, [&](std::size_t) { return core::block_on(runtime_, call(bus_, client_, b)); });
  }
  Figures open(std::size_t payload, double rate, std::size_t count) {
    return open_loop(runtime_, rate, count,
                     [bus = bus_, client = client_, b = body(payload)] { return call(bus, client, b); });
  }

 private:
  static bus::SharedBytes body(std::size_t payload) {
    return std::make_shared<const std::vector<std::uint8_t>>(payload, 'x');
  }
  static asio::awaitable<bool> call(std::shared_ptr<bus::AsyncMessageBus> b, core::ModuleId client,
                                    bus::SharedBytes body) {
    bus::BusMessage m;
    m.topic = "echo";
    m.payload = std::move(body);
    auto answer =
        co_await b->send_request(client, core::MessageTarget::service("echo"), std::move(m), core::Duration{10, 0});
    co_return answer.has_value() && std::holds_alternative<bus::Response::Message>(answer->value);
  }

  core::Runtime& runtime_;
  core::ModuleId client_;
  std::shared_ptr<bus::AsyncMessageBus> bus_;
};

// The same request through a nats-server between a requester and a responder connection.
// A fresh server and connections per run: the peer's connections give up after 30 s
// without traffic, and the other paths' turns take longer than that.
class NatsPath {
 public:
  Figures closed(std::size_t payload, std::size_t callers, std::size_t count) {
    kyr::bench::NatsEchoPair pair("bench.echo");
    kyr::bench::NatsInboxCallers inbox(pair, kCallers);
    const std::string body(payload, 'x');
    return drive(callers, count, [&](std::size_t c) { return inbox.call(c, "bench.echo", body); });
  }
  // On a requester connection of its own, its replies read by one thread while this one
  // publishes on schedule.
  Figures open(std::size_t payload, double rate, std::size_t count) {
    kyr::bench::NatsEchoPair pair("bench.echo");
    kyr::bench::NatsConnection requester(pair.port());
    requester.subscribe("_INBOX.open.*", 1);
    requester.sync();
    const std::string body(payload, 'x');
    std::vector<std::int64_t> latencies(count, -1);
    std::vector<std::atomic<std::int64_t>> sent_at(count);
    std::atomic<std::size_t> completed{0};
    const auto origin = Clock::now();
    const auto since = [origin] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
    };
    std::thread reader([&] {
      for (std::size_t got = 0; got < count; ++got) {
        auto m = requester.next_message();
        if (!m) return;
        const auto i = std::stoul(m->subject.substr(m->subject.rfind('.') + 1));
        if (i >= count) continue;
        latencies[i] = since() - sent_at[i].load(std::memory_order_acquire);
        completed.fetch_add(1);
      }
    });
    const auto start = Clock::now();
    on_schedule(rate, count, [&](std::size_t i) {
      sent_at[i].store(since(), std::memory_order_release);
      requester.publish("bench.echo", fmt::format("_INBOX.open.{}", i), body);
    });
    reader.join();
    return figures_of(latencies, count - completed.load(), std::chrono::duration<double>(Clock::now() - start).count());
  }
};

// One value per round, by figure name ("mesh/0/open80/p90_us").
std::map<std::string, std::vector<double>> g_rounds;

void record(const std::string& key, const Figures& f, bool latency, bool rate) {
  if (latency) {
    g_rounds[key + "/p50_us"].push_back(f.p50);
    g_rounds[key + "/p90_us"].push_back(f.p90);
    g_rounds[key + "/p99_us"].push_back(f.p99);
  }
  if (rate) g_rounds[key + "/msgs_per_s"].push_back(f.msgs_per_s);
  g_rounds[key + "/failed"].push_back(static_cast<double>(f.failed));
}

double figure(const std::string& key) {
  auto it = g_rounds.find(key);
  return it == g_rounds.end() ? 0 : kyr::bench::median(it->second);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--far-side") return far_side(static_cast<std::uint16_t>(std::stoi(argv[2])));
  kyr::bench::QuietLog quiet;
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 2}};
  if (!runtime.start()) return 1;
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--mesh-only") {
    // Read before the far side starts: a bad number must not leave it running.
    std::size_t args[4] = {};
    const int given = argc - 2;
    for (int i = 0; i < given; ++i) {
      const std::string text = argv[2 + i];
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), args[i]);
      if (ec != std::errc() || end != text.data() + text.size() || (i == 0 && args[0] > kMaxProfiledPayload) ||
          (i == 1 && args[1] > kMaxProfiledCallers) || (i == 2 && args[2] > kMaxProfiledCount) ||
          (i == 3 && (args[3] == 0 || args[3] > kMaxOpenRate || args[2] == 0))) {
        std::fprintf(stderr,
                     "usage: %s --mesh-only PAYLOAD CALLERS COUNT [RATE] (whole numbers, PAYLOAD at most %zu, "
                     "CALLERS at most %zu, COUNT at most %zu and at least 1 with a RATE, RATE from 1 to %zu "
                     "requests a second)\n",
                     argv[0], kMaxProfiledPayload, kMaxProfiledCallers, kMaxProfiledCount, kMaxOpenRate);
        return 2;
      }
    }
    MeshPath mesh(runtime);
    const bool open = given == 4;
    const auto f = open ? mesh.open(args[0], static_cast<double>(args[3]), args[2])
                        : mesh.closed(args[0], std::max<std::size_t>(1, args[1]), args[2]);
    std::printf("mesh %s: p50 %.1f us, p90 %.1f us, p99 %.1f us, %.0f msgs/s, %zu failed\n", open ? "open" : "closed",
                f.p50, f.p90, f.p99, f.msgs_per_s, f.failed);
    return f.failed == 0 ? 0 : 1;
  }
  {
    MeshPath mesh(runtime);
    LocalPath local(runtime);
    NatsPath nats;
    // The three paths take turns on each figure, round after round.
    for (int round = 0; round < kyr::bench::rounds(); ++round) {
      for (const auto payload : kPayloads) {
        const auto closed = [&](auto& path, const char* name) {
          record(fmt::format("{}/{}/closed", name, payload), path.closed(payload, 1, latency_count(payload)), true, false);
          const auto thr = path.closed(payload, kCallers, throughput_count(payload));
          record(fmt::format("{}/{}/closed{}", name, payload, kCallers), thr, false, true);
          return thr.msgs_per_s;
        };
        const double capacity = std::min({closed(mesh, "mesh"), closed(local, "local"), closed(nats, "nats")});
        for (const auto fraction : kOpenFractions) {
          const double rate = fraction * capacity;
          const auto count = std::clamp(static_cast<std::size_t>(rate * kOpenSeconds), kOpenMin, kOpenMax);
          const auto key = [&](const char* name) { return fmt::format("{}/{}/open{:.0f}", name, payload, fraction * 100); };
          g_rounds[key("offered")].push_back(rate);
          record(key("mesh"), mesh.open(payload, rate, count), true, true);
          record(key("local"), local.open(payload, rate, count), true, true);
          record(key("nats"), nats.open(payload, rate, count), true, true);
        }
      }
    }
  }
  std::vector<std::string> modes{"closed"};
  for (const auto fraction : kOpenFractions) modes.push_back(fmt::format("open{:.0f}", fraction * 100));
  std::printf("medians of %d rounds; open loop at a fraction of the lowest closed-loop capacity of the round\n",
              kyr::bench::rounds());
  std::printf("%-6s %-6s %-8s %10s %10s %10s %10s %12s %7s\n", "path", "bytes", "mode", "offered", "p50_us", "p90_us",
              "p99_us", "msgs_per_s", "failed");
  for (const auto payload : kPayloads) {
    for (const char* name : {"mesh", "local", "nats"}) {
      for (const auto& mode : modes) {
        const auto key = fmt::format("{}/{}/{}", name, payload, mode);
        const double offered = figure(fmt::format("offered/{}/{}", payload, mode));
        const double rate = mode == "closed" ? figure(fmt::format("{}/{}/closed{}/msgs_per_s", name, payload, kCallers))
                                             : figure(key + "/msgs_per_s");
        std::printf("%-6s %-6zu %-8s %10.0f %10.1f %10.1f %10.1f %12.0f %7.0f\n", name, payload,
                    mode == "closed" ? "closed" : mode.c_str(), offered, figure(key + "/p50_us"),
                    figure(key + "/p90_us"), figure(key + "/p99_us"), rate, figure(key + "/failed"));
      }
    }
  }
  // Closed: latency of one caller, msgs/s of 16 callers; open: both from the same run.
  std::printf("\n%-6s %-8s %22s %20s\n", "bytes", "mode", "p90 mesh - local (us)", "msgs/s mesh / nats");
  for (const auto payload : kPayloads) {
    for (const auto& mode : modes) {
      const auto at = [&](const char* name, const char* metric) {
        if (std::string(metric) == "msgs_per_s" && mode == "closed") {
          return figure(fmt::format("{}/{}/closed{}/msgs_per_s", name, payload, kCallers));
        }
        return figure(fmt::format("{}/{}/{}/{}", name, payload, mode, metric));
      };
      std::printf("%-6zu %-8s %22.1f %20.2f\n", payload, mode.c_str(), at("mesh", "p90_us") - at("local", "p90_us"),
                  at("mesh", "msgs_per_s") / at("nats", "msgs_per_s"));
    }
  }
  std::printf("\n");
  for (const auto payload : kPayloads) {
    for (const auto& mode : modes) {
      const auto path = fmt::format("mesh_request_{}/{}", payload, mode);
      for (const char* metric : {"p50_us", "p90_us", "p99_us"}) {
        kyr::bench::row(path + "/vs_local", metric, figure(fmt::format("mesh/{}/{}/{}", payload, mode, metric)),
                        figure(fmt::format("local/{}/{}/{}", payload, mode, metric)));
        kyr::bench::row(path + "/vs_nats", metric, figure(fmt::format("mesh/{}/{}/{}", payload, mode, metric)),
                        figure(fmt::format("nats/{}/{}/{}", payload, mode, metric)));
      }
      const auto rate_key = [&](const char* name) {
        return mode == "closed" ? fmt::format("{}/{}/closed{}/msgs_per_s", name, payload, kCallers)
                                : fmt::format("{}/{}/{}/msgs_per_s", name, payload, mode);
      };
      kyr::bench::row(path + "/vs_nats", "msgs_per_s", figure(rate_key("mesh")), figure(rate_key("nats")));
    }
  }
  return 0;
}
