#pragma once
// One byte stream to another node, whatever carries it: an outgoing plain TCP or TLS
// connection, or the stub that stands in the pool for a connection the peer opened.
// Every operation may be called from any thread. A write lock serialises sends and a read
// lock receives; close takes both. A caller that overlaps a send with a receive issues
// both from one strand (a TLS stream takes one of each at a time, on one strand). Callers
// write a request under the request lock and read its reply in its turn.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/async/async_mutex.hpp"
#include "core/async/oneshot_channel.hpp"
#include "core/mesh/transport/frame_buffer.hpp"
#include "core/mesh/transport/reply_turns.hpp"
#include "core/mesh/transport/tls_config.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

using Endpoint = boost::asio::ip::tcp::endpoint;

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnected = 2, Closing = 3 };

[[nodiscard]] std::string_view connection_state_name(ConnectionState state);

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  [[nodiscard]] virtual std::string debug_string() const = 0;
  [[nodiscard]] virtual std::string node_id() const = 0;
  // Never waits.
  [[nodiscard]] virtual ConnectionState state() const = 0;
  [[nodiscard]] virtual Endpoint addr() const = 0;
  [[nodiscard]] virtual bool is_secure() const = 0;
  [[nodiscard]] virtual std::optional<std::string> peer_identity() const = 0;
  [[nodiscard]] virtual bool is_reused() const = 0;
  virtual void mark_reused() = 0;
  // Writes all bytes; no framing is added.
  virtual boost::asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> bytes) = 0;
  // Writes `head` then `body` as one send, without joining them first.
  virtual boost::asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> head,
                                                             std::span<const std::uint8_t> body) = 0;
  // Where a request's frame goes, decided under the request lock: `queued`, copied into
  // the connection's queue, which writes it (the receiver says when); or, with `idle`,
  // nowhere yet: the caller waits for it, still holding the lock, and asks again; else
  // its caller writes it with `send` and then tells `wrote_frame`, holding the request
  // lock until then unless `lock_may_go`.
  struct FramePlace {
    std::optional<OneshotReceiver<TransportResult<void>>> queued;
    std::optional<OneshotReceiver<bool>> idle;
    bool lock_may_go = false;
  };
  // Never waits. Frames queued while a write is under way leave together in the next
  // one, from `strand`, so that under load one write carries many requests. A queued
  // frame that never left fails with `dropped_before_sent`.
  [[nodiscard]] virtual TransportResult<FramePlace> queue_frame(std::span<const std::uint8_t> head,
                                                                const OutgoingBody& body,
                                                                const boost::asio::any_io_executor& strand) {
    (void)head;
    (void)body;
    (void)strand;
    return FramePlace{};
  }
  // On `strand`, after the caller wrote the frame `queue_frame` left to it.
  virtual void wrote_frame(const TransportResult<void>& sent, const boost::asio::any_io_executor& strand) {
    (void)sent;
    (void)strand;
  }
  // Fills the whole buffer or fails; never a partial read.
  virtual boost::asio::awaitable<TransportResult<std::size_t>> receive_bytes(std::span<std::uint8_t> buffer) = 0;
  // Always succeeds; later sends and receives find the stream gone.
  virtual boost::asio::awaitable<void> close() = 0;
  [[nodiscard]] virtual std::shared_ptr<AsyncMutex<>> request_lock() const = 0;
  [[nodiscard]] virtual std::shared_ptr<ReplyTurns> reply_turns() const = 0;
  // Marks the connection unusable at once, without waiting: an exchange on it was cut
  // between request and reply, so a late reply may still be on its way and no later
  // exchange may read it. Sends and receives fail from here on.
  virtual void abandon() = 0;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// A request that failed so: nothing of it reached the peer, so it may go elsewhere.
inline constexpr std::string_view kDroppedBeforeSent = "Connection dropped before the request was sent";
[[nodiscard]] inline TransportError dropped_before_sent() {
  return TransportError::dropped_unsent(std::string(kDroppedBeforeSent));
}
[[nodiscard]] inline bool is_dropped_before_sent(const TransportError& error) {
  return error.dropped_before_sending();
}

// Outgoing connections; `timeout` bounds the TCP connect and, separately, the TLS
// handshake. Errors: Timeout, ConnectionFailed "TCP connection failed: {}" or "Failed to
// set TCP_NODELAY: {}", Tls "TLS handshake failed: {}", and Tls "Peer certificate does
// not name node {}" when the server's certificate is not the target node's.
boost::asio::awaitable<TransportResult<PeerConnectionPtr>> connect_plaintext(std::string node_id,
                                                                             std::chrono::milliseconds timeout,
                                                                             Endpoint addr);
boost::asio::awaitable<TransportResult<PeerConnectionPtr>> connect_tls(std::string node_id, Endpoint addr,
                                                                       std::chrono::milliseconds timeout,
                                                                       TlsContext tls_config);

}  // namespace kyr::core::mesh
