#pragma once
// Newline-delimited reading of the admin socket: one line at a time, each bounded, over
// an 8192-byte read buffer. A client can make the reader hold at most the bound of the
// line being read, never more.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/broadcast_channel.hpp"
#include "core/async/clock.hpp"

namespace kyr::host {

inline constexpr std::size_t kAdminReadBufferSize = 8192;
inline constexpr std::size_t kMaxRequestLineBytes = 4194304;
inline constexpr std::size_t kMaxHandshakeLineBytes = 65536;

// Gathers the bytes of one line, line feed included, keeping at most `limit` of them.
// Storage grows with the line and is never reserved beyond the limit.
class LineAssembler {
 public:
  // Starts a new, empty line of at most `limit` bytes (at least 1).
  void begin(std::size_t limit);
  // Takes bytes of `data` up to and including the first line feed, and no more than
  // the limit leaves room for; returns how many it took. Takes nothing once decided.
  std::size_t feed(std::string_view data);

  // A line feed ended the line.
  [[nodiscard]] bool complete() const { return complete_; }
  // The limit was reached without a line feed.
  [[nodiscard]] bool full() const { return !complete_ && line_.size() >= limit_; }
  [[nodiscard]] bool empty() const { return line_.empty(); }
  // The bytes taken so far, line feed included once complete.
  [[nodiscard]] std::string_view line() const { return line_; }

 private:
  std::string line_;
  std::size_t limit_ = 1;
  bool complete_ = false;
};

enum class LineStatus {
  Line,          // a complete line, ending in its line feed
  Closed,        // the peer closed before sending any byte of the line
  Unterminated,  // the limit was reached, or the peer closed, without a line feed
  Failed,        // a read error
};

struct LineRead {
  LineStatus status = LineStatus::Closed;
  // Status Line: the line, valid until the next begin_line.
  std::string_view line;
  boost::system::error_code error;
};

// Reads lines from a stream socket it does not own; one reader per connection, used by
// one coroutine at a time.
class AdminLineReader {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  explicit AdminLineReader(Socket& socket) : socket_(socket) {}

  // Clears the line buffer and starts a line of at most `limit` bytes.
  void begin_line(std::size_t limit);
  // Decides the line from bytes already read, without reading; none when more are needed.
  std::optional<LineRead> take_buffered();
  // Reads until the line begun is decided. Cancelling it abandons the line.
  boost::asio::awaitable<LineRead> read_rest();

  // begin_line, then take_buffered or read_rest.
  boost::asio::awaitable<LineRead> read_line(std::size_t limit);

 private:
  Socket& socket_;
  std::array<char, kAdminReadBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  LineAssembler line_;
};

// Writes `text` and one line feed; the error of the write, if any.
boost::asio::awaitable<boost::system::error_code> write_admin_line(boost::asio::local::stream_protocol::socket& socket,
                                                                   std::string text);

// Why a bounded wait for a line ended without one.
enum class LineWaitEnd { TimedOut, Stopped };

using LineWait = std::variant<LineRead, LineWaitEnd>;

using AdminStopReceiver = core::BroadcastReceiver<std::monostate>;

// Reads one line of at most `limit` bytes, giving up at `deadline` on `clock` (none:
// no time limit) or when `stop` delivers anything (a message, a lost message, the
// channel closing; null: never).
boost::asio::awaitable<LineWait> read_line_within(AdminLineReader& reader, std::size_t limit,
                                                  std::optional<core::Clock::TimePoint> deadline, core::Clock& clock,
                                                  AdminStopReceiver* stop);

}  // namespace kyr::host
