// The accepting side of CapnpTransport: the accept loop, one task per accepted
// connection (TLS handshake, text handshake, frame loop) and the dispatch of each frame
// to the handler registered for its kind.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/race.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/transport/frame_header.hpp"
#include "core/mesh/transport/incoming_peer_connection.hpp"
#include "core/mesh/transport/read_ahead.hpp"
#include "core/mesh/transport/tls_stream.hpp"
#include "core/mesh/transport/wire_format.hpp"
#include "core/mesh/transport/socket_token.hpp"
#include "core/mesh/transport/write_whole.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh::transport::capnp";
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);
// Raft frames of one connection being handled at once; the next waits for a reply to go.
// Their bodies together are held to the large frame limit as well (one frame may pass it),
// so what one connection has decoded stays a small multiple of that limit.
constexpr std::size_t kRaftFramesInFlight = 32;

// Picks the frames whose sender is checked against the Raft configuration before their body is
// read.
bool is_raft_kind(std::uint8_t type) {
  return type == static_cast<std::uint8_t>(MeshMessageType::AppendEntries) ||
         type == static_cast<std::uint8_t>(MeshMessageType::RequestVote) ||
         type == static_cast<std::uint8_t>(MeshMessageType::InstallSnapshot);
}

// The result is also the key of the connection's entry in peer_addresses_, so insertion and
// removal must use the same text. The brackets keep an IPv6 address apart from its port, as in
// [::1]:7000.
std::string addr_text(const Endpoint& addr) {
  return addr.address().is_v6() ? fmt::format("[{}]:{}", addr.address().to_string(), addr.port())
                                : fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string trimmed(std::string_view s) {
  // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
  // return. Plain comparisons do not depend on the locale and accept negative char values, which
  // std::isspace does not.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Three ways a hang-up shows: an orderly end of stream, a TLS stream cut without its closing
// alert, and a TCP reset.
bool peer_closed(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

// Used inside a frame, where a hang-up by any of those ways is reported with one text.
std::string read_error_text(const boost::system::error_code& ec) {
  return peer_closed(ec) ? std::string("early eof") : ec.message();
}

// Gives the certificate check the SSL handle, which the stream goes on owning. The branch has to
// be chosen at compile time, because a plain socket's native_handle() is not an SSL pointer.
template <class Stream>
SSL* session_of(Stream& stream) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return nullptr;
  } else {
    return stream.native_handle();
  }
}

// Counts a frame as in flight from its type byte until its reply is written or the
// connection fails.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint64_t>& counter) : counter_(&counter) { counter_->fetch_add(1); }
  // Neither copied nor moved, so one increment has one decrement. A frame hands its count on by
  // moving the unique_ptr that holds it.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { counter_->fetch_sub(1); }

 private:
  // Not owned: the counter is the transport's, which the connection's coroutine holds while it
  // runs.
  std::atomic<std::uint64_t>* counter_;
};

// Counts an accepted connection for the limit on open ones.
class Accepted {
 public:
  // Takes over an increment that the accept loop has already made, so nothing is added here.
  // Building one without that increment would take the unsigned count below the real number, from
  // 0 round to its maximum.
  explicit Accepted(std::shared_ptr<std::atomic<std::size_t>> counter) : counter_(std::move(counter)) {}
  Accepted(const Accepted&) = delete;
  Accepted& operator=(const Accepted&) = delete;
  ~Accepted() { counter_->fetch_sub(1); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

}  // namespace

// Touched only on the connection's strand, except for its registration.
struct CapnpTransport::IncomingWake {
  using Clock = std::chrono::steady_clock;
  // The executor is copied into strand first and moved into the timer afterwards. Members are
  // initialised in the order of their declaration, so strand must stay declared before
  // frame_timer.
  explicit IncomingWake(asio::any_io_executor on) : strand(on), frame_timer(std::move(on)) {}
  // Kept so that code running elsewhere can post to the connection instead of touching the signal
  // from its own thread.
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool idle = false;     // waiting for the type byte of the next frame
  bool expired = false;  // the frame deadline cut a read
  // The frame being read must be in by this time; max between frames. One timer watches
  // it and is re-armed only when it fires early, not once per frame: arming and
  // cancelling a timer per frame cost system calls and a handler on every request.
  Clock::time_point frame_due = Clock::time_point::max();
  asio::steady_timer frame_timer;
  // True while a wait is outstanding. It keeps start_frame from arming a second one.
  bool timer_waiting = false;

  // The handler holds a share of the state, so the state outlives the connection until the
  // cancelled wait has run. watch must not be called while a wait is outstanding: moving the
  // expiry would cancel that wait.
  static void watch(const std::shared_ptr<IncomingWake>& wake) {
    wake->timer_waiting = true;
    wake->frame_timer.expires_at(wake->frame_due);
    wake->frame_timer.async_wait([wake](boost::system::error_code ec) {
      wake->timer_waiting = false;
      // Cancelled when the connection ends; between frames the next frame arms it again.
      if (ec || wake->frame_due == Clock::time_point::max()) return;
      // With a 30 s limit, a frame begun at 0 s arms the timer for 30 s. If it ends and another
      // begins at 5 s, the timer fires at 30 s, finds 35 s as the due time and waits the remaining
      // 5 s.
      if (Clock::now() < wake->frame_due) {
        watch(wake);  // a later frame's time; this one's ended in time
        return;
      }
      // Set before the signal goes out, so that the reader whose read is cut can tell a missed
      // deadline from a shutdown.
      wake->expired = true;
      wake->signal.emit(asio::cancellation_type::terminal);
    });
  }
  void start_frame(const std::shared_ptr<IncomingWake>& self, Clock::duration limit) {
    expired = false;
    frame_due = Clock::now() + limit;
    // A wait that is already running is left alone. The limit is the same for each frame, so the
    // new due time is no earlier than the armed one, and the handler waits on for the difference.
    if (!timer_waiting) watch(self);
  }
  // A deadline that fires from here on finds its frame over.
  void end_frame() { frame_due = Clock::time_point::max(); }
};

// The id is the key for untrack_incoming. Connections run on strands of their own, so the map and
// the counter need the mutex.
std::uint64_t CapnpTransport::track_incoming(std::shared_ptr<IncomingWake> wake) {
  std::lock_guard lock(mutex_);
  const auto id = next_incoming_++;
  incoming_.emplace(id, std::move(wake));
  return id;
}

void CapnpTransport::untrack_incoming(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  incoming_.erase(id);
}

// Ends the waits of connections that are between frames; one in the middle of a frame is left to
// finish it and stops at its next read_frame. shutting_down_ has to be set beforehand, since
// read_frame takes an aborted read for a shutdown only when it sees that flag.
void CapnpTransport::wake_idle_connections() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, wake] : incoming_) {
    // The signal may be used only on the connection's strand, so the work is posted there. idle is
    // tested inside the posted handler because it can change before the handler runs, and the
    // copied pointer keeps the state alive until then.
    asio::post(wake->strand, [wake = wake] {
      if (wake->idle) wake->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

// Accepts until the token is cancelled. Connections run detached, so the loop's end does not wait
// for them.
asio::awaitable<void> CapnpTransport::run_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, CancellationToken token) {
  auto backoff = kFirstAcceptBackoff;
  // With no limit configured, 2000 applies rather than no limit at all.
  const auto max_accepted = config_.max_connections.value_or(2000);
  for (;;) {
    // The index of the result is the position of the operation that finished first: 0 for the
    // accept, 1 for the cancellation.
    auto next = co_await race(acceptor->async_accept(kSocketToken), token.cancelled());
    if (next.index() == 1) {
      KYR_LOG_INFO(kTarget, "TCP listener shutting down");
      break;
    }
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      KYR_LOG_ERROR(kTarget, "Failed to accept incoming connection", {{"error", ec.message()}});
      // Running out of descriptors or memory passes; wait a little and accept again.
      asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
      // The pause races the token as well, so a shutdown need not wait for up to a second.
      auto woke = co_await race(pause.async_wait(kSocketToken), token.cancelled());
      if (woke.index() == 1) {
        KYR_LOG_INFO(kTarget, "TCP listener shutting down");
        break;
      }
      // Failures in a row wait 100, 200, 400, 800 and then 1000 ms each. One successful accept
      // sets the wait back to 100 ms.
      backoff = std::min(backoff * 2, kMaxAcceptBackoff);
      continue;
    }
    backoff = kFirstAcceptBackoff;
    boost::system::error_code peer_ec;
    // A peer may be gone already. The error code keeps that from throwing out of the accept loop,
    // and the address is then a default endpoint.
    const auto remote = socket.remote_endpoint(peer_ec);
    // fetch_add returns the count before this connection. With a limit of 1000, the 1000th sees
    // 999 and is let in, while the 1001st sees 1000, takes its increment back and is closed.
    if (accepted_->fetch_add(1) >= max_accepted) {
      accepted_->fetch_sub(1);
      KYR_LOG_WARN(kTarget, "Incoming connection limit reached, closing connection",
                   {{"remote_addr", addr_text(remote)}, {"max_connections", max_accepted}});
      socket.close(peer_ec);
      continue;
    }
    KYR_LOG_INFO(kTarget, "Accepted new incoming connection", {{"remote_addr", addr_text(remote)}});
    // A strand per connection keeps its reader, writer, handlers and timer from running at the
    // same time, so their shared state needs no lock. Different connections can still run in
    // parallel.
    asio::co_spawn(asio::make_strand(acceptor->get_executor()),
                   shared_from_this()->serve_incoming_connection(std::move(socket), remote), asio::detached);
  }
  KYR_LOG_INFO(kTarget, "TCP listener stopped");
}

asio::awaitable<void> CapnpTransport::serve_incoming_connection(tcp::socket socket, Endpoint remote) {
  // The coroutine frame holds the transport while the connection lives.
  auto self = shared_from_this();
  // Gives the connection's place back however this coroutine ends.
  Accepted accepted(accepted_);
  const auto remote_text = addr_text(remote);
  // Begins as success. A peer that hangs up during the TLS handshake leaves it so, and no
  // connection error is logged at the end.
  TransportResult<void> outcome;
  // An exception becomes an outcome here, so that the removal of the address and the log entry
  // below still take place.
  try {
    boost::system::error_code ec;
    // Without this option small replies could be held back to be joined with later data. A failure
    // costs only latency, so the connection goes on.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
      KYR_LOG_WARN(kTarget, "Failed to set TCP_NODELAY on incoming connection",
                   {{"remote_addr", remote_text}, {"error", ec.message()}});
    }
    // The presence of a server TLS context decides between TLS and plain TCP; the plaintext
    // setting is not consulted here.
    if (config_.tls_server_config) {
      TlsStream stream(std::move(socket), *config_.tls_server_config);
      asio::steady_timer timer(co_await asio::this_coro::executor, config_.timeouts.tls_handshake);
      // If the timer wins, the handshake has been given up and the stream can only be closed.
      auto shaken = co_await race(stream.async_handshake(asio::ssl::stream_base::server, kSocketToken),
                                 timer.async_wait(kSocketToken));
      if (shaken.index() == 1) {
        KYR_LOG_ERROR(kTarget, "TLS handshake failed", {{"error", "Timeout occurred"}});
        outcome = std::unexpected(TransportError::timeout());
      } else if (auto [hec] = std::get<0>(shaken); hec && peer_closed(hec)) {
        // The peer hung up mid-handshake: a connect it abandoned (it had one to us
        // already, or gave up waiting) or a port probe. Nothing of ours failed.
        KYR_LOG_DEBUG(kTarget, "TLS handshake failed", {{"error", hec.message()}, {"remote_addr", remote_text}});
      } else if (hec) {
        KYR_LOG_ERROR(kTarget, "TLS handshake failed", {{"error", hec.message()}});
        outcome = std::unexpected(TransportError::tls("TLS handshake failed: " + hec.message()));
      } else {
        outcome = co_await handle_incoming_connection(stream, remote, remote_text);
      }
      // Closes the TCP socket without an exchange of TLS closing alerts. The peer may see a
      // truncated stream, which peer_closed() on this side would count as an ordinary hang-up.
      stream.next_layer().close(ec);
    } else {
      outcome = co_await handle_incoming_connection(socket, remote, remote_text);
      socket.close(ec);
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(TransportError::network(e.what()));
  }
  // Also runs for a connection that failed before its address was entered.
  peer_addresses_.remove(remote_text);
  if (!outcome) {
    KYR_LOG_ERROR(kTarget, "Connection handling error", {{"error", outcome.error()}, {"remote_addr", remote_text}});
  }
}

// Runs one connection from its handshake line to its last frame. Success means that the peer
// closed between frames or that the node is shutting down; an error means the connection cannot go
// on, and the caller logs it and closes the socket. No error frame is sent: the peer just sees the
// close.
template <class Stream>
asio::awaitable<TransportResult<void>> CapnpTransport::handle_incoming_connection(Stream& stream, const Endpoint& remote,
                                                                                  const std::string& remote_text) {
  KYR_LOG_DEBUG(kTarget, "Starting handshake read from incoming connection", {{"remote_addr", remote_text}});
  // The buffer is capped at kMaxHandshakeLine. A peer that sends that much without a newline makes
  // the read fail with not_found instead of growing the string.
  std::string line;
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, config_.timeouts.handshake);
    auto read = co_await race(
        asio::async_read_until(stream, asio::dynamic_buffer(line, kMaxHandshakeLine), '\n', kSocketToken),
        timer.async_wait(kSocketToken));
    if (read.index() == 1) {
      // The limit is shown in whole seconds, rounded down: 10000 ms reads as 10s, and a limit
      // shortened to 500 ms reads as 0s.
      co_return std::unexpected(TransportError::network(fmt::format(
          "Handshake timed out after {}s from {}",
          std::chrono::duration_cast<std::chrono::seconds>(config_.timeouts.handshake).count(), remote_text)));
    }
    auto [ec, n] = std::get<0>(read);
    // A full buffer without a newline and a hang-up before one get the same text; other failures
    // carry their own message.
    if (ec == asio::error::not_found || peer_closed(ec) || (!ec && n == 0)) {
      co_return std::unexpected(
          TransportError::network(fmt::format("Handshake incomplete or oversized from {}", remote_text)));
    }
    if (ec) co_return std::unexpected(TransportError::network("Handshake read error: " + ec.message()));
    // What came after the line is dropped: the client waits for the answer first.
    line.resize(n);
  }
  // Tested before the line is logged or parsed, so both work on valid text.
  if (!is_valid_utf8(line)) {
    co_return std::unexpected(TransportError::network("Handshake read error: stream did not contain valid UTF-8"));
  }
  KYR_LOG_DEBUG(kTarget, "Received handshake message", {{"remote_addr", remote_text}, {"handshake", trimmed(line)}});
  auto parsed = parse_handshake_line(line);
  if (!parsed) {
    KYR_LOG_ERROR(kTarget, "Invalid handshake message", {{"remote_addr", remote_text}, {"handshake", line}});
    co_return std::unexpected(TransportError::invalid_message_format());
  }
  const auto channel = std::string(channel_name(parsed->channel));
  KYR_LOG_DEBUG(kTarget, "Parsed peer node ID from handshake",
                {{"remote_addr", remote_text}, {"peer_node_id", parsed->node_id}, {"channel", channel}});
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    // The node id so far is only the peer's claim, and this ties it to the certificate. It must
    // come before registration, because the pool, the breaker and the Raft sender checks all go by
    // this id. A plain socket has no certificate, so the test is compiled out for it.
    if (!peer_certificate_names_node(session_of(stream), parsed->node_id)) {
      co_return std::unexpected(
          TransportError::tls(fmt::format("Peer certificate does not name node {}", parsed->node_id)));
    }
  }
  // Refers into parsed, which lives until this coroutine ends. The guard objects below keep
  // references or pointers to the id and are destroyed before it.
  const auto& node_id = parsed->node_id;
  auto stub = std::make_shared<IncomingPeerConnection>(node_id, remote);
  // When the pool does not take the stub, the removal below gets a null pointer and leaves the
  // pool's entry alone.
  const bool registered = pool_.register_incoming(node_id, stub);
  peer_addresses_.insert(remote_text, node_id);
  // The stub leaves the pool with its connection, whichever way the run ends.
  struct StubRemoval {
    ConnectionPool* pool;
    const std::string* node;
    const PeerConnection* stub;
    // Compares the stub as well as the node, so the end of an old connection does not remove the
    // entry of a newer one from the same node.
    ~StubRemoval() {
      if (stub != nullptr) pool->remove_if_same(*node, stub);
    }
  } removal{&pool_, &node_id, registered ? stub.get() : nullptr};

  KYR_LOG_DEBUG(kTarget, "Sending HANDSHAKE_ACK", {{"remote_addr", remote_text}});
  {
    // Sent after the stub and the address are in place, so a client that acts on the answer finds
    // the connection already registered.
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(kHandshakeAck.data(), kHandshakeAck.size()), kSocketToken);
    if (ec) co_return std::unexpected(TransportError::network("Handshake ACK write error: " + ec.message()));
  }
  KYR_LOG_INFO(kTarget, "Handshake completed successfully - ACK sent",
               {{"remote_addr", remote_text}, {"peer_node_id", node_id}, {"channel", channel}});
  // The peer dialled us and proved who it is: it is up (a restarted node is reachable
  // again before our breaker's wait has run out).
  circuit_breaker_->record_alive(node_id);
  note_frame_from(node_id);

  // Reads are bound to one cancellation signal instead of racing a timer and the
  // shutdown token per frame: a frame then costs its reads and one timer wait.
  auto wake = std::make_shared<IncomingWake>(co_await asio::this_coro::executor);
  struct Untrack {
    CapnpTransport* transport;
    std::uint64_t id;
    IncomingWake* wake;
    ~Untrack() {
      // Makes a waiting deadline handler run with an error and give up its share of the state. A
      // wake-up already posted holds a share of its own and finds idle false.
      wake->frame_timer.cancel();
      transport->untrack_incoming(id);
    }
  } untrack{this, track_incoming(wake), wake.get()};
  // A slot holds one handler at a time, so at most one bound read may be outstanding. Emitting the
  // signal while no read is pending has no effect, which is why the flags are tested as well.
  const auto bound = [&wake] { return asio::bind_cancellation_slot(wake->signal.slot(), kSocketToken); };

  // What one read brought beyond the frame being read: a small frame comes whole with a
  // single read, and the next frame's first bytes wait here.
  ReadAhead ahead;
  // One frame: its type and body; none when the peer closed or the node is shutting down.
  struct Frame {
    std::uint8_t type = 0;
    std::unique_ptr<ReceivedBody> body;
    std::unique_ptr<InFlight> in_flight;  // counted from its type byte while it is read and handled
  };
  // Has three results: a frame, no frame for a quiet end, or an error that ends the connection.
  // Both loops below call it, one call at a time. Its captures live in this local lambda, which
  // must outlast each coroutine it starts.
  auto read_frame = [&]() -> asio::awaitable<TransportResult<std::optional<Frame>>> {
    // Stops a connection that was busy, and so not idle, when the wake-up for shutdown came.
    if (shutting_down_->load()) {
      KYR_LOG_DEBUG(kTarget, "Rejecting new messages during shutdown", {{"remote_addr", remote_text}});
      co_return std::nullopt;
    }
    // Without a limiter frames are not held back. With one, a token is first tried for at once,
    // and only a refusal leads to the wait.
    if (const auto& limiter = global_rate_limiter_; limiter && !budget_turns_->try_now(*limiter)) {
      // A frame is read only with a token: waiting slows the sender, and the frame
      // still gets its answer. The waiting connections take the tokens in turn, so a
      // peer flooding past the budget slows itself, not the others.
      RateTurns::Turn turn(budget_turns_);
      do {
        // Polls about once a millisecond until a token is granted. Each pause races the shutdown
        // token, so a connection short of tokens does not hold up the node's stop.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto woke = co_await race(pause.async_wait(kSocketToken), shutdown_token_.cancelled());
        if (woke.index() == 1) co_return std::nullopt;
      } while (!turn.try_take(*limiter));
      // Shutdown can begin between the last pause and the granted token, so the flag is looked at
      // again before a frame is begun.
      if (shutting_down_->load()) co_return std::nullopt;
    }
    Frame frame;
    // Bytes left from the last read are used first. Waiting on the socket here could stall for
    // good, as the next frame may already be held in full.
    if (ahead.empty()) {
      // Set only round this read, where no byte of a frame has been taken and a cut loses nothing.
      // No deadline runs either: a quiet connection may stay open.
      wake->idle = true;
      auto [ec, n] = co_await stream.async_read_some(ahead.room(), bound());
      wake->idle = false;
      // An abort without the shutdown flag, such as the one the Raft writer causes after a
      // failure, goes on to the general read error below.
      if (ec == asio::error::operation_aborted && shutting_down_->load()) {
        KYR_LOG_DEBUG(kTarget, "Rejecting new messages during shutdown", {{"remote_addr", remote_text}});
        co_return std::nullopt;
      }
      // A hang-up before a type byte is the normal end of a connection. Later in a frame it is an
      // error.
      if (peer_closed(ec)) co_return std::nullopt;
      if (ec) co_return std::unexpected(TransportError::network("Read error: " + ec.message()));
      ahead.filled(n);
    }
    frame.type = ahead.take_byte();
    frame.in_flight = std::make_unique<InFlight>(*in_flight_);
    // The rest of the frame must follow its type byte promptly; the deadline is armed only
    // when a read has to wait for it.
    bool timed = false;
    // Arms once per frame, so the header and the body share one deadline: at 30 s, a header that
    // takes 20 s leaves 10 s for the body.
    const auto arm = [&] {
      if (timed) return;
      wake->start_frame(wake, config_.timeouts.frame);
      timed = true;
    };
    std::uint8_t header[4] = {};
    if (ahead.size() < sizeof header) {
      arm();
      ahead.compact();
      // Asks for at least the missing bytes: with 1 of 4 held, 3 more. The read may bring more
      // than that, and the surplus serves the body and later frames.
      auto [ec, n] =
          co_await asio::async_read(stream, ahead.room(), asio::transfer_at_least(sizeof header - ahead.size()), bound());
      // Counted before the error is looked at, because a read can bring bytes and an error
      // together. If the header is complete, the error is left for a later read to meet.
      ahead.filled(n);
      // Tested first, so that a cut by the deadline is reported as a timeout and not as an aborted
      // read.
      if (wake->expired) co_return std::unexpected(TransportError::timeout());
      if (ahead.size() < sizeof header) {
        co_return std::unexpected(TransportError::network("Read error: " + read_error_text(ec)));
      }
    }
    ahead.take(header);
    // The declared length is held to the limit for its kind before a buffer of that size is
    // requested.
    const auto checked =
        request_body_length(frame.type, header, config_.max_message_size, config_.max_large_message_size);
    if (!checked) {
      KYR_LOG_ERROR(kTarget, "Rejected oversized message - potential DoS attack",
                    {{"message_type", frame.type},
                     {"message_len", frame_length(header)},
                     {"size_limit",
                      request_size_limit(frame.type, config_.max_message_size, config_.max_large_message_size)}});
      // The body stays unread, so the next bytes would not be the start of a frame. The connection
      // has to end.
      co_return std::unexpected(checked.error());
    }
    const std::uint32_t length = *checked;
    if (is_raft_kind(frame.type)) {
      // A node outside the Raft configuration gets nothing read, let alone decoded.
      if (const auto guard = raft_sender_guard(); guard && guard->admits && !guard->admits(node_id)) {
        // Reached only when a guard with an admits callback says no; without either, the node
        // passes. As the body is left unread, the connection ends here too.
        KYR_LOG_WARN(kTarget, "Refused a Raft request from a node outside the configuration",
                     {{"peer_node_id", node_id}, {"remote_addr", remote_text}, {"message_type", frame.type}});
        co_return std::unexpected(TransportError::invalid_message_format());
      }
    }
    // Read and decoded in place; the buffer goes back to its pool with the frame. What the
    // last read brought of it is copied; the rest is read straight into it.
    frame.body = std::make_unique<ReceivedBody>(*buffer_pool_, *frame_pool_, length);
    const auto body = frame.body->bytes();
    // For a body of 100 bytes with 60 held, 60 are copied and the other 40 are read straight
    // behind them. If more than 100 are held, just 100 are taken and the rest stays for the next
    // frame.
    const std::size_t have = ahead.take(body.first(std::min<std::size_t>(length, ahead.size())));
    if (have < length) {
      arm();
      auto [ec, n] =
          co_await asio::async_read(stream, asio::buffer(body.data() + have, length - have), kTransferWhole, bound());
      if (wake->expired) co_return std::unexpected(TransportError::timeout());
      if (ec) co_return std::unexpected(TransportError::network("Read error: " + read_error_text(ec)));
    }
    // A frame that never waited armed nothing. Otherwise the due time goes to max, and the timer
    // still running finds nothing to cut.
    if (timed) wake->end_frame();
    if (!is_mesh_message_type(frame.type)) co_return std::unexpected(TransportError::invalid_message_format());
    // Told of a frame once it is whole and of a known kind, and before it is handled.
    if (auto observer = frame_observer()) (*observer)(node_id);
    co_return std::optional<Frame>(std::move(frame));
  };
  // Writes a 4-byte length and then the reply. There is no type byte and no request number, so the
  // peer can match replies to requests only by their order.
  auto write_reply = [&](const OutgoingBody& reply) -> asio::awaitable<TransportResult<void>> {
    // A larger size would not fit the length field, and the cast below would cut it short.
    if (reply.size() > std::numeric_limits<std::uint32_t>::max()) {
      co_return std::unexpected(TransportError::message_too_large(reply.size()));
    }
    const auto reply_len = static_cast<std::uint32_t>(reply.size());
    std::array<std::uint8_t, 4> head{};
    // Lowest byte first: a reply of 300 bytes gives 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(reply_len >> (8 * i));
    // The parts may point into this buffer, so it goes back to the pool only after the write has
    // ended, and before the error test so that a failed write returns it too.
    auto staging = buffer_pool_->get();
    const auto parts = frame_buffers(head, reply, staging);
    auto [wec, written] = co_await write_whole(stream, ConstBuffers(parts.data(), parts.size()));
    buffer_pool_->put(std::move(staging));
    if (wec) co_return std::unexpected(TransportError::network("Write error: " + wec.message()));
    co_return TransportResult<void>{};
  };

  // On other channels the next frame is read only after the reply to this one is written. The
  // frame lives until the end of its round, which keeps the body that dispatch views valid.
  if (parsed->channel != Channel::Raft) {
    for (;;) {
      auto frame = co_await read_frame();
      if (!frame) co_return std::unexpected(frame.error());
      if (!*frame) co_return TransportResult<void>{};
      auto reply = co_await dispatch((*frame)->type, (*frame)->body->bytes(), node_id);
      // An error from dispatch ends the connection. A refusal by a handler, or a missing handler,
      // arrives as an ordinary reply instead.
      if (!reply) co_return std::unexpected(reply.error());
      if (auto written = co_await write_reply(*reply); !written) co_return written;
    }
  }

  // The Raft connection: frames are handed on as they arrive, up to kRaftFramesInFlight
  // at a time, and answered in the order they came, so that a leader's appends need not
  // wait for each other's round trips. Reader and writer share this strand.
  struct Pending {
    OneshotReceiver<TransportResult<OutgoingBody>> reply;
    std::unique_ptr<InFlight> in_flight;
    std::size_t bytes = 0;
  };
  std::deque<Pending> pending;
  // Body bytes of the frames whose replies the writer has not yet received. The reader adds and
  // the writer subtracts, both on this strand.
  std::size_t pending_bytes = 0;
  // At least 1: with a budget of 0 the test 0 >= 0 would hold even with nothing pending, and the
  // reader would wait for ever.
  const std::size_t bytes_budget = std::max<std::uint64_t>(config_.max_large_message_size, 1);
  // Partial snapshots of this peer die with its connection.
  struct Closed {
    const CapnpTransport* transport;
    const std::string& node_id;
    // Runs after both reader and writer have ended. The guard is fetched at that moment, so one
    // installed during the connection is told as well.
    ~Closed() {
      if (const auto guard = transport->raft_sender_guard(); guard && guard->closed) guard->closed(node_id);
    }
  } closed{this, node_id};
  // Serves as a condition variable: it does not expire, and cancel() wakes whoever waits on it.
  // Waiters test their condition again in a loop. No wake-up is lost, since nothing else on the
  // strand runs between the test and the start of the wait.
  asio::steady_timer turn(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  bool reading_done = false;
  // Set by the writer alone. It tells the reader to stop taking frames.
  std::optional<TransportError> failure;
  auto reader = [&]() -> asio::awaitable<TransportResult<void>> {
    TransportResult<void> outcome;
    for (;;) {
      // The limits are tested before a frame is read, so the last one may overshoot: with a budget
      // of 16 MiB and 15 MiB pending, a frame of 16 MiB is still taken. A failure breaks the wait,
      // because the writer will then free no more places.
      while ((pending.size() >= kRaftFramesInFlight || pending_bytes >= bytes_budget) && !failure) {
        (void)co_await turn.async_wait(kSocketToken);
      }
      if (failure) break;
      auto frame = co_await read_frame();
      if (!frame) outcome = std::unexpected(frame.error());
      // A quiet end and an error both leave the loop, and the writer still answers the frames
      // already taken.
      if (!frame || !*frame) break;
      auto [tx, rx] = oneshot_channel<TransportResult<OutgoingBody>>();
      // Read before the body is moved into the task below.
      const std::size_t bytes = (*frame)->body->bytes().size();
      pending_bytes += bytes;
      // The task runs on this strand too, so handlers take turns at their suspension points and do
      // not run in parallel here.
      asio::co_spawn(co_await asio::this_coro::executor,
                     dispatch_into(shared_from_this(), (*frame)->type, std::move((*frame)->body), node_id, std::move(tx)),
                     asio::detached);
      pending.push_back({std::move(rx), std::move((*frame)->in_flight), bytes});
      // Wakes a writer that waits for something to answer.
      turn.cancel();
    }
    // Without this a writer with nothing pending could not tell a pause from the end, and the
    // connection would never finish.
    reading_done = true;
    turn.cancel();
    co_return outcome;
  };
  // Waits for the oldest frame even when a later one is done first: if B finishes before A, the
  // reply to B stays in its channel until A's has been written.
  auto writer = [&]() -> asio::awaitable<TransportResult<void>> {
    for (;;) {
      while (pending.empty() && !reading_done) (void)co_await turn.async_wait(kSocketToken);
      if (pending.empty()) co_return TransportResult<void>{};
      auto reply = co_await pending.front().reply.recv();
      // The place and the bytes are freed before the reply is written, so the reader can go on to
      // the next frame during a slow write.
      pending_bytes -= pending.front().bytes;
      pending.pop_front();
      turn.cancel();
      TransportResult<void> written;
      // No value means that the task ended without sending. This and an error from dispatch both
      // end the connection: skipping one reply would make each later one answer the wrong request.
      if (!reply) {
        written = std::unexpected(TransportError::network("Raft frame left unanswered"));
      } else if (!*reply) {
        written = std::unexpected(reply->error());
      } else {
        written = co_await write_reply(**reply);
      }
      if (!written) {
        // The reader stops too, at its next read or wait.
        failure = written.error();
        // Cuts a read in progress, while the cancel below frees a reader waiting at the limits.
        // failure is set before both, so the reader finds it when it resumes.
        wake->signal.emit(asio::cancellation_type::terminal);
        turn.cancel();
        co_return written;
      }
    }
  };
  // Waits for both sides. An error inside a TransportResult is an ordinary value to the operator
  // and cancels nothing, so the two stop each other through failure and reading_done.
  auto [read_outcome, write_outcome] = co_await (reader() && writer());
  // The writer's error comes first, because the reader may then hold just the aborted read that
  // the writer caused.
  if (!write_outcome) co_return write_outcome;
  co_return read_outcome;
}

// Takes its arguments by value because it runs detached and may outlast the connection that
// started it.
asio::awaitable<void> CapnpTransport::dispatch_into(std::shared_ptr<CapnpTransport> self, std::uint8_t type,
                                                    std::unique_ptr<ReceivedBody> body, std::string peer_node_id,
                                                    OneshotSender<TransportResult<OutgoingBody>> reply) {
  TransportResult<OutgoingBody> outcome = std::unexpected(TransportError::invalid_message_format());
  // A handler that throws yields an error for the writer to pass on. Frames of the other channels
  // do not come through here; their exceptions reach the catch in serve_incoming_connection.
  try {
    outcome = co_await self->dispatch(type, body->bytes(), peer_node_id);
  } catch (const std::exception& e) {
    outcome = std::unexpected(TransportError::network(e.what()));
  }
  // The request's buffer goes back to its pool before the reply waits for its turn.
  body.reset();
  (void)std::move(reply).send(std::move(outcome));
}

// Decodes the body, calls the handler for its kind and encodes the answer. A body that cannot be
// decoded gives an error, which ends the connection; a refusal, a missing handler or a handler's
// failure goes back as a reply, and the connection stays open. The body is only viewed, so the
// caller must keep it until this finishes.
asio::awaitable<TransportResult<OutgoingBody>> CapnpTransport::dispatch(std::uint8_t type,
                                                                        std::span<const std::uint8_t> body,
                                                                        const std::string& peer_node_id) {
  switch (static_cast<MeshMessageType>(type)) {
    case MeshMessageType::AppendEntries: {
      // The sender is checked before the entries are decoded.
      auto head = decode_raft_head(body);
      if (!head) co_return std::unexpected(head.error());
      // Repeats the sender's own term. In Raft a leader steps down when a reply carries a higher
      // term, which a mere refusal must not cause.
      const AppendEntriesResponse refusal{head->term, 0, false};
      // Only the node the connection authenticated may speak for its leader.
      if (head->leader_id != peer_node_id) {
        KYR_LOG_WARN(kTarget, "Raft sender mismatch",
                     {{"claimed", head->leader_id}, {"peer_node_id", peer_node_id}, {"message_type", type}});
        co_return encode_append_entries_reply(refusal);
      }
      auto request = decode_append_entries(body);
      if (!request) co_return std::unexpected(request.error());
      auto handler = append_entries_handler();
      if (!handler) {
        KYR_LOG_DEBUG(kTarget, "AppendEntries received but no Raft handler registered - rejecting");
        co_return encode_append_entries_reply(refusal);
      }
      auto reply = co_await (*handler)(std::move(*request));
      co_return encode_append_entries_reply(reply);
    }
    case MeshMessageType::RequestVote: {
      // The same head is decoded for votes; here the leader_id field names the node asking for the
      // vote.
      auto head = decode_raft_head(body);
      if (!head) co_return std::unexpected(head.error());
      const VoteResponse refusal{head->term, false};
      if (head->leader_id != peer_node_id) {
        KYR_LOG_WARN(kTarget, "Raft sender mismatch",
                     {{"claimed", head->leader_id}, {"peer_node_id", peer_node_id}, {"message_type", type}});
        co_return encode_vote_reply(refusal);
      }
      auto request = decode_request_vote(body);
      if (!request) co_return std::unexpected(request.error());
      auto handler = request_vote_handler();
      if (!handler) co_return encode_vote_reply(refusal);
      co_return encode_vote_reply(co_await (*handler)(std::move(*request)));
    }
    case MeshMessageType::InstallSnapshot: {
      auto head = decode_raft_head(body);
      if (!head) co_return std::unexpected(head.error());
      const InstallSnapshotResponse refusal{head->term, false};
      if (head->leader_id != peer_node_id) {
        KYR_LOG_WARN(kTarget, "Raft sender mismatch",
                     {{"claimed", head->leader_id}, {"peer_node_id", peer_node_id}, {"message_type", type}});
        co_return encode_install_snapshot_reply(refusal);
      }
      // Looked up before the decoding, so a node without a handler does not decode snapshot data
      // it would drop. For AppendEntries the order is the reverse: an undecodable body is an error
      // there even without a handler.
      auto handler = install_snapshot_handler();
      if (!handler) co_return encode_install_snapshot_reply(refusal);
      auto request = decode_install_snapshot_request(body);
      if (!request) co_return std::unexpected(request.error());
      co_return encode_install_snapshot_reply(co_await (*handler)(std::move(*request)));
    }
    case MeshMessageType::ForwardedRegistration: {
      auto request = decode_forwarded_registration(body);
      if (!request) co_return std::unexpected(request.error());
      auto handler = forwarded_registration_handler();
      if (!handler) {
        KYR_LOG_WARN(kTarget, "No forwarded registration handler registered", {{"service", request->service}});
        co_return encode_forwarded_registration_reply(
            {false, "No forwarded registration handler available", request->correlation_id});
      }
      auto correlation_id = request->correlation_id;
      auto outcome =
          co_await (*handler)(std::move(request->service), std::move(request->target_node), std::move(request->metadata),
                              peer_node_id);
      // A missing error text goes out as an empty string, so the receiver must go by the success
      // flag and not by the text.
      co_return encode_forwarded_registration_reply({outcome.success, outcome.error.value_or(""), correlation_id});
    }
    case MeshMessageType::ServiceRequest: co_return co_await dispatch_service_request(body, peer_node_id);
    case MeshMessageType::EventPublication: {
      auto request = decode_event_publication(body);
      if (!request) co_return std::unexpected(request.error());
      KYR_LOG_DEBUG(kTarget, "EventPublication message received, invoking handler",
                    {{"correlation_id", request->correlation_id}});
      auto handler = event_publication_handler();
      if (!handler) {
        KYR_LOG_WARN(kTarget, "No event publication handler registered", {{"correlation_id", request->correlation_id}});
        co_return encode_event_publication_reply(
            {request->correlation_id, false, "No event publication handler available"});
      }
      KYR_LOG_DEBUG(kTarget, "Calling event publication handler");
      // The handler gets the node id established by the handshake, beside whatever the envelope
      // itself says.
      auto outcome = co_await (*handler)(request->envelope, peer_node_id);
      KYR_LOG_DEBUG(kTarget, "Event publication handler returned",
                    {{"success", outcome.success}, {"error", outcome.error.value_or("None")}});
      co_return encode_event_publication_reply({request->correlation_id, outcome.success, outcome.error.value_or("")});
    }
    case MeshMessageType::RegistryQuery: {
      auto request = decode_registry_query(body);
      if (!request) co_return std::unexpected(request.error());
      KYR_LOG_DEBUG(kTarget, "RegistryQuery message received",
                    {{"correlation_id", request->correlation_id}, {"module_id", request->module_id}});
      auto handler = registry_query_handler();
      if (!handler) {
        KYR_LOG_WARN(kTarget, "No registry query handler registered", {{"correlation_id", request->correlation_id}});
        co_return encode_registry_query_reply({false, "", "No registry query handler available", request->correlation_id});
      }
      auto correlation_id = request->correlation_id;
      auto outcome = co_await (*handler)(std::move(request->module_id));
      // The flag tells an empty result from none: a result of "" gives true with "", no result
      // gives false with "".
      co_return encode_registry_query_reply(
          {outcome.result.has_value(), outcome.result.value_or(""), outcome.error.value_or(""), correlation_id});
    }
    case MeshMessageType::RegistryWrite: {
      auto request = decode_registry_write(body);
      if (!request) co_return std::unexpected(request.error());
      KYR_LOG_DEBUG(kTarget, "RegistryWrite message received", {{"correlation_id", request->correlation_id}});
      auto handler = registry_write_handler();
      if (!handler) {
        KYR_LOG_WARN(kTarget, "No registry write handler registered", {{"correlation_id", request->correlation_id}});
        co_return encode_registry_write_reply({false, "No registry write handler available", request->correlation_id});
      }
      auto correlation_id = request->correlation_id;
      auto outcome = co_await (*handler)(std::move(request->payload), peer_node_id);
      co_return encode_registry_write_reply({outcome.success, outcome.error.value_or(""), correlation_id});
    }
    case MeshMessageType::BundleFetch: {
      auto checksum = decode_bundle_fetch(body);
      if (!checksum) co_return std::unexpected(checksum.error());
      auto handler = bundle_fetch_handler();
      // A default reply goes back when no handler is set, so asking a node that does not serve
      // bundles does not cost the connection.
      if (!handler) co_return encode_bundle_fetch_reply({});
      auto answer = co_await (*handler)(std::move(*checksum), peer_node_id);
      co_return encode_bundle_fetch_reply({answer.found, std::move(answer.data), std::move(answer.message)});
    }
    case MeshMessageType::BundleHas: {
      auto checksum = decode_bundle_has(body);
      if (!checksum) co_return std::unexpected(checksum.error());
      auto handler = bundle_has_handler();
      if (!handler) co_return encode_bundle_has_reply(false);
      co_return encode_bundle_has_reply(co_await (*handler)(std::move(*checksum), peer_node_id));
    }
  }
  // Reached by a type that matches no case above.
  co_return std::unexpected(TransportError::invalid_message_format());
}

// Looks for a handler registered under the service's name, then for the default one, and otherwise
// makes an error result itself. In all three cases the caller gets a reply with the request's
// correlation id; only a request that cannot be decoded returns an error.
asio::awaitable<TransportResult<OutgoingBody>> CapnpTransport::dispatch_service_request(
    std::span<const std::uint8_t> body, const std::string& peer_node_id) {
  auto request = decode_service_request(body);
  if (!request) co_return std::unexpected(request.error());
  KYR_LOG_TRACE(kTarget, "Received ServiceRequest (message type 6)",
                {{"service", request->service},
                 {"correlation_id", request->correlation_id},
                 {"topic", request->message.topic}});
  const auto& handlers = message_handlers();
  KYR_LOG_TRACE(kTarget, "Checking for registered handlers", {{"handler_count", handlers.size()}});
  // Copied out because the handler takes the request by move, while the reply and the log entries
  // below still need the id and the name.
  auto correlation_id = request->correlation_id;
  auto service = request->service;
  std::expected<ServiceResult, std::string> result;
  if (auto handler = handlers.get(service)) {
    KYR_LOG_TRACE(kTarget, "Found handler for service, invoking...", {{"service", service}});
    result = co_await (**handler)(std::move(*request), peer_node_id);
  } else if (auto fallback = default_service_handler()) {
    result = co_await (*fallback)(std::move(*request), peer_node_id);
  } else {
    // Built for the log entry alone: handlers a and b give [a, b]. The peer is told only that its
    // service was not found.
    std::string available;
    for (const auto& name : handlers.keys()) {
      if (!available.empty()) available += ", ";
      available += name;
    }
    KYR_LOG_WARN(kTarget, "No message handler registered for service",
                 {{"service", service}, {"correlation_id", correlation_id}, {"available_handlers", "[" + available + "]"}});
    result = std::unexpected(fmt::format("Service '{}' not found", service));
  }
  if (!result) {
    KYR_LOG_ERROR(kTarget, "ServiceRequest handler failed",
                  {{"service", service}, {"correlation_id", correlation_id}, {"error", result.error()}});
    // A failed service call is still a successful exchange for the transport, so the error travels
    // inside the reply and later requests can use the connection.
    co_return encode_service_reply(correlation_id, ServiceResult{ServiceResult::Error{result.error()}});
  }
  // The reply's payload is written from the handler's result, not copied into the message.
  co_return encode_service_reply_body(correlation_id, std::move(*result));
}

}  // namespace kyr::core::mesh
