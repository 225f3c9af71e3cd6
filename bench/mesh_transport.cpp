// Kind-6 request/reply between two mesh transports on loopback, plain TCP and TLS, beside
// a raw TCP echo of the same sizes (length prefix and payload, nothing else) and the same
// request/reply through a nats-server (scripts/install-deps installs it).
//
// Each of 1 or 16 callers sends its next request once its previous reply is in (closed
// loop). The mesh callers share the one pooled connection to the peer, as the transport
// does; the echo and nats callers have their own connection each (nats: one connection,
// replies routed by inbox). Latency is taken from the send to the reply.
//
// Run on the measurement cores, e.g. taskset -c 0-3 build/bench/bench/bench_mesh_transport;
// a table of ratios follows the benchmark output, with the process's minor page faults
// per round trip (fresh large buffers show there).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "support/nats_peer.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "../tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace mesh = kyr::core::mesh;
using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double msgs_per_s = 0;
  double faults_per_msg = 0;  // minor page faults of the whole process per round trip
};

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}
std::map<std::string, Figures> g_figures;

std::size_t requests_for(std::size_t payload) { return payload >= 1'000'000 ? 200 : payload >= 65536 ? 2000 : 20000; }

struct Samples {
  std::mutex mutex;
  std::vector<std::int64_t> ns;
  void add(std::vector<std::int64_t> more) {
    std::lock_guard lock(mutex);
    ns.insert(ns.end(), more.begin(), more.end());
  }
};

void report(benchmark::State& state, const std::string& key, Samples& samples, double seconds, long faults) {
  state.SetIterationTime(seconds);
  auto& f = g_figures[key];
  f.p50_us = kyr::bench::percentile_us(samples.ns, 50);
  f.p99_us = kyr::bench::percentile_us(samples.ns, 99);
  f.msgs_per_s = seconds > 0 ? static_cast<double>(samples.ns.size()) / seconds : 0;
  f.faults_per_msg = samples.ns.empty() ? 0 : static_cast<double>(faults) / static_cast<double>(samples.ns.size());
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["msgs_per_s"] = f.msgs_per_s;
  state.counters["faults_per_msg"] = f.faults_per_msg;
}

// --- Raw TCP echo -----------------------------------------------------------------

bool io_all(int fd, void* data, std::size_t n, bool reading) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const auto r = reading ? ::recv(fd, p, n, 0) : ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([fd] {
          std::vector<char> buf;
          for (;;) {
            std::uint32_t len = 0;
            if (!io_all(fd, &len, 4, true)) break;
            buf.resize(std::size_t{len} + 4);
            std::memcpy(buf.data(), &len, 4);
            // The reply in one send, as the transport writes a frame: the prefix sent on its
            // own would wake the caller once for it and once more for the payload.
            if (!io_all(fd, buf.data() + 4, len, true) || !io_all(fd, buf.data(), buf.size(), false)) break;
          }
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

void echo_bench(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto callers = static_cast<std::size_t>(state.range(1));
  const auto per_caller = requests_for(payload) / callers;
  EchoServer server;
  for (auto _ : state) {
    Samples samples;
    const auto faults = minor_faults();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c) {
      threads.emplace_back([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> out(payload + 4, 'x');
        std::uint32_t len = static_cast<std::uint32_t>(payload);
        std::memcpy(out.data(), &len, 4);
        std::vector<char> in(payload + 4);
        std::vector<std::int64_t> mine;
        for (std::size_t i = 0; i < per_caller; ++i) {
          const auto sent = Clock::now();
          if (!io_all(fd, out.data(), out.size(), false) || !io_all(fd, in.data(), in.size(), true)) break;
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
        }
        ::close(fd);
        samples.add(std::move(mine));
      });
    }
    for (auto& t : threads) t.join();
    report(state, fmt::format("echo/{}/{}", payload, callers), samples,
           std::chrono::duration<double>(Clock::now() - start).count(), minor_faults() - faults);
  }
}

// --- Mesh transport ---------------------------------------------------------------

asio::awaitable<std::expected<mesh::ServiceResult, std::string>> echo(mesh::ServiceRequest r) {
  co_return mesh::ServiceResult{mesh::ServiceResult::Reply{std::move(r.message)}};
}

asio::awaitable<void> mesh_caller(std::shared_ptr<mesh::CapnpTransport> client, std::size_t payload, std::size_t count,
                                  Samples* samples) {
  std::vector<std::int64_t> mine;
  mesh::ServiceMessage message{"bench", mesh::Bytes(payload, 'x'), 2, std::nullopt};
  for (std::size_t i = 0; i < count; ++i) {
    // The caller's own copy of its message is made before the clock starts: the echo and
    // nats callers send ready buffers too. Built before the await: g++ 12 may destroy a
    // temporary inside a co_await twice.
    mesh::MeshMessage request{mesh::ServiceRequest{"echo", "c", message}};
    const auto sent = Clock::now();
    auto reply = co_await client->send_mesh_message("srv", std::move(request));
    if (!reply || !std::holds_alternative<mesh::ServiceResponse>(*reply)) break;
    mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
  }
  samples->add(std::move(mine));
}

void mesh_bench(benchmark::State& state, bool tls) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto callers = static_cast<std::size_t>(state.range(1));
  const auto per_caller = requests_for(payload) / callers;
  kyr::core::Runtime runtime{kyr::core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  (void)runtime.start();
  // The serving node on a run time of its own, as another node's would be: on the
  // callers' one thread, a round trip would never wait for a thread to wake, which the
  // echo's (and any two nodes') round trip does.
  kyr::core::Runtime serving{kyr::core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  (void)serving.start();
  kyr::test::TestCa ca;
  auto config = [&](const std::string& id) {
    mesh::TransportConfig c;
    c.node_id = id;
    c.bind_addr = mesh::Endpoint(asio::ip::address_v4::loopback(), 0);
    c.plaintext = !tls;
    if (tls) {
      c.tls_client_config = mesh::tls_client_config(ca.node(id)).value();
      c.tls_server_config = mesh::tls_server_config(ca.node(id)).value();
    }
    return c;
  };
  auto server = mesh::CapnpTransport::create(config("srv"));
  auto client = mesh::CapnpTransport::create(config("cli"));
  server->register_handler("echo", std::make_shared<const mesh::MessageHandler>([](mesh::ServiceRequest r, std::string) { return echo(std::move(r)); }));
  (void)kyr::core::block_on(serving, server->start_transport());
  (void)kyr::core::block_on(runtime, client->start_transport());
  (void)kyr::core::block_on(runtime, client->connect_peer("srv", *server->bound_addr()));
  for (auto _ : state) {
    Samples samples;
    const auto faults = minor_faults();
    const auto start = Clock::now();
    std::vector<std::future<void>> running;
    for (std::size_t c = 0; c < callers; ++c) {
      running.push_back(asio::co_spawn(asio::make_strand(runtime.executor()),
                                       mesh_caller(client, payload, per_caller, &samples), asio::use_future));
    }
    for (auto& f : running) f.get();
    report(state, fmt::format("{}/{}/{}", tls ? "mesh_tls" : "mesh", payload, callers), samples,
           std::chrono::duration<double>(Clock::now() - start).count(), minor_faults() - faults);
  }
  (void)kyr::core::block_on(runtime, client->shutdown_transport());
  (void)kyr::core::block_on(serving, server->shutdown_transport());
}

// --- nats-server -------------------------------------------------------------------

void nats_bench(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto callers = static_cast<std::size_t>(state.range(1));
  const auto per_caller = requests_for(payload) / callers;
  kyr::bench::NatsEchoPair pair("bench.echo");
  kyr::bench::NatsInboxCallers inboxes(pair, callers);
  const std::string body(payload, 'x');
  for (auto _ : state) {
    Samples samples;
    const auto faults = minor_faults();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        std::vector<std::int64_t> mine;
        for (std::size_t i = 0; i < per_caller; ++i) {
          const auto sent = Clock::now();
          if (!inboxes.call(c, "bench.echo", body)) break;
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
        }
        samples.add(std::move(mine));
      });
    }
    for (auto& t : threads) t.join();
    report(state, fmt::format("nats/{}/{}", payload, callers), samples,
           std::chrono::duration<double>(Clock::now() - start).count(), minor_faults() - faults);
  }
}

void BM_Echo(benchmark::State& s) { echo_bench(s); }
void BM_Mesh(benchmark::State& s) { mesh_bench(s, false); }
void BM_MeshTls(benchmark::State& s) { mesh_bench(s, true); }
void BM_Nats(benchmark::State& s) { nats_bench(s); }

constexpr std::int64_t kPayloads[] = {64, 4096, 65536, 1'000'000};
constexpr std::int64_t kCallers[] = {1, 16};

void shapes(benchmark::internal::Benchmark* b) {
  for (auto p : kPayloads) {
    for (auto c : kCallers) b->Args({p, c});
  }
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Echo)->Apply(shapes);
BENCHMARK(BM_Mesh)->Apply(shapes);
BENCHMARK(BM_MeshTls)->Apply(shapes);
BENCHMARK(BM_Nats)->Apply(shapes);

// The cipher work of one TLS round trip, timed here: the request and the reply are each
// sealed on one side and opened on the other, in records of 16 KiB, with TLS 1.3's first
// suite (AES-256-GCM; opening costs about what sealing does). It is on the path whatever
// the transport does around it, so with the plain echo's time it bounds the TLS rows.
double cipher_us_per_round_trip(std::size_t payload) {
  constexpr std::size_t kRecord = 16384;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return 0;
  const unsigned char key[32] = {1};
  const unsigned char iv[12] = {2};
  std::vector<unsigned char> in(kRecord, 'x');
  std::vector<unsigned char> out(kRecord + 16);
  unsigned char tag[16];
  const std::size_t reps = std::max<std::size_t>(1, (64u << 20) / std::max<std::size_t>(payload, 1));
  bool ok = true;
  const auto start = Clock::now();
  for (std::size_t r = 0; r < reps && ok; ++r) {
    for (std::size_t done = 0; done < payload && ok; done += kRecord) {
      const int n = static_cast<int>(std::min(kRecord, payload - done));
      int len = 0;
      ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
           EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), n) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 4 * seconds / static_cast<double>(reps) * 1e6 : 0;
}

void print_cipher_floor() {
  std::printf("\nTLS floor, one caller: the plain echo's p50 plus the cipher work of a round trip\n");
  std::printf("%-8s %12s %9s %12s %14s %12s\n", "payload", "cipher us", "echo p50", "floor us", "floor/echo",
              "TLS p50/echo");
  for (auto p : kPayloads) {
    const auto echo = g_figures.find(fmt::format("echo/{}/1", p));
    const auto tls = g_figures.find(fmt::format("mesh_tls/{}/1", p));
    if (echo == g_figures.end() || echo->second.p50_us <= 0) continue;
    const double cipher = cipher_us_per_round_trip(static_cast<std::size_t>(p));
    const double e = echo->second.p50_us;
    std::printf("%-8lld %12.1f %9.1f %12.1f %13.2fx %11.2fx\n", static_cast<long long>(p), cipher, e, e + cipher,
                (e + cipher) / e, tls != g_figures.end() ? tls->second.p50_us / e : 0.0);
  }
}

void print_ratios() {
  std::printf("\nMesh kind-6 request/reply against a raw TCP echo and nats-server on loopback\n");
  std::printf("(targets: p50 at most 1.5x the echo in plain TCP, 2x with TLS; faster than nats-server)\n");
  std::printf("%-8s %-7s %-9s %9s %9s %9s %11s %9s %9s %10s %9s\n", "payload", "callers", "mode", "p50 us", "p99 us",
              "echo p50", "p50/echo", "msgs/s", "nats/s", "vs nats", "faults");
  for (auto p : kPayloads) {
    for (auto c : kCallers) {
      const auto echo = g_figures.find(fmt::format("echo/{}/{}", p, c));
      const auto nats = g_figures.find(fmt::format("nats/{}/{}", p, c));
      for (const char* mode : {"mesh", "mesh_tls"}) {
        const auto ours = g_figures.find(fmt::format("{}/{}/{}", mode, p, c));
        if (ours == g_figures.end() || echo == g_figures.end()) continue;
        const auto& o = ours->second;
        const double nats_rate = nats != g_figures.end() ? nats->second.msgs_per_s : 0;
        std::printf("%-8lld %-7lld %-9s %9.1f %9.1f %9.1f %10.2fx %9.0f %9.0f %9.2fx %9.1f\n", static_cast<long long>(p),
                    static_cast<long long>(c), mode, o.p50_us, o.p99_us, echo->second.p50_us,
                    echo->second.p50_us > 0 ? o.p50_us / echo->second.p50_us : 0.0, o.msgs_per_s, nats_rate,
                    nats_rate > 0 ? o.msgs_per_s / nats_rate : 0.0, o.faults_per_msg);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kyr::bench::QuietLog quiet;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  print_cipher_floor();
  return 0;
}
