// Three-node KvPut: three kyr-raft-node processes on loopback, closed-loop clients on
// the leader (1, 16, 64 of them), beside etcd 3.4 with three loopback members and
// keep-alive clients on its v3 HTTP/JSON gateway, in turns within one run. Both sides
// write each entry durably (fsync) before answering; both run without TLS.
//
//   bench_raft_cluster [SECONDS per measurement, default 5] [APPLY_BATCH, entries per
//                      state machine commit on our nodes; default: the node's own]
//
// Prints `ROW raft_cluster/kv_put/<clients>/<metric> ours=.. peer=.. ratio=.. target=..`.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/formats/encoding.hpp"
#include "support/free_port.hpp"
#include "support/percentile.hpp"
#include "support/raft_node_client.hpp"

extern char** environ;
extern const char* const kyr_bench_raft_node;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Process {
 public:
  explicit Process(std::vector<std::string> args, const fs::path& log) {
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&a, STDERR_FILENO, (log.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &a, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
    posix_spawn_file_actions_destroy(&a);
  }
  ~Process() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

 private:
  pid_t pid_ = -1;
};

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive HTTP/1.1 connection: POST with a JSON body, the response body back.
class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {}
  ~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpClient(HttpClient&& o) noexcept : port_(o.port_), fd_(o.fd_) { o.fd_ = -1; }
  HttpClient(const HttpClient&) = delete;

  std::optional<std::string> post(const std::string& path, const std::string& body) {
    if (fd_ < 0) fd_ = connect_loopback(port_);
    if (fd_ < 0) return std::nullopt;
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send_all(req)) return fail();
    // Headers, then Content-Length bytes (the gateway answers with a length).
    std::string in;
    std::size_t header_end = std::string::npos;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(in)) return fail();
    }
    const auto lower = in.substr(0, header_end);
    auto at = lower.find("Content-Length: ");
    if (at == std::string::npos) at = lower.find("content-length: ");
    if (at == std::string::npos) return fail();
    const auto len = std::stoul(lower.substr(at + 16));
    while (in.size() < header_end + 4 + len) {
      if (!read_more(in)) return fail();
    }
    if (lower.compare(0, 12, "HTTP/1.1 200") != 0) return fail();
    return in.substr(header_end + 4, len);
  }

 private:
  std::optional<std::string> fail() {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const auto n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_more(std::string& in) {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int port_;
  int fd_ = -1;
};

struct Figures {
  double ops_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t failed = 0;
};

// `clients` threads, each sending one put after another for `seconds`.
Figures closed_loop(int clients, double seconds, const std::function<std::function<bool(std::uint64_t)>()>& make_client) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::vector<std::int64_t>> lat(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto put = make_client();
      std::uint64_t i = static_cast<std::uint64_t>(c) << 32;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        const bool ok = put(i++);
        const auto t1 = Clock::now();
        if (ok) {
          lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.ops_per_s = static_cast<double>(all.size()) / elapsed;
  f.p50_us = kyr::bench::percentile_us(all, 50);
  f.p99_us = kyr::bench::percentile_us(all, 99);
  f.failed = failed.load();
  return f;
}

std::string value_of(std::uint64_t i) {
  std::string v(64, 'v');
  const auto s = std::to_string(i);
  v.replace(0, s.size(), s);
  return v;
}

struct OurCluster {
  fs::path dir;
  std::vector<int> client_ports;
  std::vector<std::unique_ptr<Process>> nodes;

  OurCluster(const fs::path& root, const std::string& apply_batch) : dir(root / "kyr") {
    const std::vector<std::string> names{"alpha", "beta", "gamma"};
    std::vector<int> raft_ports;
    for (std::size_t i = 0; i < names.size(); ++i) {
      raft_ports.push_back(kyr::bench::free_port());
      client_ports.push_back(kyr::bench::free_port());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::vector<std::string> args{kyr_bench_raft_node, "--id", names[i], "--listen",
                                    "127.0.0.1:" + std::to_string(raft_ports[i]), "--client",
                                    "127.0.0.1:" + std::to_string(client_ports[i]), "--data", (dir / names[i]).string(),
                                    "--plaintext", "1", "--election-ms", "1000", "--heartbeat-ms", "100"};
      if (!apply_batch.empty()) {
        args.push_back("--apply-batch");
        args.push_back(apply_batch);
      }
      for (std::size_t j = 0; j < names.size(); ++j) {
        if (j != i) {
          args.push_back("--peer");
          args.push_back(names[j] + "=127.0.0.1:" + std::to_string(raft_ports[j]));
        }
      }
      fs::create_directories(dir / names[i]);
      nodes.push_back(std::make_unique<Process>(args, dir / (names[i] + ".log")));
    }
  }

  // The leader's client port, once one is elected.
  int leader_port() {
    for (int attempt = 0; attempt < 600; ++attempt) {
      for (const int port : client_ports) {
        kyr::test::raft_node::Client c({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        auto v = c.view();
        if (v && v->state == 3) return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("no leader among the kyr-raft-nodes");
  }
};

struct EtcdCluster {
  std::vector<int> client_ports;
  std::vector<std::unique_ptr<Process>> members;

  explicit EtcdCluster(const fs::path& root) {
    const std::vector<std::string> names{"e1", "e2", "e3"};
    std::vector<int> peer_ports;
    for (std::size_t i = 0; i < names.size(); ++i) {
      client_ports.push_back(kyr::bench::free_port());
      peer_ports.push_back(kyr::bench::free_port());
    }
    std::string initial;
    for (std::size_t i = 0; i < names.size(); ++i) {
      initial += (i ? "," : "") + names[i] + "=http://127.0.0.1:" + std::to_string(peer_ports[i]);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto client = "http://127.0.0.1:" + std::to_string(client_ports[i]);
      const auto peer = "http://127.0.0.1:" + std::to_string(peer_ports[i]);
      members.push_back(std::make_unique<Process>(
          std::vector<std::string>{"etcd", "--name", names[i], "--data-dir", (root / "etcd" / names[i]).string(),
                                   "--listen-client-urls", client, "--advertise-client-urls", client,
                                   "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                                   "--initial-cluster", initial, "--initial-cluster-state", "new",
                                   "--initial-cluster-token", "kyr-bench", "--log-level", "error"},
          root / (names[i] + ".log")));
    }
  }

  int leader_port() {
    for (int attempt = 0; attempt < 600; ++attempt) {
      for (const int port : client_ports) {
        HttpClient c(port);
        auto status = c.post("/v3/maintenance/status", "{}");
        if (!status) continue;
        // {"header":{..."member_id":"X",...},...,"leader":"X",...}
        const auto member = field(*status, "member_id");
        const auto leader = field(*status, "leader");
        if (!member.empty() && member == leader) return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("no etcd leader");
  }

  static std::string field(const std::string& json, const std::string& name) {
    const auto at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return json.substr(start, json.find('"', start) - start);
  }
};

void row(int clients, const char* metric, double ours, double peer, const char* target) {
  std::printf("ROW raft_cluster/kv_put/%d/%s ours=%.1f peer=%.1f ratio=%.3f target=%s\n", clients, metric, ours, peer,
              peer > 0 ? ours / peer : 0.0, target);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string apply_batch = argc > 2 ? argv[2] : "";
  const fs::path root = fs::temp_directory_path() / ("kyr-bench-raft-" + std::to_string(::getpid()));
  fs::create_directories(root);
  int rc = 0;
  try {
    OurCluster ours(root, apply_batch);
    EtcdCluster etcd(root);
    const int our_leader = ours.leader_port();
    const int etcd_leader = etcd.leader_port();
    const boost::asio::ip::tcp::endpoint our_endpoint(boost::asio::ip::address_v4::loopback(),
                                                      static_cast<unsigned short>(our_leader));
    auto our_client = [&] {
      auto c = std::make_shared<kyr::test::raft_node::Client>(our_endpoint);
      return std::function<bool(std::uint64_t)>([c](std::uint64_t i) {
        const auto v = value_of(i);
        kyr::core::KyrCommand put{kyr::core::KyrCommand::KvPut{
            "bench", "k" + std::to_string(i % 1000), std::vector<std::uint8_t>(v.begin(), v.end()), 0}};
        return c->call(put).applied();
      });
    };
    auto etcd_client = [&] {
      auto c = std::make_shared<HttpClient>(etcd_leader);
      return std::function<bool(std::uint64_t)>([c](std::uint64_t i) {
        const auto k = "k" + std::to_string(i % 1000);
        const auto v = value_of(i);
        const auto body = "{\"key\":\"" + kyr::core::base64_encode({reinterpret_cast<const std::uint8_t*>(k.data()), k.size()}) +
                          "\",\"value\":\"" +
                          kyr::core::base64_encode({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()}) + "\"}";
        return c->post("/v3/kv/put", body).has_value();
      });
    };
    // Warm both up, then measure each client count on both sides in turn.
    (void)closed_loop(4, 1.0, our_client);
    (void)closed_loop(4, 1.0, etcd_client);
    for (const int clients : {1, 16, 64}) {
      const auto o = closed_loop(clients, seconds, our_client);
      const auto e = closed_loop(clients, seconds, etcd_client);
      std::fprintf(stderr, "%d clients: ours %.0f/s p50 %.0f us p99 %.0f us (%llu failed); etcd %.0f/s p50 %.0f us p99 %.0f us (%llu failed)\n",
                   clients, o.ops_per_s, o.p50_us, o.p99_us, static_cast<unsigned long long>(o.failed), e.ops_per_s,
                   e.p50_us, e.p99_us, static_cast<unsigned long long>(e.failed));
      row(clients, "ops_per_s", o.ops_per_s, e.ops_per_s, ">=1");
      row(clients, "p50_us", o.p50_us, e.p50_us, "-");
      row(clients, "p99_us", o.p99_us, e.p99_us, "<=1");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_raft_cluster: %s\n", e.what());
    rc = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rc;
}
