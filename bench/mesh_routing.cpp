// Request/reply to a service on another node: a kind-6 ServiceRequest from this process's
// transport to a second process (this program again, with --far-side), whose transport
// hands it through the default service handler to its bus and an echo provider; beside
// the same request through this process's own bus (the local path) and through a
// nats-server between two connections (scripts/install-deps installs it).
//
// Latency: one caller, each request sent once the last is answered, p50/p90/p99 from
// send to reply. Throughput: 16 callers at once, answered requests per second.
// Run on the measurement cores, e.g. taskset -c 0-3 build/bench/bench/bench_mesh_routing.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace core = kyr::core;
namespace mesh = kyr::core::mesh;
namespace bus = kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloads[] = {0, 1024, 65536};
constexpr std::size_t kCallers = 16;
std::size_t latency_count(std::size_t payload) { return payload >= 65536 ? 2000 : 10000; }
std::size_t throughput_count(std::size_t payload) { return payload >= 65536 ? 8000 : 40000; }

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0, msgs_per_s = 0;
  std::size_t failed = 0;
};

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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figures f;
  f.p50 = kyr::bench::percentile_us(all, 50);
  f.p90 = kyr::bench::percentile_us(all, 90);
  f.p99 = kyr::bench::percentile_us(all, 99);
  f.msgs_per_s = static_cast<double>(all.size()) / seconds;
  f.failed = failed.load();
  return f;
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

std::map<std::string, Figures> mesh_path(core::Runtime& runtime) {
  std::map<std::string, Figures> out;
  const auto port = static_cast<std::uint16_t>(kyr::bench::free_port());
  FarSide far(port);
  auto transport = mesh::CapnpTransport::create(config_of("node-a", 0));
  (void)core::block_on(runtime, transport->start_transport());
  (void)core::block_on(runtime, transport->connect_peer("node-b", mesh::Endpoint(asio::ip::address_v4::loopback(), port)));
  for (const auto payload : kPayloads) {
    const mesh::Bytes body(payload, 'x');
    const auto call = [&](std::size_t) {
      mesh::ServiceRequest r{"echo", "c", mesh::ServiceMessage{"echo", body, 2, std::nullopt}};
      auto answer = core::block_on(runtime, transport->send_mesh_message("node-b", mesh::MeshMessage{std::move(r)}));
      if (!answer) return false;
      const auto* response = std::get_if<mesh::ServiceResponse>(&*answer);
      if (response == nullptr) return false;
      const auto* reply = std::get_if<mesh::ServiceResult::Reply>(&response->result.value);
      return reply != nullptr && reply->message.payload.size() == payload;
    };
    auto lat = drive(1, latency_count(payload), call);
    auto thr = drive(kCallers, throughput_count(payload), call);
    lat.msgs_per_s = thr.msgs_per_s;
    lat.failed += thr.failed;
    out[fmt::format("{}", payload)] = lat;
  }
  (void)core::block_on(runtime, transport->shutdown_transport());
  return out;
}

std::map<std::string, Figures> local_path(core::Runtime& runtime) {
  std::map<std::string, Figures> out;
  core::ModuleId client;
  auto b = echo_bus(runtime, &client);
  for (const auto payload : kPayloads) {
    auto body = std::make_shared<const std::vector<std::uint8_t>>(payload, 'x');
    const auto call = [&](std::size_t) {
      bus::BusMessage m;
      m.topic = "echo";
      m.payload = body;
      auto answer = core::block_on(runtime, b->send_request(client, core::MessageTarget::service("echo"), std::move(m),
                                                             core::Duration{10, 0}));
      return answer.has_value() && std::holds_alternative<bus::Response::Message>(answer->value);
    };
    auto lat = drive(1, latency_count(payload), call);
    auto thr = drive(kCallers, throughput_count(payload), call);
    lat.msgs_per_s = thr.msgs_per_s;
    lat.failed += thr.failed;
    out[fmt::format("{}", payload)] = lat;
  }
  (void)core::block_on(runtime, b->join_workers(std::chrono::seconds(1)));
  return out;
}

std::map<std::string, Figures> nats_path() {
  std::map<std::string, Figures> out;
  kyr::bench::NatsEchoPair pair("bench.echo");
  auto& requester = pair.requester();
  std::vector<std::mutex> locks(kCallers);
  std::vector<std::condition_variable> wakes(kCallers);
  std::vector<int> arrived(kCallers, 0);
  std::thread reader([&] {
    while (auto m = requester.next_message()) {
      const auto id = std::stoul(m->subject.substr(m->subject.rfind('.') + 1));
      std::lock_guard lock(locks[id]);
      ++arrived[id];
      wakes[id].notify_one();
    }
  });
  for (const auto payload : kPayloads) {
    const std::string body(payload, 'x');
    const auto run = [&](std::size_t callers, std::size_t count) {
      return drive(callers, count, [&](std::size_t c) {
        requester.publish("bench.echo", fmt::format("_INBOX.bench.{}", c), body);
        std::unique_lock lock(locks[c]);
        if (!wakes[c].wait_for(lock, std::chrono::seconds(30), [&] { return arrived[c] > 0; })) return false;
        --arrived[c];
        return true;
      });
    };
    auto lat = run(1, latency_count(payload));
    auto thr = run(kCallers, throughput_count(payload));
    lat.msgs_per_s = thr.msgs_per_s;
    lat.failed += thr.failed;
    out[fmt::format("{}", payload)] = lat;
  }
  requester.shutdown_reads();
  reader.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--far-side") return far_side(static_cast<std::uint16_t>(std::stoi(argv[2])));
  kyr::bench::QuietLog quiet;
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 2}};
  if (!runtime.start()) return 1;
  const auto mesh = mesh_path(runtime);
  const auto local = local_path(runtime);
  const auto nats = nats_path();
  std::printf("%-8s %-6s %10s %10s %10s %12s %7s\n", "path", "bytes", "p50_us", "p90_us", "p99_us", "msgs_per_s", "failed");
  for (const auto& [name, table] : {std::pair{"mesh", &mesh}, std::pair{"local", &local}, std::pair{"nats", &nats}}) {
    for (const auto payload : kPayloads) {
      const auto& f = table->at(fmt::format("{}", payload));
      std::printf("%-8s %-6zu %10.1f %10.1f %10.1f %12.0f %7zu\n", name, payload, f.p50, f.p90, f.p99, f.msgs_per_s,
                  f.failed);
    }
  }
  std::printf("\n%-6s %22s %24s\n", "bytes", "p90 mesh - local (us)", "msgs/s mesh / nats");
  for (const auto payload : kPayloads) {
    const auto key = fmt::format("{}", payload);
    std::printf("%-6zu %22.1f %24.2f\n", payload, mesh.at(key).p90 - local.at(key).p90,
                mesh.at(key).msgs_per_s / nats.at(key).msgs_per_s);
  }
  return 0;
}
