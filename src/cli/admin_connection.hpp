#pragma once
// One client connection to a host's admin socket: newline-delimited JSON over a Unix
// stream socket, with bounded line reads and a time limit on each wait. Blocking; one
// thread at a time.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/client_error.hpp"

namespace kyr::cli {

// A handshake line, line feed included, as the host bounds it.
inline constexpr std::size_t kHandshakeLineLimit = 65536;
// A request line, line feed included, as the host bounds it.
inline constexpr std::size_t kRequestLineLimit = 4194304;
// Replies carry module and operator lists; bounded so a misbehaving peer cannot make
// the client buffer without end.
inline constexpr std::size_t kReplyLineLimit = 64U * 1024U * 1024U;

class AdminConnection {
 public:
  // Connects to the socket at `path`. Connect when nothing listens there (no file,
  // refused, not a socket); Io for other failures.
  [[nodiscard]] static ClientResult<AdminConnection> connect(const std::filesystem::path& path,
                                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  AdminConnection(AdminConnection&& other) noexcept;
  AdminConnection& operator=(AdminConnection&& other) noexcept;
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;
  ~AdminConnection();

  // The limit of every later wait for the host; zero waits without limit.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

  // Writes all of `bytes` as they are (no line feed added).
  ClientResult<void> write_all(std::string_view bytes);

  // Reads one line of at most `limit` bytes including its line feed and returns it
  // without the line feed. Io when the host closes first (a partial last line
  // included), Oversized past the limit, Timeout when the host stays silent.
  ClientResult<std::string> read_line(std::size_t limit);

  // Sends `request` as one line and reads one reply line as JSON. Refuses locally a
  // request the host would drop for its length, or one that cannot be written as JSON.
  ClientResult<nlohmann::json> request(const nlohmann::json& request, std::size_t reply_limit = kReplyLineLimit);

  // Half-closes the writing side: the host sees the end of the requests.
  void shutdown_write();
  [[nodiscard]] int native_handle() const { return fd_; }

 private:
  explicit AdminConnection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  // Now plus the time limit; the far future without one.
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const;
  // Waits until the socket is ready for `events`; Timeout past `deadline`.
  ClientResult<void> wait(short events, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;  // bytes read past the last returned line
};

// Parses one JSON text (a reply line); Protocol with the reader's wording otherwise.
[[nodiscard]] ClientResult<nlohmann::json> parse_json_line(std::string_view line, std::string_view what);

}  // namespace kyr::cli
