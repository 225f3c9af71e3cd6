/*
 * Runs a child redis-server and times nothing itself: the constructor spawns the server and
 * retries until one blocking TCP socket connects, and the destructor undoes both. `set` and `get`
 * each write one whole RESP command through `send_all`, then consume its reply from `in_`, which
 * `fill` tops up from the socket. A reply must be fully consumed before the next command, or later
 * replies would be matched to the wrong request. Nothing here locks, so calls must not overlap.
 */
#pragma once
// redis-server on loopback for a benchmark's peer figures (scripts/install-deps installs
// it): started on a free port in a scratch folder, stopped and removed at destruction.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "free_port.hpp"

extern char** environ;

namespace kyr::bench {

// redis-server on loopback, one connection, requests one after another.
class RedisPeer {
 public:
  RedisPeer() {
    port_ = free_port();
    dir_ = "/tmp/kyr-bench-redis-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    const auto port = std::to_string(port_);
    // With `appendfsync always` a SET is answered after its log write is synced, so its time
    // includes the disk. `daemonize no` keeps the server in the spawned process, so `pid_` is the
    // one to signal and reap. `port` and `dir_` own the text these pointers refer to and must
    // outlive the spawn.
    const char* argv[] = {"redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--dir", dir_.c_str(),
                          "--appendonly", "yes", "--appendfsync", "always", "--save", "", "--daemonize", "no",
                          "--proto-max-bulk-len", "16mb", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "redis-server", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start redis-server (scripts/install-deps installs it)");
    }
    posix_spawn_file_actions_destroy(&quiet);
    // Up to 200 tries, 20 ms apart, give the server about four seconds to listen. Each try takes a
    // new socket, because a socket's state is unspecified after a failed connect.
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) throw std::runtime_error("redis-server did not start listening");
  }
  // The wait comes before the removal, so the server has exited and no longer writes into the
  // folder being deleted.
  ~RedisPeer() {
    ::close(fd_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }

  // Lengths go ahead of the bytes, so a value may itself contain CRLF. Key "k" with three bytes
  // sends `$1`, the key, `$3`, then the bytes.
  bool set(std::string_view key, const std::vector<std::uint8_t>& value) {
    std::string cmd = "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + std::string(key) + "\r\n$" +
                      std::to_string(value.size()) + "\r\n";
    cmd.append(value.begin(), value.end());
    cmd += "\r\n";
    send_all(cmd);
    return read_line() == "+OK";
  }
  std::size_t get(std::string_view key) {
    send_all("*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" + std::string(key) + "\r\n");
    const auto head = read_line();
    if (head.empty() || head[0] != '$') return 0;
    // For the reply `$5`, `hello`, n is 5 and 7 bytes are dropped: the payload and its closing
    // CRLF.
    const auto n = std::stoul(head.substr(1));
    read_exact(n + 2);
    return n;
  }

 private:
  void send_all(std::string_view data) {
    // `send` may take only part of the data, so the rest goes round again. MSG_NOSIGNAL makes a
    // closed connection an error here instead of a SIGPIPE that would end the benchmark.
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("redis send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void fill() {
    char buf[1 << 16];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("redis closed");
    in_.append(buf, static_cast<std::size_t>(n));
  }
  std::string read_line() {
    for (;;) {
      // One `recv` can bring half a line or a line plus payload. Bytes after the CRLF stay in
      // `in_` for `read_exact`.
      if (auto pos = in_.find("\r\n"); pos != std::string::npos) {
        auto line = in_.substr(0, pos);
        in_.erase(0, pos + 2);
        return line;
      }
      fill();
    }
  }
  void read_exact(std::size_t n) {
    while (in_.size() < n) fill();
    in_.erase(0, n);
  }

  int port_ = 0;
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string dir_;
  std::string in_;
};

}  // namespace kyr::bench
