#pragma once
// The peer of the message-bus benchmark: a nats-server on loopback and a small client of
// its text protocol (INFO, CONNECT, PING/PONG, SUB, PUB, MSG), enough for request/reply
// with one responder and one requester. Blocking sockets, one thread per reading side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

#include "free_port.hpp"

namespace kyr::bench {

// A nats-server child process on 127.0.0.1 and a free port, stopped on destruction.
class NatsServer {
 public:
  NatsServer() {
    port_ = free_port();
    config_ = "/tmp/kyr-bench-nats-" + std::to_string(::getpid()) + ".conf";
    {
      std::ofstream f(config_);
      // Room for the 1 MiB payloads plus headroom; the default is exactly 1 MiB. Its log
      // stays behind, to explain a reply it lost.
      f << "listen: 127.0.0.1:" << port_ << "\nmax_payload: 8388608\nmax_pending: 268435456\nlog_file: \"/tmp/kyr-bench-nats.log\"\n";
    }
    const char* argv[] = {"nats-server", "-c", config_.c_str(), nullptr};
    // Its start-up banner would interleave with the benchmark's table.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "nats-server", &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) throw std::runtime_error("cannot start nats-server (scripts/install-deps installs it)");
    for (int i = 0; i < 200; ++i) {
      if (connectable()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nats-server did not start listening");
  }
  ~NatsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::remove(config_.c_str());
  }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  bool connectable() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string config_;
};

// One client connection. Writes from several threads are serialised; reading is done
// by one thread through next_message().
class NatsConnection {
 public:
  struct Message {
    std::string subject;
    std::string reply_to;
    std::string payload;
  };

  explicit NatsConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to nats-server");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reply that never comes ends the run as a failure instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto info = read_line();
    if (!info.starts_with("INFO ")) throw std::runtime_error("nats: no INFO");
    write(R"(CONNECT {"verbose":false,"pedantic":false,"echo":false,"headers":false})"
          "\r\nPING\r\n");
    for (;;) {
      const auto line = read_line();
      if (line == "PONG") break;
      if (line.starts_with("-ERR")) throw std::runtime_error("nats: " + line);
    }
  }
  ~NatsConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  // Wakes a thread blocked in next_message(): it then returns nothing.
  void shutdown_reads() { ::shutdown(fd_, SHUT_RD); }

  void subscribe(std::string_view subject, int sid) {
    write("SUB " + std::string(subject) + " " + std::to_string(sid) + "\r\n");
  }
  void publish(std::string_view subject, std::string_view reply_to, std::string_view payload) {
    std::string head = "PUB ";
    head.append(subject);
    if (!reply_to.empty()) {
      head += ' ';
      head.append(reply_to);
    }
    head += ' ';
    head += std::to_string(payload.size());
    head += "\r\n";
    std::lock_guard lock(write_mutex_);
    write_locked(head);
    write_locked(payload);
    write_locked("\r\n");
  }
  // Asks for a round trip to the server without waiting for it.
  void flush() { write("PING\r\n"); }
  // A round trip waited for: what was sent before (a SUB) is in effect at the server once
  // this returns. Only while no other thread reads the connection.
  void sync() {
    write("PING\r\n");
    for (;;) {
      const auto line = read_line();
      if (line == "PONG") return;
      if (line == "PING") write("PONG\r\n");
      if (line.starts_with("-ERR")) throw std::runtime_error("nats: " + line);
    }
  }

  // The next MSG; answers the server's PINGs on the way. Nothing once the socket closes.
  std::optional<Message> next_message() {
    for (;;) {
      auto line = read_line_or_eof();
      if (!line) return std::nullopt;
      if (*line == "PING") {
        write("PONG\r\n");
        continue;
      }
      if (line->starts_with("-ERR")) std::fprintf(stderr, "nats-server: %s\n", line->c_str());
      if (!line->starts_with("MSG ")) continue;  // PONG, +OK, INFO, -ERR
      // MSG <subject> <sid> [reply-to] <#bytes>
      std::vector<std::string_view> parts;
      std::string_view rest(*line);
      rest.remove_prefix(4);
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        parts.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
      if (parts.size() < 3) throw std::runtime_error("nats: bad MSG line");
      Message m;
      m.subject = std::string(parts[0]);
      if (parts.size() == 4) m.reply_to = std::string(parts[2]);
      const auto size = std::stoul(std::string(parts.back()));
      m.payload = read_exact(size);
      (void)read_exact(2);  // CRLF
      return m;
    }
  }

 private:
  void write(std::string_view data) {
    std::lock_guard lock(write_mutex_);
    write_locked(data);
  }
  void write_locked(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("nats: write failed");
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool fill() {
    if (start_ > 0 && start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ > (1U << 20)) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    static thread_local char chunk[1 << 20];
    for (;;) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  std::optional<std::string> read_line_or_eof() {
    for (;;) {
      const auto end = buffer_.find("\r\n", start_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 2;
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::string read_line() {
    auto line = read_line_or_eof();
    if (!line) throw std::runtime_error("nats: connection closed");
    return *line;
  }
  std::string read_exact(std::size_t n) {
    while (buffer_.size() - start_ < n) {
      if (!fill()) throw std::runtime_error("nats: connection closed");
    }
    std::string out = buffer_.substr(start_, n);
    start_ += n;
    return out;
  }

  int fd_ = -1;
  std::mutex write_mutex_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// A nats-server with a responder answering each request on `subject` (wildcards allowed)
// with its own payload, and a requester whose replies come to "_INBOX.bench.*".
class NatsEchoPair {
 public:
  explicit NatsEchoPair(std::string_view subject) : responder_(server_.port()), requester_(server_.port()) {
    responder_.subscribe(subject, 1);
    responder_.sync();
    responder_thread_ = std::thread([this] {
      while (auto m = responder_.next_message()) responder_.publish(m->reply_to, "", m->payload);
    });
    requester_.subscribe("_INBOX.bench.*", 2);
    requester_.sync();
  }
  ~NatsEchoPair() {
    responder_.shutdown_reads();
    responder_thread_.join();
  }
  NatsEchoPair(const NatsEchoPair&) = delete;
  NatsEchoPair& operator=(const NatsEchoPair&) = delete;

  NatsConnection& requester() { return requester_; }
  // For further requesters of their own.
  [[nodiscard]] int port() const { return server_.port(); }

 private:
  NatsServer server_;
  NatsConnection responder_;
  NatsConnection requester_;
  std::thread responder_thread_;
};

// Request/reply through an echo pair from several caller threads: caller `c` gets its replies on
// "_INBOX.bench.{c}", and one reader thread hands each reply to its caller.
class NatsInboxCallers {
 public:
  NatsInboxCallers(NatsEchoPair& pair, std::size_t callers)
      : requester_(pair.requester()), locks_(callers), wakes_(callers), arrived_(callers, 0) {
    reader_ = std::thread([this] {
      while (auto m = requester_.next_message()) {
        const auto id = std::stoul(m->subject.substr(m->subject.rfind('.') + 1));
        if (id >= arrived_.size()) continue;
        std::lock_guard lock(locks_[id]);
        ++arrived_[id];
        wakes_[id].notify_one();
      }
    });
  }
  ~NatsInboxCallers() {
    requester_.shutdown_reads();
    reader_.join();
  }
  NatsInboxCallers(const NatsInboxCallers&) = delete;
  NatsInboxCallers& operator=(const NatsInboxCallers&) = delete;

  // False when no reply came within 30 s.
  bool call(std::size_t caller, std::string_view subject, std::string_view body) {
    requester_.publish(subject, fmt::format("_INBOX.bench.{}", caller), body);
    std::unique_lock lock(locks_[caller]);
    if (!wakes_[caller].wait_for(lock, std::chrono::seconds(30), [&] { return arrived_[caller] > 0; })) return false;
    --arrived_[caller];
    return true;
  }

 private:
  NatsConnection& requester_;
  std::vector<std::mutex> locks_;
  std::vector<std::condition_variable> wakes_;
  std::vector<int> arrived_;
  std::thread reader_;
};

}  // namespace kyr::bench
