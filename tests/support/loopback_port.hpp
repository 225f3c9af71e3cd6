#pragma once
// Loopback ports for servers a test or benchmark starts later. A port the kernel picks for
// a bind to port 0 lies in its ephemeral range, which every outgoing connection of every
// concurrent test also draws from, so it may be taken again before the server binds it.
// Ports are drawn below that range instead, checked bindable at the moment of asking, and
// claimed against every other test process for as long as this one runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace kyr::test_support {

inline bool loopback_port_bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Claims `port` against other processes that ask here: a lock on its byte of one shared
// file, held until this process ends. Two test processes on one machine would otherwise
// draw the same port, and a node of one could answer the peers of the other. True when
// claimed, or when the file cannot be had (the bind check alone stands then).
inline bool claim_loopback_port(std::uint16_t port) {
  static const int fd = [] {
    std::error_code ec;
    const auto path = std::filesystem::temp_directory_path(ec) / "kyr-test-ports.lock";
    return ec ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  }();
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  // Tied to the open file, not the process: no other descriptor's close lets it go.
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES);
}

// The first of `count` loopback ports in a row that were all free a moment ago; 0 when
// none was found.
inline std::uint16_t pick_loopback_ports(std::uint16_t count = 1) {
  if (count == 0) count = 1;
  int ephemeral_low = 32768;
  int ephemeral_high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> ephemeral_low >> ephemeral_high;
  }
  int low = 10000;
  int high = ephemeral_low - count;  // below the ephemeral range
  if (high - low < 1000) {           // a range that starts low: above it instead
    low = ephemeral_high + 1;
    high = 65535 - count;
  }
  // Ports handed out before may not be listened on yet: never handed out twice.
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 rng{std::random_device{}()};
  const std::lock_guard lock(mutex);
  if (high > low) {
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto base = static_cast<std::uint16_t>(pick(rng));
      bool all = true;
      for (std::uint16_t i = 0; i < count && all; ++i) {
        const auto port = static_cast<std::uint16_t>(base + i);
        all = !given.contains(port) && loopback_port_bindable(port) && claim_loopback_port(port);
      }
      if (!all) continue;
      for (std::uint16_t i = 0; i < count; ++i) given.insert(static_cast<std::uint16_t>(base + i));
      return base;
    }
  }
  return 0;
}

}  // namespace kyr::test_support
