/*
 * Speaks newline-delimited JSON to the host over a Unix stream socket. connect opens the socket
 * and makes it non-blocking, and request then chains write_all, read_line and parse_json_line.
 * Reads and writes try the system call first and go to wait only when the kernel has no data or no
 * room. One deadline is taken at the start of a read or write and covers the whole call, so a slow
 * trickle of bytes does not extend it. Bytes received past a line feed stay in buffer_ for the
 * next read_line, so reading the descriptor directly could miss them.
 */
#include "cli/admin_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace kyr::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int code) { return std::strerror(code); }

ClientError io_error(std::string_view what, int code) {
  return ClientError(ClientError::Kind::Io, fmt::format("{}: {}", what, os_text(code)));
}

}  // namespace

ClientResult<AdminConnection> AdminConnection::connect(const std::filesystem::path& path,
                                                       std::chrono::milliseconds timeout) {
  const std::string& text = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room for a terminating zero: with Linux's 108-byte sun_path the longest
  // one accepted has 107 bytes. A zero byte inside the text would cut the name short or, at the
  // front, select the abstract namespace.
  if (text.empty() || text.size() >= sizeof(address.sun_path) || text.find('\0') != std::string::npos) {
    return core::fail(ClientError(ClientError::Kind::Connect, fmt::format("Invalid socket path: {}", text)));
  }
  // address was zero-initialized, so the byte after the copied name is already the terminator.
  std::memcpy(address.sun_path, text.data(), text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(io_error("Failed to create socket", errno));
  // The connection owns the descriptor from here on, so the failure returns below close it through
  // the destructor.
  AdminConnection connection(fd, timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved at once, because building the message may overwrite errno.
    const int code = errno;
    // These mean that no host listens at the path; the caller may then work offline.
    const bool absent = code == ENOENT || code == ECONNREFUSED || code == ENOTSOCK || code == ENOTDIR;
    return core::fail(ClientError(absent ? ClientError::Kind::Connect : ClientError::Kind::Io,
                                  fmt::format("Failed to connect to {}: {}", text, os_text(code))));
  }
  // Waits run through poll so each has a time limit.
  const int flags = ::fcntl(fd, F_GETFL);
  // Switched only after connecting, so that connect itself completes or fails in one call instead
  // of reporting that it would block.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return core::fail(io_error("Failed to configure socket", errno));
  }
  return connection;
}

// The source is left with -1: its destructor closes nothing, and a later read or write on it
// reports "Connection closed".
AdminConnection::AdminConnection(AdminConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), buffer_(std::move(other.buffer_)) {}

AdminConnection& AdminConnection::operator=(AdminConnection&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

AdminConnection::~AdminConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::steady_clock::time_point AdminConnection::deadline() const {
  // The far future is a marker that wait tests for by equality and turns into a poll without a
  // limit.
  if (timeout_.count() <= 0) return Clock::time_point::max();
  return Clock::now() + timeout_;
}

ClientResult<void> AdminConnection::wait(short events, Clock::time_point deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left this gives 1, so poll still waits, where truncation would
      // give 0 and count as expired too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return core::fail(ClientError(ClientError::Kind::Timeout, "Timed out waiting for the host"));
      // The cap of 2^30 ms (about 12 days) keeps the value within int. When such a poll runs out,
      // the loop measures the time left again and goes on.
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{.fd = fd_, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0) {
      // The time left is computed anew from the fixed deadline, so signals do not lengthen the
      // wait.
      if (errno == EINTR) continue;
      return core::fail(io_error("Failed to wait for the host", errno));
    }
    // An error or hang-up on the socket also ends the wait as ready; the send or recv that follows
    // reports what happened.
    if (rc > 0) return {};
  }
}

ClientResult<void> AdminConnection::write_all(std::string_view bytes) {
  if (fd_ < 0) return core::fail(ClientError(ClientError::Kind::Io, "Connection closed"));
  const auto until = deadline();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, where SIGPIPE would by default end
    // the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait(POLLOUT, until); !ready) return ready;
      continue;
    }
    // send sets errno only when it returns a negative value, so a return of 0 is reported as
    // EPIPE.
    return core::fail(io_error("Failed to write to the host", n < 0 ? errno : EPIPE));
  }
  return {};
}

ClientResult<std::string> AdminConnection::read_line(std::size_t limit) {
  if (fd_ < 0) return core::fail(ClientError(ClientError::Kind::Io, "Connection closed"));
  const auto until = deadline();
  // Where the next search starts: bytes already found free of a line feed are not searched again
  // when a line arrives in many chunks.
  std::size_t scanned = 0;
  for (;;) {
    // With a limit of 5, "abcd" and its line feed at index 4 pass, while a line feed at index 5
    // falls outside the window and the line is Oversized.
    const std::size_t window = std::min(buffer_.size(), limit);
    const auto end = buffer_.find('\n', scanned);
    if (end != std::string::npos && end < window) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() >= limit) {
      return core::fail(ClientError(ClientError::Kind::Oversized,
                                    fmt::format("Reply line exceeds the limit of {} bytes", limit)));
    }
    scanned = buffer_.size();
    std::array<char, 65536> chunk;
    // Asking for no more than the room left keeps buffer_ within the limit. The check above makes
    // that room at least 1; a request for 0 bytes would return 0 and look like a closed
    // connection.
    const ssize_t n = ::recv(fd_, chunk.data(), std::min(chunk.size(), limit - buffer_.size()), 0);
    if (n > 0) {
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      return core::fail(ClientError(ClientError::Kind::Io, buffer_.empty() ? "Connection closed by the host"
                                                                           : "Connection closed in the middle of a line"));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::fail(io_error("Failed to read from the host", errno));
    auto ready = wait(POLLIN, until);
    if (!ready) return core::fail(std::move(ready.error()));
  }
}

ClientResult<nlohmann::json> AdminConnection::request(const nlohmann::json& request, std::size_t reply_limit) {
  std::string line;
  // dump throws when a string in the request is not valid UTF-8.
  try {
    line = request.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::fail(ClientError(ClientError::Kind::Protocol, fmt::format("Cannot write the request: {}", e.what())));
  }
  line.push_back('\n');
  if (line.size() > kRequestLineLimit) {
    return core::fail(ClientError(ClientError::Kind::Oversized,
                                  fmt::format("Request of {} bytes exceeds the host's limit of {} bytes", line.size(),
                                              kRequestLineLimit)));
  }
  if (auto written = write_all(line); !written) return core::fail(std::move(written.error()));
  // A reply belongs to a request only by its order, so one exchange must end before the next
  // begins.
  auto reply = read_line(reply_limit);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_json_line(*reply, "reply");
}

void AdminConnection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

ClientResult<nlohmann::json> parse_json_line(std::string_view line, std::string_view what) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(ClientError(ClientError::Kind::Protocol, fmt::format("Invalid {} from the host: {}", what, e.what())));
  }
}

}  // namespace kyr::cli
