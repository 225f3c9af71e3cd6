// Admin requests over the admin socket: the handshake, then getStatus and clusterInfo
// (on a single-node mesh) on one session, beside redis-server answering PING on one
// Unix-socket connection (the peer) and a bare line echo over a Unix socket (the floor).
// All use the same client code.
//
// The admin server runs in this process on one thread with the session and handshake
// rate bounds lifted (the host's defaults cap a session at 100 requests a second, which
// is policy, not speed); it authenticates, re-checks the trust store, dispatches and
// writes an audit record for every request, as the host does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "cli/admin_connection.hpp"
#include "cli/admin_handshake.hpp"
#include "core/async/broadcast_channel.hpp"
#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/mesh_routing/local_mesh_cluster.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/admin_listener.hpp"
#include "host/admin/airlock_accept_loop.hpp"
#include "support/quiet_log.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyr::cli::AdminConnection;
using nlohmann::json;

const json kGetStatus = {{"method", "getStatus"}};
const json kClusterInfo = {{"method", "clusterInfo"}};

fs::path bench_dir() {
  static kyr::core::TempDir dir = kyr::core::TempDir::create("kyr-bench-admin-").value();
  return dir.path();
}

// A single-node mesh on loopback (its own run time), for the methods that need one.
class SingleNodeMesh {
 public:
  SingleNodeMesh() {
    if (!runtime_.start()) throw std::runtime_error("cannot start the run time");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    auto config = kyr::core::mesh::MeshConfig::make(bench_dir() / "mesh", port);
    config.tls_enabled = false;
    config.master_key.fill(7);
    kyr::core::mesh_routing::MeshClusterOptions options;
    options.runtime = &runtime_;
    options.temp_dir = bench_dir();
    auto made = kyr::core::block_on(runtime_, kyr::core::mesh_routing::create_cluster(std::move(config), options));
    if (!made) throw std::runtime_error(made.error().to_string());
    cluster_ = *made;
  }
  ~SingleNodeMesh() { kyr::core::block_on(runtime_, cluster_->shutdown()); }

  [[nodiscard]] std::shared_ptr<kyr::core::mesh::MeshCluster> cluster() const { return cluster_; }

  static SingleNodeMesh& get() {
    static SingleNodeMesh mesh;
    return mesh;
  }

 private:
  kyr::core::Runtime runtime_;
  std::shared_ptr<kyr::core::mesh_routing::LocalMeshCluster> cluster_;
};

// The admin server on its own thread, with an Admin operator whose key the client holds.
class AdminServer {
 public:
  AdminServer() : key_(kyr::core::security::Ed25519SigningKey::generate().value()), socket_(bench_dir() / "kyr.sock") {
    auto trust = std::make_shared<kyr::core::rbac::TrustStore>(
        kyr::core::rbac::TrustStore::open(bench_dir() / "trust_store.toml").value());
    (void)trust->add_operator(kyr::core::hex_encode(key_.public_key().bytes()), kyr::core::Role::Admin, "bench",
                              "bench");
    auto audit = kyr::core::rbac::AuditLogger::open(bench_dir() / "audit.jsonl").value();
    auto context = std::make_shared<kyr::host::AdminContext>();
    context->data_dir = bench_dir();
    context->node_id = "bench-node";
    context->started_at = std::chrono::system_clock::now();
    context->registry = kyr::core::registry::InMemoryRegistry::create();
    context->trust_store = trust;
    context->audit_logger = audit;
    context->mesh_cluster = SingleNodeMesh::get().cluster();
    auto options = std::make_shared<kyr::host::AirlockOptions>();
    options->limits.max_connections = 4096;
    options->limits.handshakes_per_second = 1'000'000'000;
    options->limits.requests_per_second = 1'000'000'000;
    auto listener = kyr::host::AdminListener::bind(io_.get_executor(), socket_);
    if (!listener) throw std::runtime_error("cannot bind the admin socket");
    auto [sender, receiver] = kyr::core::broadcast_channel<std::monostate>(1);
    stop_.emplace(std::move(sender));
    asio::co_spawn(io_,
                   kyr::host::run_airlock_accept_loop(0s, std::move(receiver), *listener, context, trust, audit, options),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AdminServer() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] const fs::path& socket() const { return socket_; }
  [[nodiscard]] const kyr::core::security::Ed25519SigningKey& key() const { return key_; }

  static AdminServer& get() {
    static AdminServer server;
    return server;
  }

 private:
  asio::io_context io_{1};
  kyr::core::security::Ed25519SigningKey key_;
  fs::path socket_;
  std::optional<kyr::core::BroadcastSender<std::monostate>> stop_;
  std::thread thread_;
};

// redis-server on a Unix socket of its own, persistence off; stopped at exit.
class RedisServer {
 public:
  RedisServer() : socket_(bench_dir() / "redis.sock") {
    std::vector<std::string> args = {"redis-server", "--port", "0", "--unixsocket", socket_.native(),
                                     "--unixsocketperm", "700", "--save", "", "--appendonly", "no",
                                     "--loglevel", "warning"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid_ > 0 && i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~RedisServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool running() const { return pid_ > 0 && fs::exists(socket_); }
  [[nodiscard]] const fs::path& socket() const { return socket_; }

  static RedisServer& get() {
    static RedisServer server;
    return server;
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Echoes whatever arrives, one connection at a time, on a thread of its own.
class EchoServer {
 public:
  EchoServer() : socket_(bench_dir() / "echo.sock") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot bind the echo socket");
    }
    std::thread([fd = listener_] {
      for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[65536];
        for (ssize_t n; (n = ::read(peer, buffer, sizeof(buffer))) > 0;) {
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(peer, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0) break;
            done += w;
          }
        }
        ::close(peer);
      }
    }).detach();
  }
  [[nodiscard]] const fs::path& socket() const { return socket_; }

  static EchoServer& get() {
    static EchoServer server;
    return server;
  }

 private:
  fs::path socket_;
  int listener_ = -1;
};

void BM_AdminHandshake(benchmark::State& state) {
  auto& server = AdminServer::get();
  for (auto _ : state) {
    auto connection = AdminConnection::connect(server.socket());
    if (!connection) {
      state.SkipWithError(connection.error().to_string().c_str());
      return;
    }
    auto result = kyr::cli::perform_handshake(*connection, server.key());
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdminHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One authenticated session sending `request` again and again; `answered` tells a real reply
// from an error reply.
template <typename Answered>
void admin_requests_on_one_session(benchmark::State& state, const auto& request, Answered answered) {
  auto& server = AdminServer::get();
  auto connection = AdminConnection::connect(server.socket());
  if (!connection || !kyr::cli::perform_handshake(*connection, server.key())) {
    state.SkipWithError("no admin session");
    return;
  }
  for (auto _ : state) {
    auto reply = connection->request(request);
    if (!reply || !answered(*reply)) {
      state.SkipWithError(reply ? reply->dump().c_str() : reply.error().to_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AdminGetStatusOneSession(benchmark::State& state) {
  admin_requests_on_one_session(state, kGetStatus, [](const auto& reply) { return reply.contains("uptime_ms"); });
}
BENCHMARK(BM_AdminGetStatusOneSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AdminClusterInfoOneSession(benchmark::State& state) {
  admin_requests_on_one_session(state, kClusterInfo,
                                [](const auto& reply) { return reply.value("has_quorum", false); });
}
BENCHMARK(BM_AdminClusterInfoOneSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RedisPingOneConnection(benchmark::State& state) {
  auto& redis = RedisServer::get();
  if (!redis.running()) {
    state.SkipWithError("redis-server is not installed or did not start: the peer figure is MISSING");
    return;
  }
  auto connection = AdminConnection::connect(redis.socket());
  if (!connection) {
    state.SkipWithError(connection.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto sent = connection->write_all("*1\r\n$4\r\nPING\r\n");
    auto pong = connection->read_line(64);
    if (!sent || !pong || *pong != "+PONG\r") {
      state.SkipWithError("unexpected answer to PING");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisPingOneConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawEchoFloor(benchmark::State& state) {
  auto connection = AdminConnection::connect(EchoServer::get().socket());
  if (!connection) {
    state.SkipWithError(connection.error().to_string().c_str());
    return;
  }
  const std::string line = kGetStatus.dump() + "\n";
  for (auto _ : state) {
    auto sent = connection->write_all(line);
    auto back = connection->read_line(1024);
    if (!sent || !back) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEchoFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's rate for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions the median stands for the benchmark (it is reported last).
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
      if (const auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rates_[run.run_name.function_name] = it->second.value;
      }
    }
  }
  [[nodiscard]] std::optional<double> rate(const std::string& name) const {
    const auto it = rates_.find(name);
    if (it == rates_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Filtered as the host's own output is; without an output every debug line of the
  // request path would be formatted and buffered.
  kyr::bench::QuietLog quiet;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.rate("BM_AdminGetStatusOneSession");
  const auto redis = reporter.rate("BM_RedisPingOneConnection");
  const auto floor = reporter.rate("BM_RawEchoFloor");
  if (ours && redis) {
    std::printf("getStatus / redis PING: %.0f / %.0f requests/s = %.2f (target >= 0.33: %s)\n", *ours, *redis,
                *ours / *redis, *ours / *redis >= 1.0 / 3.0 ? "met" : "NOT met");
  }
  if (const auto info = reporter.rate("BM_AdminClusterInfoOneSession"); info && redis) {
    std::printf("clusterInfo / redis PING: %.0f / %.0f requests/s = %.2f (target >= 0.33: %s)\n", *info, *redis,
                *info / *redis, *info / *redis >= 1.0 / 3.0 ? "met" : "NOT met");
  }
  if (ours && floor) std::printf("getStatus / raw echo floor: %.2f\n", *ours / *floor);
  if (redis && floor) std::printf("redis PING / raw echo floor: %.2f\n", *redis / *floor);
  benchmark::Shutdown();
  return 0;
}
