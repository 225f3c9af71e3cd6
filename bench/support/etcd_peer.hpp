#pragma once
// The peer of the cluster benchmarks: an etcd 3.4 static cluster of N members on
// loopback (plaintext, fresh data directories), a keep-alive client of its v3 HTTP/JSON
// gateway, and the child-process handle both sides' nodes run as.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/formats/encoding.hpp"
#include "free_port.hpp"

extern char** environ;

namespace kyr::bench {

// A child process with standard output in `log` and standard error beside it, started in
// `cwd` when one is given, with `env` ahead of this process's environment (a program
// reads the first of two equal names). SIGTERM and reaped on destruction unless it was
// stopped before.
class Process {
 public:
  Process(std::vector<std::string> args, const std::filesystem::path& log, std::vector<std::string> env = {},
          const std::filesystem::path& cwd = {}) {
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&a, STDERR_FILENO, (log.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&a, cwd.c_str());
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &a, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&a);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Process() { stop(SIGTERM); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends `signal` and reaps the process; nothing when it was stopped already.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] bool running() const { return pid_ > 0; }
  // True once the process has ended or was stopped; an ended one is reaped here.
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// A TCP connection to 127.0.0.1:`port` without Nagle; -1 when refused. With `timeout`,
// reads and writes give up after it.
inline int connect_loopback(int port, std::chrono::milliseconds timeout = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (timeout.count() > 0) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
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

// One keep-alive HTTP/1.1 connection: POST with a JSON body, the response body back
// when the status is 200. The connection is dropped after any failure and made anew.
class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = {}) : port_(port), timeout_(timeout) {}
  ~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpClient(HttpClient&& o) noexcept : port_(o.port_), timeout_(o.timeout_), fd_(o.fd_) { o.fd_ = -1; }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::optional<std::string> post(const std::string& path, const std::string& body) {
    if (fd_ < 0) fd_ = connect_loopback(port_, timeout_);
    if (fd_ < 0) return std::nullopt;
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send_all(req)) return fail();
    // Headers, then Content-Length bytes (the gateway answers with a length).
    std::string in;
    std::size_t header_end = std::string::npos;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65536 || !read_more(in)) return fail();
    }
    const auto head = in.substr(0, header_end);
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    if (at == std::string::npos) return fail();
    const auto len = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    if (len > (64UL << 20)) return fail();
    while (in.size() < header_end + 4 + len) {
      if (!read_more(in)) return fail();
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return fail();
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
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
};

// The body of a v3 put of `key` = `value` (the gateway takes both in base64).
inline std::string etcd_put_body(const std::string& key, const std::string& value) {
  const auto b64 = [](const std::string& s) {
    return core::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  return "{\"key\":\"" + b64(key) + "\",\"value\":\"" + b64(value) + "\"}";
}

// `members` etcd members e1..eN forming a new static cluster, each with its data under
// `root`/etcd and its log under `root`.
class EtcdCluster {
 public:
  explicit EtcdCluster(const std::filesystem::path& root, std::size_t members = 3) {
    std::vector<int> peer_ports;
    for (std::size_t i = 0; i < members; ++i) {
      names_.push_back(std::string("e").append(std::to_string(i + 1)));
      client_ports_.push_back(free_port());
      peer_ports.push_back(free_port());
    }
    std::string initial;
    for (std::size_t i = 0; i < members; ++i) {
      initial += (i ? "," : "") + names_[i] + "=http://127.0.0.1:" + std::to_string(peer_ports[i]);
    }
    for (std::size_t i = 0; i < members; ++i) {
      const auto client = "http://127.0.0.1:" + std::to_string(client_ports_[i]);
      const auto peer = "http://127.0.0.1:" + std::to_string(peer_ports[i]);
      members_.push_back(std::make_unique<Process>(
          std::vector<std::string>{"etcd", "--name", names_[i], "--data-dir", (root / "etcd" / names_[i]).string(),
                                   "--listen-client-urls", client, "--advertise-client-urls", client,
                                   "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                                   "--initial-cluster", initial, "--initial-cluster-state", "new",
                                   "--initial-cluster-token", "kyr-bench", "--log-level", "error"},
          root / (names_[i] + ".log")));
    }
  }

  [[nodiscard]] const std::vector<int>& client_ports() const { return client_ports_; }
  [[nodiscard]] std::size_t size() const { return members_.size(); }
  Process& member(std::size_t i) { return *members_.at(i); }

  // The index of the member that says it leads, once one does; nothing after `limit`.
  std::optional<std::size_t> leader(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]->running()) continue;
        HttpClient c(client_ports_[i], std::chrono::seconds(2));
        auto status = c.post("/v3/maintenance/status", "{}");
        if (!status) continue;
        // {"header":{..."member_id":"X",...},...,"leader":"X",...}
        const auto member = field(*status, "member_id");
        const auto lead = field(*status, "leader");
        if (!member.empty() && member == lead) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  static std::string field(const std::string& json, const std::string& name) {
    const auto at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return json.substr(start, json.find('"', start) - start);
  }

 private:
  std::vector<std::string> names_;
  std::vector<int> client_ports_;
  std::vector<std::unique_ptr<Process>> members_;
};

}  // namespace kyr::bench
