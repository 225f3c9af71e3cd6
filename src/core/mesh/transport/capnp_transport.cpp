/*
 * Carries Raft and application messages between mesh nodes over framed, pooled connections. An
 * application message passes the block list and, unless it is a probe, the circuit breaker, then
 * goes through request_into, where requests share a stream: written in order, answered in the same
 * order through reply turns. Raft requests use connections of their own, each with a pipeline
 * whose single reader matches replies to waiters. An exchange cut short leaves replies
 * unmatchable, so the connection is then dropped. Background tasks accept peers and retry failed
 * connects until shutdown_transport.
 */
#include "core/mesh/transport/capnp_transport.hpp"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/mesh/transport/deadline.hpp"
#include "core/mesh/transport/frame_header.hpp"
#include "core/mesh/transport/incoming_peer_connection.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh::transport::capnp";
constexpr std::uint64_t kDefaultMaxConnections = 2000;
constexpr auto kTaskWait = std::chrono::seconds(2);
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kDrainPoll = std::chrono::milliseconds(50);

// A Raft reply of the family `kind` asked for; a body that does not decode is refused.
TransportResult<RaftReply> decode_raft_reply(std::uint8_t kind, std::span<const std::uint8_t> body) {
  // Request and reply share the kind, since a reply frame has a length but no type of its own.
  // Which decode error occurred is not kept: each one becomes an invalid format error.
  switch (static_cast<MeshMessageType>(kind)) {
    case MeshMessageType::AppendEntries:
      if (auto d = decode_append_entries_reply(body)) return RaftReply(std::move(*d));
      break;
    case MeshMessageType::RequestVote:
      if (auto d = decode_vote_reply(body)) return RaftReply(std::move(*d));
      break;
    case MeshMessageType::InstallSnapshot:
      if (auto d = decode_install_snapshot_reply(body)) return RaftReply(std::move(*d));
      break;
    default: break;
  }
  return std::unexpected(TransportError::invalid_message_format());
}

std::string addr_text(const Endpoint& addr) {
  return addr.address().is_v6() ? fmt::format("[{}]:{}", addr.address().to_string(), addr.port())
                                : fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

bool is_loopback(const Endpoint& addr) { return addr.address().is_loopback(); }

std::string blocked_text(const std::string& node) { return fmt::format("Peer {} is blocked for partition testing", node); }

// In plaintext mode the pool gets no TLS context, even if the configuration still holds one.
ConnectionPool make_pool(const TransportConfig& config) {
  return ConnectionPool(config.plaintext ? nullptr : config.tls_client_config,
                        config.max_connections.value_or(kDefaultMaxConnections), config.connect_timeout);
}

// as_tuple turns a cancelled timer's error into a result instead of an exception, so the sleep may
// end early without telling the caller.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void log_task_end(const ResultOf<void, JoinError>& result, std::string_view which) {
  if (result) {
    KYR_LOG_DEBUG(kTarget, fmt::format("{} task exited cleanly", which));
  } else if (result.error().kind == JoinError::Kind::Aborted) {
    KYR_LOG_WARN(kTarget, fmt::format("{} task timed out, aborting", which));
  } else {
    KYR_LOG_WARN(kTarget, fmt::format("{} task panicked: {}", which, result.error().to_string()));
  }
}

}  // namespace

// A shared_ptr must own the transport: starting it and reading Raft replies call shared_from_this,
// which throws without such an owner.
std::shared_ptr<CapnpTransport> CapnpTransport::create(TransportConfig config) {
  return std::shared_ptr<CapnpTransport>(new CapnpTransport(std::move(config)));
}

// config_ must be initialised before pool_, which is built from it; the parameter has been moved
// from by then.
CapnpTransport::CapnpTransport(TransportConfig config) : config_(std::move(config)), pool_(make_pool(config_)) {
  if (config_.plaintext) {
    config_.tls_client_config.reset();
    config_.tls_server_config.reset();
  }
  // Both settings must be present for a limiter to exist; a rate above RateLimiter::kMaxRate is
  // lowered to it.
  if (config_.messages_per_second && config_.burst_capacity) {
    KYR_LOG_INFO(kTarget, "Enabling global rate limiter for DoS protection",
                 {{"burst_capacity", *config_.burst_capacity}, {"messages_per_second", *config_.messages_per_second}});
    global_rate_limiter_ = RateLimiter::create(std::min(*config_.messages_per_second, RateLimiter::kMaxRate));
  } else {
    KYR_LOG_WARN(kTarget, "Global rate limiting disabled - not recommended for production");
  }
  circuit_breaker_ = std::make_shared<CircuitBreaker>();
  // The reply itself is the answer.
  register_handler(std::string(kPingService),
                   std::make_shared<const MessageHandler>(
                       [](ServiceRequest request, std::string) -> asio::awaitable<std::expected<ServiceResult, std::string>> {
                         // Answers with the request's own topic and nothing else. Registered in
                         // the constructor, so pings have a handler before the listener runs.
                         co_return ServiceResult{ServiceResult::Reply{ServiceMessage{std::move(request.message.topic), {}}}};
                       }));
}

CapnpTransport::~CapnpTransport() {
  // A transport dropped without shutdown leaves its tasks to end with the run time.
  std::lock_guard lock(mutex_);
  if (listener_task_) listener_task_->detach();
  if (retry_task_) retry_task_->detach();
}

std::optional<Endpoint> CapnpTransport::bound_addr() const {
  std::lock_guard lock(mutex_);
  return bound_addr_;
}

// --- Start and shutdown ---------------------------------------------------------

asio::awaitable<TransportResult<void>> CapnpTransport::start_transport() {
  const auto& addr = config_.bind_addr;
  if (config_.plaintext) {
    // Checked before a socket is opened: without TLS a peer proves nothing about who it is, so the
    // listener stays on the local machine.
    if (!is_loopback(addr)) {
      co_return std::unexpected(TransportError::tls(
          fmt::format("Mesh transport without TLS may only listen on a loopback address, not {}", addr_text(addr))));
    }
    KYR_LOG_WARN(kTarget, "Mesh transport without TLS: peers are not authenticated");
  } else if (!config_.tls_server_config || !config_.tls_client_config) {
    co_return std::unexpected(TransportError::tls("Failed to create server config: no TLS material"));
  }
  auto ex = co_await asio::this_coro::executor;
  // Shared between the accept loop and listener_, so that resetting listener_ at shutdown drops
  // one reference, not the acceptor the loop may still be using.
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(addr.protocol(), ec);
  if (ec) co_return std::unexpected(TransportError::network("Socket creation failed: " + ec.message()));
  // Lets a restarted node bind its port again while connections of the previous run linger in
  // TIME_WAIT.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) co_return std::unexpected(TransportError::network("Failed to set SO_REUSEADDR: " + ec.message()));
  acceptor->bind(addr, ec);
  if (ec) co_return std::unexpected(TransportError::network("Bind failed: " + ec.message()));
  acceptor->listen(128, ec);
  if (ec) co_return std::unexpected(TransportError::network("Listen failed: " + ec.message()));
  // The flag is set after the socket listens, so a start that failed on the address can be tried
  // again; once it is set, no second pair of tasks can be spawned.
  if (started_.exchange(true)) {
    co_return std::unexpected(TransportError::network(
        "Listener already consumed - start() cannot be called twice on the same transport. Create a new "
        "CapnpTransport instance if you need to restart."));
  }
  // In place before the tasks run, since requests load the wheel to time their exchanges.
  deadlines_.store(DeadlineWheel::start(ex));
  running_.store(true);
  // Both task lambdas hold the transport, keeping it alive for as long as they exist.
  auto self = shared_from_this();
  auto listener = spawn_task(ex, "mesh-listener", shutdown_token_, [self, acceptor](CancellationToken token) {
    return self->run_accept_loop(acceptor, std::move(token));
  });
  auto retry = spawn_task(ex, "mesh-retry", shutdown_token_,
                          [self](CancellationToken token) { return self->run_retry_loop(std::move(token)); });
  {
    std::lock_guard lock(mutex_);
    // Asked of the acceptor rather than copied from the configuration, as binding to port 0 lets
    // the system choose the port.
    bound_addr_ = acceptor->local_endpoint(ec);
    listener_ = acceptor;
    listener_task_ = std::move(listener);
    retry_task_ = std::move(retry);
  }
  co_return TransportResult<void>{};
}

// Ends in stages: signal the stop, end the two tasks, wait for messages in flight, and close the
// pool last so that its connections stay open while those finish. The two stops and the drain are
// each given two seconds, so about six in all before the pool closes.
asio::awaitable<TransportResult<void>> CapnpTransport::shutdown_transport() {
  KYR_LOG_INFO(kTarget, "CapnpTransport shutdown initiated");
  shutting_down_->store(true);
  shutdown_token_.cancel();
  wake_idle_connections();
  running_.store(false);
  KYR_LOG_INFO(kTarget, "TCP listener shutting down");
  std::optional<TaskHandle> listener_task;
  std::optional<TaskHandle> retry_task;
  {
    // The handles are moved out because the stops below suspend, and a std::mutex must not be held
    // across a co_await. A second call finds none left to stop.
    std::lock_guard lock(mutex_);
    listener_.reset();
    listener_task = std::move(listener_task_);
    retry_task = std::move(retry_task_);
    listener_task_.reset();
    retry_task_.reset();
  }
  KYR_LOG_INFO(kTarget, "TCP listener stopped");
  if (listener_task) log_task_end(co_await listener_task->stop(kTaskWait), "Listener");
  if (retry_task) log_task_end(co_await retry_task->stop(kTaskWait), "Retry");

  const auto drain_start = std::chrono::steady_clock::now();
  if (const auto n = in_flight_->load(); n > 0) {
    KYR_LOG_INFO(kTarget, "Waiting for in-flight messages to complete...", {{"in_flight", n}});
  }
  // Polls every 50 ms, so about 40 times before the two-second limit. Reaching it is logged and
  // does not fail the shutdown.
  while (in_flight_->load() > 0) {
    if (std::chrono::steady_clock::now() - drain_start >= kDrainLimit) {
      KYR_LOG_WARN(kTarget, "Drain timeout reached, forcing closure", {{"remaining_messages", in_flight_->load()}});
      break;
    }
    co_await sleep_for(kDrainPoll);
  }
  if (in_flight_->load() == 0) KYR_LOG_DEBUG(kTarget, "All in-flight messages completed");

  co_await pool_.close_all();
  KYR_LOG_INFO(kTarget, "CapnpTransport shutdown complete");
  co_return TransportResult<void>{};
}

// --- Client side ----------------------------------------------------------------

TransportResult<Endpoint> CapnpTransport::lookup_peer_address(const std::string& node_id) const {
  if (auto addr = peers_.get(node_id)) return *addr;
  KYR_LOG_ERROR(kTarget, fmt::format("Peer {} not found in registry", node_id));
  return std::unexpected(TransportError::peer_not_found(node_id));
}

TransportResult<void> CapnpTransport::check_plaintext_peer(const std::string& node_id, const Endpoint& addr) const {
  if (!config_.plaintext || is_loopback(addr)) return {};
  return std::unexpected(TransportError::connection_failed(
      fmt::format("Mesh transport without TLS refuses peer {} at non-loopback address {}", node_id, addr_text(addr))));
}

// Sends the line made from this node's id and the channel, then waits for the fixed
// acknowledgement; a single request timeout covers both. Success also tells the breaker that the
// peer is alive.
asio::awaitable<TransportResult<void>> CapnpTransport::perform_handshake(PeerConnectionPtr connection,
                                                                         std::string node_id, Endpoint addr,
                                                                         Channel channel) {
  const auto line = handshake_line(config_.node_id, channel);
  const auto addr_s = addr_text(addr);
  const auto channel_s = std::string(channel_name(channel));
  KYR_LOG_INFO(kTarget, "Performing handshake", {{"node_id", node_id}, {"addr", addr_s}, {"channel", channel_s}});
  // A peer that takes the connection but never answers must not hold the node's lock.
  auto exchanged = co_await within(
      [](PeerConnectionPtr c, std::string text) -> asio::awaitable<std::pair<TransportResult<void>, TransportResult<Bytes>>> {
        auto sent = co_await c->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // The pair keeps a failed send apart from a failed receive, so that the log below names
        // the right step; after a failed send the second half is a filler that is not read.
        if (!sent) co_return std::pair{std::move(sent), TransportResult<Bytes>(Bytes{})};
        Bytes ack(kHandshakeAck.size(), 0);
        auto got = co_await c->receive_bytes(ack);
        if (!got) co_return std::pair{TransportResult<void>{}, TransportResult<Bytes>(std::unexpected(got.error()))};
        co_return std::pair{TransportResult<void>{}, TransportResult<Bytes>(std::move(ack))};
      }(connection, line),
      config_.timeouts.request);
  if (!exchanged) {
    KYR_LOG_ERROR(kTarget, "Handshake ACK receive failed",
                  {{"node_id", node_id}, {"addr", addr_s}, {"channel", channel_s}, {"error", "Timeout occurred"}});
    co_return std::unexpected(TransportError::timeout());
  }
  auto& [sent, ack] = *exchanged;
  if (!sent) {
    KYR_LOG_ERROR(kTarget, "Handshake send failed",
                  {{"node_id", node_id}, {"addr", addr_s}, {"channel", channel_s}, {"error", sent.error()}});
    co_return std::unexpected(sent.error());
  }
  if (!ack) {
    KYR_LOG_ERROR(kTarget, "Handshake ACK receive failed",
                  {{"node_id", node_id}, {"addr", addr_s}, {"channel", channel_s}, {"error", ack.error()}});
    co_return std::unexpected(ack.error());
  }
  // Compared whole: the buffer was made as long as the expected acknowledgement, so any other
  // answer of that length is refused.
  if (std::string_view(reinterpret_cast<const char*>(ack->data()), ack->size()) != kHandshakeAck) {
    KYR_LOG_ERROR(kTarget, "Invalid handshake acknowledgement received",
                  {{"node_id", node_id}, {"addr", addr_s}, {"channel", channel_s}});
    co_return std::unexpected(TransportError::invalid_message_format());
  }
  KYR_LOG_INFO(kTarget, "Handshake completed", {{"node_id", node_id}, {"addr", addr_s}, {"channel", channel_s}});
  // A peer that just took a fresh connection is up, whatever its breaker remembers.
  circuit_breaker_->record_alive(node_id);
  note_frame_from(node_id);
  co_return TransportResult<void>{};
}

// The callback holds the transport weakly, so a pool that keeps it does not keep the transport
// alive. Peer, address and channel are copied in because the caller's may be gone when it runs.
ConnectionPool::Prepare CapnpTransport::handshake_step(std::string node_id, Endpoint addr, Channel channel) {
  std::weak_ptr<CapnpTransport> weak = weak_from_this();
  return [weak, node_id = std::move(node_id), addr, channel](PeerConnectionPtr c) -> asio::awaitable<TransportResult<void>> {
    auto self = weak.lock();
    // This lambda is no coroutine but returns one, so the error needs a small coroutine of its
    // own, which takes it by value.
    if (!self) return [](TransportError e) -> asio::awaitable<TransportResult<void>> { co_return std::unexpected(e); }(
        TransportError::shutdown());
    return self->perform_handshake(std::move(c), node_id, addr, channel);
  };
}

// Checks come before the pool is asked: an unknown peer fails without dialling, and so does a
// non-loopback peer in plaintext mode. The handshake step is handed to the pool along with the
// address.
asio::awaitable<TransportResult<PeerConnectionPtr>> CapnpTransport::get_connection(std::string node_id) {
  auto addr = lookup_peer_address(node_id);
  if (!addr) co_return std::unexpected(addr.error());
  if (auto ok = check_plaintext_peer(node_id, *addr); !ok) co_return std::unexpected(ok.error());
  co_return co_await pool_.get_or_connect(node_id, *addr, handshake_step(node_id, *addr, Channel::App));
}

// Raft has connections of its own, announced as such in the handshake, so consensus traffic does
// not wait behind application requests on one stream.
asio::awaitable<TransportResult<PeerConnectionPtr>> CapnpTransport::get_raft_connection(std::string node_id) {
  auto addr = lookup_peer_address(node_id);
  if (!addr) co_return std::unexpected(addr.error());
  if (auto ok = check_plaintext_peer(node_id, *addr); !ok) co_return std::unexpected(ok.error());
  co_return co_await pool_.get_or_connect_raft(node_id, *addr, handshake_step(node_id, *addr, Channel::Raft));
}

namespace {

// A request frame's type byte and length; none for a body too long to frame.
TransportResult<std::array<std::uint8_t, 5>> frame_head(std::uint8_t kind, const OutgoingBody& body) {
  // The length field is 32 bits wide, so a longer body cannot be described.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TransportError::message_too_large(body.size()));
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  std::array<std::uint8_t, 5> head{kind};
  // Little-endian: a body of 300 bytes (0x12c) gives the length bytes 44, 1, 0, 0 after the kind.
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  return head;
}

}  // namespace

// Writes one whole frame: kind, length and body. The caller must own the write side of the stream,
// as frames from two writers would mix. The head and the staging buffer live until send returns,
// since the pieces may point into them.
asio::awaitable<TransportResult<void>> CapnpTransport::write_frame(const PeerConnectionPtr& connection,
                                                                   std::uint8_t kind, const OutgoingBody& body) {
  const auto framed = frame_head(kind, body);
  if (!framed) co_return std::unexpected(framed.error());
  const auto& head = *framed;
  auto staging = buffer_pool_->get();
  auto parts = frame_buffers(head, body, staging);
  if (parts.size() > 2) {
    // A connection sends at most two pieces at once; the rare body with more is joined.
    staging.clear();
    staging.insert(staging.end(), head.begin(), head.end());
    body.append_to(staging);
    parts.assign(1, asio::buffer(staging));
  }
  const auto piece = [&](std::size_t i) {
    return i < parts.size() ? std::span(static_cast<const std::uint8_t*>(parts[i].data()), parts[i].size())
                            : std::span<const std::uint8_t>{};
  };
  auto sent = co_await connection->send(piece(0), piece(1));
  buffer_pool_->put(std::move(staging));
  co_return sent;
}

// Reads a four-byte length, has it checked against the kind and the configured limit, and only
// then asks room for space, so a refused length does not lead to an allocation. A zero-length
// reply ends after the header.
asio::awaitable<TransportResult<void>> CapnpTransport::read_reply(const PeerConnectionPtr& connection,
                                                                  std::uint8_t kind, const ReplyRoom& room) {
  std::uint8_t header[4] = {};
  auto got = co_await connection->receive_bytes(header);
  if (!got) co_return std::unexpected(got.error());
  const auto reply_len = reply_body_length(kind, header, config_.max_large_message_size);
  if (!reply_len) co_return std::unexpected(reply_len.error());
  const auto reply = room(*reply_len);
  if (!reply.empty()) {
    got = co_await connection->receive_bytes(reply);
    if (!got) co_return std::unexpected(got.error());
  }
  co_return TransportResult<void>{};
}

// One request's life on the stream: its frame is written, here or by the writer it was queued
// behind, then it waits for its turn to read, reads, and passes the turn on. It does not drop the
// connection itself; request_into does so from the result.
asio::awaitable<TransportResult<void>> CapnpTransport::exchange(PeerConnectionPtr connection, std::uint8_t kind,
                                                                const OutgoingBody& body, const ReplyRoom& room,
                                                                AsyncMutex<>::Guard writing,
                                                                std::optional<ReplyTurns::Call> call,
                                                                PeerConnection::FramePlace place,
                                                                asio::any_io_executor strand) {
  TransportResult<void> sent;
  // Another writer sends a queued frame and reports through this channel; a channel that closes
  // without a word counts as a closed connection.
  if (place.queued) {
    auto written = co_await place.queued->recv();
    sent = written ? std::move(*written) : std::unexpected(TransportError::connection_closed());
  } else {
    try {
      sent = co_await write_frame(connection, kind, body);
    } catch (...) {
      // Given up mid-write (its caller's cancellation throws): the frames queued behind
      // must not wait for a writer that is gone.
      connection->wrote_frame(std::unexpected(TransportError::connection_closed()), strand);
      throw;
    }
    // Written whole: the next request may follow on the stream while this one waits.
    writing.unlock();
    connection->wrote_frame(sent, strand);
  }
  if (!sent) co_return std::unexpected(sent.error());
  // Replies arrive in the order of the requests. If A and B were written in that order, B waits
  // here until A has read its reply and called next. A request without a call reads at once.
  if (call) {
    auto called = co_await call->recv();
    if (!called) co_return std::unexpected(TransportError::connection_closed());
    if (!*called) co_return std::unexpected(called->error());
  }
  auto got = co_await read_reply(connection, kind, room);
  // The next reply is the next request's: it reads now, without waiting for this
  // caller to resume.
  if (got) {
    // On a failed read the turn is not passed: request_into breaks the line and with it the
    // waiting calls.
    connection->reply_turns()->next();
    note_frame_from(connection->node_id());
  }
  co_return got;
}

// Sends one request on a stream shared with others and reads its reply through room. In order:
// take the lock, join the line of replies, fix the frame's place, then exchange within the
// deadline. An error made by dropped_before_sent promises that nothing was written, so the caller
// may send the request elsewhere; a busy pointer, if given, asks for that instead of waiting. body
// and room are references and must outlive the call.
asio::awaitable<TransportResult<void>> CapnpTransport::request_into(PeerConnectionPtr connection, std::uint8_t kind,
                                                                    const OutgoingBody& body, const ReplyRoom& room,
                                                                    std::chrono::milliseconds timeout, bool* busy) {
  auto lock = connection->request_lock();
  auto writing = co_await lock->lock();
  const auto turns = connection->reply_turns();
  std::optional<ReplyTurns::Call> call;
  // Counted from the moment the lock is held, so time spent waiting for the lock is not taken from
  // the request.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Dropped while this request waited its turn: nothing of it was written, so the
    // caller may send it elsewhere (a failure after writing says "Connection closed").
    auto joined = connection->state() == ConnectionState::Disconnected
                      ? TransportResult<ReplyTurns::Joined>(std::unexpected(TransportError::timeout()))
                      : turns->join(deadline);
    if (!joined) {
      co_return std::unexpected(dropped_before_sent());
    }
    if (!joined->drained) {
      call = std::move(joined->call);
      break;
    }
    // The caller has somewhere else to go, so it is told at once. Without the pointer the request
    // stays, waits for the line to empty, and tries to join again.
    if (busy != nullptr) {
      *busy = true;
      co_return std::unexpected(dropped_before_sent());
    }
    // Requests whose deadlines are far from this one's are on the line: it is written
    // once they are answered, its time counted from then.
    (void)co_await joined->drained->recv();
    deadline = std::chrono::steady_clock::now() + timeout;
  }
  // Whatever cuts the exchange short leaves the reply's place on the stream unknown: the
  // connection goes, so that no late reply answers a later request, and the requests
  // written behind this one end with it: at once after a failure; at their own deadlines
  // when this one left early (its deadline passed, or its caller gave up, as a router
  // does at its own deadline), as the line was only cut, not found broken.
  // The line is marked before the stream closes, so that a read the close ends can tell
  // a neighbour's deadline from a failure.
  auto drop = [&](const TransportError& others, bool held) {
    turns->break_line(others, held);
    connection->abandon();
    pool_.remove_if_same(connection->node_id(), connection.get());
  };
  // With requests in flight one reads while another writes: both from the stream's one
  // strand, as a TLS stream needs and a socket object's thread rules ask.
  const auto here = co_await asio::this_coro::executor;
  auto strand = turns->strand(here);
  const auto closed = TransportError::connection_closed();
  // The frame's place on the stream is fixed here, under the lock: queued, or left to
  // this request to write. Nothing of it is written if that fails, but it is on the line.
  const auto head = frame_head(kind, body);
  TransportResult<PeerConnection::FramePlace> place = std::unexpected(closed);
  try {
    place = head ? connection->queue_frame(*head, body, strand)
                 : TransportResult<PeerConnection::FramePlace>(std::unexpected(head.error()));
    // A large frame waits, unsent and still ahead of those behind it, for the stream to
    // be free, rather than being copied.
    while (place && place->idle) {
      (void)co_await place->idle->recv();
      place = connection->queue_frame(*head, body, strand);
    }
  } catch (...) {
    drop(TransportError::timeout(), true);
    throw;
  }
  if (!place) {
    drop(closed, false);
    co_return std::unexpected(place.error());
  }
  // The order on the stream is settled by now, so the next request may prepare its frame while
  // this one is still being written or waits for its reply.
  if (place->queued || place->lock_may_go) writing.unlock();
  // Empty after the deadline; otherwise it holds the exchange's own result.
  std::optional<TransportResult<void>> outcome;
  const auto wheel = deadlines_.load();
  try {
    outcome = co_await within(
        exchange(connection, kind, body, room, std::move(writing), std::move(call), std::move(*place), strand),
        deadline - std::chrono::steady_clock::now(), wheel.get(), strand);
  } catch (...) {
    drop(TransportError::timeout(), true);
    throw;
  }
  // A caller that gave up (its cancellation ends the reads and writes as errors, not as
  // an exception) left early as a deadline does. An exchange that ended whole keeps its
  // reply and the line, however late the caller's word came.
  const asio::cancellation_state asked = co_await asio::this_coro::cancellation_state;
  if (!outcome || (!*outcome && asked.cancelled() != asio::cancellation_type::none)) {
    drop(TransportError::timeout(), true);
    co_return std::unexpected(TransportError::timeout());
  }
  if (!*outcome) {
    // A request on the line left early (at its deadline, at most the spread before this
    // one's, or given up by its caller) and closed the stream under this exchange: the
    // reply was lost with it, so this request ends as a Timeout at its own deadline, not
    // early as a failure.
    if (!is_dropped_before_sent(outcome->error()) && turns->holds_to_deadlines()) {
      asio::steady_timer rest(here, deadline);
      (void)co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::unexpected(TransportError::timeout());
    }
    // A failure, not an early leave: false lets the requests behind this one end at once.
    drop(closed, false);
  }
  co_return std::move(*outcome);
}

asio::awaitable<TransportResult<Bytes>> CapnpTransport::request(PeerConnectionPtr connection, std::uint8_t kind,
                                                                std::span<const std::uint8_t> body,
                                                                std::chrono::milliseconds timeout) {
  // The reply leaves with the caller, so it is read into its own buffer, not a pooled one.
  Bytes reply;
  const ReplyRoom room = [&reply](std::uint32_t length) {
    reply.resize(length);
    return std::span<std::uint8_t>(reply);
  };
  // The viewed body is a temporary and room refers to reply; both live until this await is over.
  auto done = co_await request_into(std::move(connection), kind, OutgoingBody::view(body), room, timeout);
  if (!done) co_return std::unexpected(done.error());
  co_return reply;
}

// Enters the peer for run_retry_loop, first due one tick from now. A second failure replaces the
// entry and so starts the count at one again. When the queue is full, nothing is entered.
void CapnpTransport::schedule_retry(const std::string& node_id, const Endpoint& addr, const TransportError& error,
                                    bool log) {
  std::lock_guard lock(mutex_);
  if (retry_queue_.size() >= kMaxRetryEntries) {
    KYR_LOG_WARN(kTarget, "Retry queue full, skipping retry scheduling",
                 {{"node_id", node_id}, {"queue_size", retry_queue_.size()}});
    return;
  }
  retry_queue_.insert_or_assign(
      node_id, RetryEntry{node_id, std::chrono::steady_clock::now() + config_.timeouts.retry_tick, addr, 1});
  if (log) {
    KYR_LOG_INFO(kTarget, "Connection failed, scheduled automatic retry",
                 {{"node_id", node_id}, {"addr", addr_text(addr)}, {"error", error}});
  }
}

// The address is registered before the connection is tried, so later sends can find the peer even
// if this attempt fails. A plaintext refusal is not queued for retry, as waiting would not change
// it.
asio::awaitable<TransportResult<void>> CapnpTransport::connect_peer(std::string node_id, Endpoint addr) {
  peers_.insert(node_id, addr);
  if (auto ok = check_plaintext_peer(node_id, addr); !ok) co_return std::unexpected(ok.error());
  auto connected = co_await pool_.get_or_connect(node_id, addr, handshake_step(node_id, addr, Channel::App));
  if (!connected) {
    schedule_retry(node_id, addr, connected.error(), true);
    co_return std::unexpected(connected.error());
  }
  std::lock_guard lock(mutex_);
  // A connection made here ends any retry still due for this peer.
  retry_queue_.erase(node_id);
  co_return TransportResult<void>{};
}

std::optional<RetryEntry> CapnpTransport::retry_entry(const std::string& node_id) const {
  std::lock_guard lock(mutex_);
  auto it = retry_queue_.find(node_id);
  if (it == retry_queue_.end()) return std::nullopt;
  return it->second;
}

std::size_t CapnpTransport::retry_queue_size() const {
  std::lock_guard lock(mutex_);
  return retry_queue_.size();
}

// Once per tick, dials the peers whose time has come, one after another, until the token is
// cancelled. Entries leave the queue on success or when the attempts run out; after another
// failure they get a later time.
asio::awaitable<void> CapnpTransport::run_retry_loop(CancellationToken token) {
  while (!token.is_cancelled()) {
    asio::steady_timer tick(co_await asio::this_coro::executor, config_.timeouts.retry_tick);
    auto woke = co_await race(tick.async_wait(asio::as_tuple(asio::use_awaitable)), token.cancelled());
    // Index 1 is the token's side of the race.
    if (woke.index() == 1) break;
    // Due entries are copied out under the lock and dialled without it, since dialling suspends
    // and a std::mutex must not be held then. That is why each entry is looked up again
    // afterwards.
    std::vector<RetryEntry> due;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [node, entry] : retry_queue_) {
        if (entry.next_attempt <= now) due.push_back(entry);
      }
    }
    for (auto& entry : due) {
      if (token.is_cancelled()) break;
      auto connected =
          co_await pool_.get_or_connect(entry.node_id, entry.addr, handshake_step(entry.node_id, entry.addr, Channel::App));
      std::lock_guard lock(mutex_);
      auto it = retry_queue_.find(entry.node_id);
      // A newer failure replaced the entry meanwhile: that one is tracked instead.
      if (it == retry_queue_.end() || it->second.attempts != entry.attempts) continue;
      if (connected) {
        retry_queue_.erase(it);
        KYR_LOG_INFO(kTarget, "Reconnected to peer", {{"node_id", entry.node_id}, {"attempts", entry.attempts + 1}});
        continue;
      }
      const auto attempts = entry.attempts + 1;
      if (attempts >= kMaxRetryAttempts) {
        KYR_LOG_WARN(kTarget, "Giving up reconnecting to peer",
                     {{"node_id", entry.node_id}, {"attempts", attempts}, {"error", connected.error()}});
        retry_queue_.erase(it);
        continue;
      }
      // Waits double from one tick, at most a minute.
      auto wait = config_.timeouts.retry_tick * (std::uint64_t{1} << std::min<std::uint64_t>(attempts - 1, 16));
      // A new entry has one attempt and waits one tick. Its first failed retry makes two attempts
      // and a wait of two ticks, the next four, then eight. The shift is capped at 16 so that the
      // product stays moderate before this limit is applied.
      wait = std::min<std::chrono::milliseconds>(wait, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetryWait));
      it->second.attempts = attempts;
      it->second.next_attempt = std::chrono::steady_clock::now() + wait;
    }
  }
}

// Returns whether the peer was blocked before the call, whichever way it is set, so a caller can
// tell if anything changed.
asio::awaitable<bool> CapnpTransport::set_peer_blocked(std::string node_id, bool blocked) {
  bool was = false;
  if (blocked) {
    was = blocked_peers_.insert(node_id, true).has_value();
    KYR_LOG_DEBUG(kTarget, "Peer blocked for partition testing", {{"peer", node_id}});
  } else {
    was = blocked_peers_.remove(node_id).has_value();
    KYR_LOG_DEBUG(kTarget, "Peer unblocked", {{"peer", node_id}});
  }
  co_return was;
}

asio::awaitable<std::optional<Endpoint>> CapnpTransport::peer_address(std::string node_id) {
  co_return peers_.get(node_id);
}

// A peer may have an application and a Raft connection; it is listed once, and only if one of them
// is in the Connected state.
std::vector<std::string> CapnpTransport::connected_peers() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& node, const PeerConnectionPtr& c) {
    if (c->state() == ConnectionState::Connected && std::find(out.begin(), out.end(), node) == out.end()) {
      out.push_back(node);
    }
  };
  pool_.connections.for_each(add);
  pool_.raft_connections.for_each(add);
  return out;
}

// --- Raft senders -----------------------------------------------------------------

// One Raft connection's requests in flight. Writes and reads run on the pipeline's strand,
// so that a TLS stream sees one at a time of each; the request lock keeps frames whole
// and in the order of `waiting`.
struct CapnpTransport::RaftPipeline {
  RaftPipeline(std::string node, PeerConnectionPtr c, const asio::any_io_executor& ex)
      : node_id(std::move(node)), connection(std::move(c)), strand(asio::make_strand(ex)) {}
  // A written request whose reply is due; the reader needs kind to know how to decode the answer.
  struct Waiter {
    std::uint8_t kind = 0;
    std::chrono::steady_clock::time_point deadline;
    OneshotSender<TransportResult<RaftReply>> reply;
  };
  const std::string node_id;
  const PeerConnectionPtr connection;
  const asio::any_io_executor strand;
  std::mutex mutex;  // guards the fields below
  std::deque<Waiter> waiting;  // written, reply not read yet, oldest first
  // Set while a reader runs or is about to be spawned, so that two never read the same stream.
  bool reading = false;
  // Set once and never back: a new connection gets a new pipeline.
  bool broken = false;
};

// Writes the request and returns a receiver, without waiting for the reply; several requests may
// thus be under way to one peer.
asio::awaitable<TransportResult<RaftReplyReceiver>> CapnpTransport::raft_request(std::string target, std::uint8_t kind,
                                                                                 OutgoingBody body,
                                                                                 std::chrono::milliseconds timeout) {
  auto connection = co_await get_raft_connection(target);
  if (!connection) co_return std::unexpected(connection.error());
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<RaftPipeline> pipeline;
  {
    std::lock_guard lock(mutex_);
    auto& slot = raft_pipelines_[target];
    // A pipeline belongs to one connection. When the pool has since replaced the connection, a new
    // pipeline takes the slot, while coroutines of the old one keep it alive through their own
    // pointer.
    if (!slot || slot->connection != *connection) slot = std::make_shared<RaftPipeline>(target, *connection, executor);
    pipeline = slot;
  }
  // Hops onto the strand for the write and returns to this executor afterwards, so writes and the
  // reader's steps do not run at the same time.
  auto written = co_await asio::co_spawn(pipeline->strand, write_raft_request(pipeline, kind, std::move(body), timeout),
                                        asio::use_awaitable);
  co_return std::move(*written);
}

// Registers a waiter, writes the frame, and starts a reader if none runs. A failed write is not
// returned as an error: break_raft_pipeline answers the waiter, so the caller learns of it through
// the receiver.
asio::awaitable<std::optional<TransportResult<RaftReplyReceiver>>> CapnpTransport::write_raft_request(
    std::shared_ptr<RaftPipeline> pipeline, std::uint8_t kind, OutgoingBody body, std::chrono::milliseconds timeout) {
  auto& connection = pipeline->connection;
  auto lock = connection->request_lock();
  // Held from registering to the end of the write, so the order of waiting is the order on the
  // stream; replies are matched by that order alone.
  auto guard = co_await lock->lock();
  auto [tx, rx] = oneshot_channel<TransportResult<RaftReply>>();
  bool start_reader = false;
  {
    std::lock_guard state(pipeline->mutex);
    // Broken while this request waited for the lock: nothing was registered, so the error is
    // returned directly.
    if (pipeline->broken) co_return std::unexpected(TransportError::connection_closed());
    pipeline->waiting.push_back({kind, std::chrono::steady_clock::now() + timeout, std::move(tx)});
    start_reader = !pipeline->reading;
    pipeline->reading = true;
  }
  const auto wheel = deadlines_.load();
  auto sent = co_await within(write_frame(connection, kind, body), timeout, wheel.get());
  // A frame cut midway leaves the stream unusable: every request on it fails.
  if (!sent) {
    break_raft_pipeline(*pipeline, TransportError::timeout());
  } else if (!*sent) {
    break_raft_pipeline(*pipeline, sent->error());
  }
  // Spawned after a failed write too: it then finds the pipeline broken and clears the reading
  // flag.
  if (start_reader) asio::co_spawn(pipeline->strand, read_raft_replies(pipeline), asio::detached);
  co_return std::move(rx);
}

// Reads replies until none is due, matching each to the oldest waiter. A read that fails or misses
// the deadline breaks the pipeline; a reply that arrives whole but does not decode fails its own
// request alone, as the stream is still in step.
asio::awaitable<void> CapnpTransport::read_raft_replies(std::shared_ptr<RaftPipeline> pipeline) {
  // The frame holds the transport while replies are read.
  auto self = shared_from_this();
  const auto wheel = deadlines_.load();
  for (;;) {
    std::uint8_t kind = 0;
    std::chrono::steady_clock::time_point deadline;
    {
      // The waiter is only looked at, not taken, so that it is still in the list to be answered if
      // the read breaks the pipeline. Finding the list empty and clearing reading happen under one
      // lock, so no request registered in between is left without a reader.
      std::lock_guard state(pipeline->mutex);
      if (pipeline->broken || pipeline->waiting.empty()) {
        pipeline->reading = false;
        co_return;
      }
      kind = pipeline->waiting.front().kind;
      deadline = pipeline->waiting.front().deadline;
    }
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                    std::chrono::steady_clock::duration::zero());
    // Read into a pooled buffer and decoded there; the buffer goes back before the next read.
    std::optional<ReceivedBody> room;
    const ReplyRoom into = [&](std::uint32_t length) {
      room.emplace(*buffer_pool_, *frame_pool_, length);
      return room->bytes();
    };
    std::optional<TransportResult<void>> got;
    TransportResult<RaftReply> decoded = std::unexpected(TransportError::invalid_message_format());
    try {
      got = co_await within(read_reply(pipeline->connection, kind, into), left, wheel.get());
      if (got && *got) decoded = decode_raft_reply(kind, room ? room->bytes() : std::span<std::uint8_t>{});
    } catch (const std::exception& e) {
      // An exception would vanish with this detached coroutine and leave the waiters unanswered,
      // so it becomes an error that breaks the pipeline.
      got = std::unexpected(TransportError::network(e.what()));
    }
    room.reset();
    if (!got || !*got) {
      break_raft_pipeline(*pipeline, got ? got->error() : TransportError::timeout());
      co_return;
    }
    note_frame_from(pipeline->node_id);
    std::optional<OneshotSender<TransportResult<RaftReply>>> reply;
    {
      std::lock_guard state(pipeline->mutex);
      // Broken during the read: this waiter was already answered with the error, so the reply is
      // dropped, and the next round ends the loop.
      if (pipeline->broken || pipeline->waiting.empty()) continue;
      reply.emplace(std::move(pipeline->waiting.front().reply));
      pipeline->waiting.pop_front();
    }
    (void)std::move(*reply).send(std::move(decoded));
  }
}

// Ends all requests still waiting on the pipeline with the same error. Only the first call does
// anything, so the writer and the reader may both report the same broken stream.
void CapnpTransport::break_raft_pipeline(RaftPipeline& pipeline, const TransportError& error) {
  std::deque<RaftPipeline::Waiter> waiting;
  {
    std::lock_guard state(pipeline.mutex);
    if (pipeline.broken) return;
    pipeline.broken = true;
    // Taken out under the mutex and answered at the end, when neither lock is held. The two
    // mutexes are taken one after the other, not nested.
    waiting.swap(pipeline.waiting);
  }
  // No late reply may answer a later request: the connection goes.
  pipeline.connection->abandon();
  pool_.remove_if_same(pipeline.node_id, pipeline.connection.get());
  {
    std::lock_guard lock(mutex_);
    auto it = raft_pipelines_.find(pipeline.node_id);
    // A newer pipeline may have the slot by now and must keep it.
    if (it != raft_pipelines_.end() && it->second.get() == &pipeline) raft_pipelines_.erase(it);
  }
  for (auto& waiter : waiting) (void)std::move(waiter.reply).send(std::unexpected(error));
}

// Picks kind and encoder by the request's type, then refuses a blocked peer before any connection
// is looked up. A body that failed to encode is reported after that check.
asio::awaitable<TransportResult<RaftReplyReceiver>> CapnpTransport::start_raft_request(
    std::string target, RaftRequest request, std::chrono::milliseconds timeout) {
  auto kind = MeshMessageType::AppendEntries;
  std::string_view refused = "Raft AppendEntries blocked: peer is in partition isolation";
  TransportResult<Bytes> body;
  if (auto* append = std::get_if<AppendEntriesRequest>(&request)) {
    body = encode_append_entries(*append);
  } else if (auto* vote = std::get_if<VoteRequest>(&request)) {
    kind = MeshMessageType::RequestVote;
    refused = "Raft RequestVote blocked: peer is in partition isolation";
    body = encode_request_vote(*vote);
  } else {
    kind = MeshMessageType::InstallSnapshot;
    refused = "Raft Snapshot blocked: peer is in partition isolation";
    body = encode_install_snapshot(std::get<InstallSnapshotRequest>(request));
  }
  if (is_peer_blocked(target)) {
    KYR_LOG_DEBUG(kTarget, refused, {{"target", target}});
    co_return std::unexpected(TransportError::connection_failed(blocked_text(target)));
  }
  if (!body) co_return std::unexpected(body.error());
  co_return co_await raft_request(std::move(target), static_cast<std::uint8_t>(kind), std::move(*body), timeout);
}

namespace {

// The one reply of a started Raft exchange, as the kind the request asked for.
template <class Reply, class Started>
asio::awaitable<TransportResult<Reply>> raft_reply(Started started) {
  // Three things can fail in turn: starting the request, the channel closing unanswered, and the
  // exchange itself.
  if (!started) co_return std::unexpected(started.error());
  auto reply = co_await started->recv();
  if (!reply) co_return std::unexpected(TransportError::connection_closed());
  if (!*reply) co_return std::unexpected(reply->error());
  // decode_raft_reply picked the alternative by the kind that was sent, so the variant holds
  // Reply.
  co_return std::get<Reply>(**reply);
}

}  // namespace

asio::awaitable<TransportResult<AppendEntriesResponse>> CapnpTransport::send_append_entries(
    std::string target, AppendEntriesRequest request, std::chrono::milliseconds timeout) {
  // The inner await ends when the frame is written, the outer one when the reply is in.
  co_return co_await raft_reply<AppendEntriesResponse>(co_await start_raft_request(std::move(target), std::move(request), timeout));
}

asio::awaitable<TransportResult<VoteResponse>> CapnpTransport::send_vote(std::string target, VoteRequest request,
                                                                         std::chrono::milliseconds timeout) {
  co_return co_await raft_reply<VoteResponse>(co_await start_raft_request(std::move(target), std::move(request), timeout));
}

asio::awaitable<TransportResult<InstallSnapshotResponse>> CapnpTransport::send_install_snapshot(
    std::string target, InstallSnapshotRequest request, std::chrono::milliseconds timeout) {
  co_return co_await raft_reply<InstallSnapshotResponse>(co_await start_raft_request(std::move(target), std::move(request), timeout));
}

// --- Application messages ---------------------------------------------------------

asio::awaitable<TransportResult<MeshMessage>> CapnpTransport::send_mesh_message(
    std::string target, MeshMessage message, std::optional<std::chrono::milliseconds> within) {
  co_return co_await send_application(std::move(target), std::move(message), within, false);
}

asio::awaitable<TransportResult<MeshMessage>> CapnpTransport::probe_mesh_message(std::string target,
                                                                               MeshMessage message,
                                                                               std::chrono::milliseconds within) {
  co_return co_await send_application(std::move(target), std::move(message), within, true);
}

// The common path of normal sends and probes: choose the kind, connect, encode, exchange, report
// to the breaker, decode. A probe skips the breaker's check, so a peer whose breaker is open can
// still be tried.
asio::awaitable<TransportResult<MeshMessage>> CapnpTransport::send_application(
    std::string target, MeshMessage message, std::optional<std::chrono::milliseconds> within, bool probe) {
  if (is_peer_blocked(target)) {
    KYR_LOG_DEBUG(kTarget, "Mesh message blocked: peer is in partition isolation", {{"target", target}});
    co_return std::unexpected(TransportError::connection_failed(blocked_text(target)));
  }
  if (auto allowed = probe ? std::expected<void, CircuitOpenError>{} : circuit_breaker_->allow_request(target);
      !allowed) {
    KYR_LOG_WARN(kTarget, "Circuit breaker OPEN for mesh message - fast-failing",
                 {{"target", target}, {"error", allowed.error().to_string()}});
    co_return std::unexpected(TransportError::breaker_open(
        fmt::format("Circuit breaker open for {}: {}", target, allowed.error().to_string())));
  }
  KYR_LOG_TRACE(kTarget, "send_mesh_message: Called", {{"target_node", target}});
  // The kind is settled before connecting, so a message that is not a request, such as a
  // BundleFetchResult, is refused without touching the network.
  std::uint8_t kind = 0;
  if (const auto* r = std::get_if<ServiceRequest>(&message)) {
    KYR_LOG_TRACE(kTarget, "send_mesh_message: ServiceRequest - getting connection",
                  {{"target_node", target}, {"service", r->service}, {"correlation_id", r->correlation_id}});
    kind = static_cast<std::uint8_t>(MeshMessageType::ServiceRequest);
  } else if (std::holds_alternative<ForwardedRegistration>(message)) {
    kind = static_cast<std::uint8_t>(MeshMessageType::ForwardedRegistration);
  } else if (std::holds_alternative<EventPublication>(message)) {
    kind = static_cast<std::uint8_t>(MeshMessageType::EventPublication);
  } else if (std::holds_alternative<BundleFetch>(message)) {
    kind = static_cast<std::uint8_t>(MeshMessageType::BundleFetch);
  } else if (std::holds_alternative<BundleHas>(message)) {
    kind = static_cast<std::uint8_t>(MeshMessageType::BundleHas);
  } else if (std::holds_alternative<RegistryWrite>(message)) {
    kind = static_cast<std::uint8_t>(MeshMessageType::RegistryWrite);
  } else {
    co_return std::unexpected(TransportError::invalid_message_format());
  }

  auto connection = co_await get_connection(target);
  if (!connection) {
    circuit_breaker_->record_failure(target);
    co_return std::unexpected(connection.error());
  }

  TransportResult<OutgoingBody> body = std::visit(
      [](const auto& m) -> TransportResult<OutgoingBody> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ServiceRequest>) {
          // References the payload in `message`, which outlives the exchange.
          return encode_service_request_body(m);
        } else if constexpr (std::is_same_v<M, ForwardedRegistration>) {
          return encode_forwarded_registration(m);
        } else if constexpr (std::is_same_v<M, EventPublication>) {
          return encode_event_publication(m);
        } else if constexpr (std::is_same_v<M, BundleFetch>) {
          return encode_bundle_fetch(m.checksum);
        } else if constexpr (std::is_same_v<M, BundleHas>) {
          return encode_bundle_has(m.checksum);
        } else if constexpr (std::is_same_v<M, RegistryWrite>) {
          return encode_registry_write(m);
        } else {
          return std::unexpected(TransportError::invalid_message_format());
        }
      },
      message);
  // The breaker is not told: failing to encode says nothing about the peer.
  if (!body) co_return std::unexpected(body.error());

  // The reply is decoded where it was read: a pooled buffer, given back on return.
  std::optional<ReceivedBody> room;
  const ReplyRoom into = [&](std::uint32_t length) {
    room.emplace(*buffer_pool_, *frame_pool_, length);
    return room->bytes();
  };
  // The caller can shorten the configured request timeout but not extend it.
  const auto limit = within ? std::min(*within, config_.timeouts.request) : config_.timeouts.request;
  // A request that cannot share the pooled connection's line takes a spare connection,
  // so that one slow request (a hung module's) holds up only those due with it.
  const auto started = std::chrono::steady_clock::now();
  // What remains for another try, at least one millisecond, so it never reaches zero or below. The
  // clock started after connecting, so the first dial is not counted.
  const auto left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::max(limit - spent, std::chrono::milliseconds(1));
  };
  bool busy = false;
  auto done = co_await request_into(*connection, kind, *body, into, limit, &busy);
  for (int tries = 0; busy; ++tries) {
    busy = false;
    std::optional<TransportResult<PeerConnectionPtr>> spare;
    // Up to three tries go to spare connections, each of which may turn out busy too. After that,
    // or when no spare is to be had, no busy pointer is passed, so the request waits on the pooled
    // connection and the loop ends.
    if (tries < 3) {
      if (auto addr = lookup_peer_address(target)) {
        spare = co_await pool_.get_spare(target, *addr, handshake_step(target, *addr, Channel::App));
      }
    }
    if (spare && !*spare) {
      circuit_breaker_->record_failure(target);
      co_return std::unexpected(spare->error());
    }
    // None to be had: wait for the pooled connection's line, as before.
    const auto& on = spare ? **spare : *connection;
    done = co_await request_into(on, kind, *body, into, left(), spare ? &busy : nullptr);
  }
  if (!done) {
    circuit_breaker_->record_failure(target);
    co_return std::unexpected(done.error());
  }
  // Recorded before decoding: a peer that answered is up, even if its reply does not decode. A
  // failed probe was counted as a failure above, like any other request.
  if (probe) {
    circuit_breaker_->record_alive(target);
  } else {
    circuit_breaker_->record_success(target);
  }
  // Points into the pooled buffer that room holds, so decoding must finish before room goes.
  const std::span<const std::uint8_t> reply = room ? room->bytes() : std::span<std::uint8_t>{};

  switch (static_cast<MeshMessageType>(kind)) {
    case MeshMessageType::ServiceRequest: co_return decode_service_reply(reply);
    case MeshMessageType::ForwardedRegistration: {
      auto r = decode_forwarded_registration_reply(reply);
      if (!r) co_return std::unexpected(r.error());
      co_return MeshMessage{std::move(*r)};
    }
    case MeshMessageType::EventPublication: {
      auto r = decode_event_publication_reply(reply);
      if (!r) co_return std::unexpected(r.error());
      co_return MeshMessage{std::move(*r)};
    }
    case MeshMessageType::BundleFetch: {
      auto r = decode_bundle_fetch_reply(reply);
      if (!r) co_return std::unexpected(r.error());
      // The reply has no request id, so it is taken from the request. A bundle not found leaves
      // content unset, and the reply's message text is not passed on.
      BundleFetchResult out{std::get<BundleFetch>(message).request_id, std::nullopt};
      if (r->found) out.content = std::move(r->data);
      co_return MeshMessage{std::move(out)};
    }
    case MeshMessageType::BundleHas: {
      auto r = decode_bundle_has_reply(reply);
      if (!r) co_return std::unexpected(r.error());
      co_return MeshMessage{BundleHasResult{std::get<BundleHas>(message).request_id, *r}};
    }
    case MeshMessageType::RegistryWrite: {
      auto r = decode_registry_write_reply(reply);
      if (!r) co_return std::unexpected(r.error());
      co_return MeshMessage{std::move(*r)};
    }
    default: co_return std::unexpected(TransportError::invalid_message_format());
  }
}

}  // namespace kyr::core::mesh
