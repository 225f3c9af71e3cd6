#include "core/mesh/transport/peer_connection.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/rate_limiter.hpp"
#include "core/log/log.hpp"
#include "core/mesh/transport/deadline.hpp"
#include "core/mesh/transport/read_ahead.hpp"
#include "core/mesh/transport/socket_token.hpp"
#include "core/mesh/transport/tls_stream.hpp"
#include "core/mesh/transport/write_whole.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh::transport::connection";
constexpr std::uint64_t kSendRate = 100000;
// The TLS closing alert gets this long before the socket is closed anyway.
constexpr auto kCloseNotifyLimit = std::chrono::seconds(1);

std::string addr_text(const Endpoint& addr) {
  return addr.address().is_v6() ? fmt::format("[{}]:{}", addr.address().to_string(), addr.port())
                                : fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

// Short reads of a stream that ended are reported as the peer closing early.
std::string read_error_text(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("early eof") : ec.message();
}

void set_keepalive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  int on = 1;
  int idle = 30;
  int interval = 10;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to set TCP keepalive: {}", std::strerror(errno)));
  }
}

// Connects within `timeout` and sets the socket options; logs as the plaintext kind does
// when `verbose`.
asio::awaitable<TransportResult<tcp::socket>> open_socket(const std::string& node_id, const Endpoint& addr,
                                                          std::chrono::milliseconds timeout, bool verbose) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto outcome = co_await within(socket.async_connect(addr, kSocketToken), timeout);
  if (!outcome) {
    if (verbose) {
      KYR_LOG_WARN(kTarget, "PlaintextPeerConnection::new: TCP connect timed out",
                   {{"node_id", node_id}, {"addr", addr_text(addr)}});
    }
    co_return std::unexpected(TransportError::timeout());
  }
  if (auto [ec] = *outcome; ec) {
    if (verbose) {
      KYR_LOG_WARN(kTarget, "PlaintextPeerConnection::new: TCP connect failed",
                   {{"node_id", node_id}, {"addr", addr_text(addr)}, {"error", ec.message()}});
    }
    co_return std::unexpected(TransportError::connection_failed("TCP connection failed: " + ec.message()));
  }
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    if (verbose) {
      KYR_LOG_WARN(kTarget, "PlaintextPeerConnection::new: Failed to set TCP_NODELAY",
                   {{"node_id", node_id}, {"addr", addr_text(addr)}, {"error", ec.message()}});
    }
    socket.close(ec);
    co_return std::unexpected(TransportError::connection_failed("Failed to set TCP_NODELAY: " + ec.message()));
  }
  set_keepalive(socket);
  co_return std::move(socket);
}

template <class Stream>
tcp::socket& lowest(Stream& stream) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return stream;
  } else {
    return stream.next_layer();
  }
}

// An outgoing connection over `Stream` (a TCP socket, or TLS over one).
template <class Stream>
class StreamPeerConnection final : public PeerConnection,
                                   public std::enable_shared_from_this<StreamPeerConnection<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  StreamPeerConnection(std::string node_id, Endpoint addr, std::unique_ptr<Stream> stream)
      : node_id_(std::move(node_id)),
        created_at_(std::chrono::steady_clock::now()),
        addr_(std::move(addr)),
        stream_(std::move(stream)),
        limiter_(RateLimiter::create(kSendRate)) {
    state_.store(static_cast<std::uint8_t>(ConnectionState::Connected));
  }

  [[nodiscard]] std::string debug_string() const override {
    if constexpr (kTls) {
      return fmt::format("TlsPeerConnection {{ node_id: \"{}\", addr: {}, is_reused: {}, created_at: {} }}", node_id_,
                         addr_text(addr_), is_reused(), created_at_.time_since_epoch().count());
    } else {
      return fmt::format("PlaintextPeerConnection {{ node_id: \"{}\", addr: {}, state: <state>, created_at: {} }}",
                         node_id_, addr_text(addr_), created_at_.time_since_epoch().count());
    }
  }
  [[nodiscard]] std::string node_id() const override { return node_id_; }
  [[nodiscard]] ConnectionState state() const override { return static_cast<ConnectionState>(state_.load()); }
  [[nodiscard]] Endpoint addr() const override { return addr_; }
  [[nodiscard]] bool is_secure() const override { return kTls; }
  [[nodiscard]] std::optional<std::string> peer_identity() const override {
    if constexpr (kTls) return node_id_;
    return std::nullopt;
  }
  [[nodiscard]] bool is_reused() const override { return reused_.load(); }
  void mark_reused() override { reused_.store(true); }
  [[nodiscard]] std::shared_ptr<AsyncMutex<>> request_lock() const override { return request_lock_; }
  [[nodiscard]] std::shared_ptr<ReplyTurns> reply_turns() const override { return reply_turns_; }

  asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> bytes) override {
    return send(bytes, {});
  }

  TransportResult<FramePlace> queue_frame(std::span<const std::uint8_t> head, const OutgoingBody& body,
                                          const asio::any_io_executor& strand) override {
    FramePlace place;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_failed_ || abandoned_.load()) return std::unexpected(dropped_before_sent());
      // On an idle stream the caller writes its frame where it lies (with `send`, which
      // takes its rate token); frames that come meanwhile queue behind it.
      if (!writing_) {
        writing_ = true;
        place.lock_may_go = true;
        return place;
      }
      // A large frame is not copied: it waits, unsent, for the stream to be idle.
      if (head.size() + body.size() > kJoinedFrameLimit) {
        auto [tx, rx] = oneshot_channel<bool>();
        idle_waiters_.push_back(std::move(tx));
        place.idle.emplace(std::move(rx));
        return place;
      }
      if (!limiter_->try_acquire()) return std::unexpected(TransportError::network("Rate limit exceeded"));
      // Whatever fails to allocate leaves the queue as it was.
      auto [tx, rx] = oneshot_channel<TransportResult<void>>();
      queue_.waiters.reserve(queue_.waiters.size() + 1);
      queue_.starts.reserve(queue_.starts.size() + 1);
      const auto start = queue_.bytes.size();
      try {
        queue_.bytes.insert(queue_.bytes.end(), head.begin(), head.end());
        body.append_to(queue_.bytes);
      } catch (...) {
        queue_.bytes.resize(start);
        throw;
      }
      queue_.starts.push_back(start);
      queue_.waiters.push_back(std::move(tx));
      place.queued.emplace(std::move(rx));
    }
    return place;
  }

  void wrote_frame(const TransportResult<void>& sent, const asio::any_io_executor& strand) override {
    if (!sent) {
      fail_queue();
      return;
    }
    std::shared_ptr<asio::cancellation_signal> start;
    std::vector<OneshotSender<bool>> idle;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.waiters.empty()) {
        idle = stop_writing();
      } else {
        start = claim_writing(strand);
      }
    }
    wake_idle(idle, true);
    if (start) start_queue_task(strand, std::move(start));
  }

  asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> head,
                                              std::span<const std::uint8_t> body) override {
    if (!limiter_->try_acquire()) co_return std::unexpected(TransportError::network("Rate limit exceeded"));
    co_return co_await write_now(head, body);
  }

  asio::awaitable<TransportResult<std::size_t>> receive_bytes(std::span<std::uint8_t> buffer) override {
    if constexpr (!kTls) {
      KYR_LOG_DEBUG(kTarget, "PlaintextPeerConnection::receive_bytes: Waiting for data",
                    {{"node_id", node_id_}, {"buffer_len", buffer.size()}});
    }
    auto guard = co_await read_lock_.lock();
    if (!stream_ || abandoned_.load()) {
      if constexpr (!kTls) {
        KYR_LOG_WARN(kTarget, "PlaintextPeerConnection::receive_bytes: Connection closed", {{"node_id", node_id_}});
      }
      co_return std::unexpected(TransportError::connection_closed());
    }
    // What an earlier read brought first; then one read for the rest, as much as fits
    // when the rest is small (the next frame may come with it), else straight into place.
    std::size_t have = ahead_.take(buffer);
    boost::system::error_code ec;
    if (have < buffer.size()) {
      const auto want = buffer.size() - have;
      if (want < ReadAhead::kCapacity) {
        auto [read_ec, n] =
            co_await asio::async_read(*stream_, ahead_.room(), asio::transfer_at_least(want), kSocketToken);
        ahead_.filled(n);
        have += ahead_.take(buffer.subspan(have));
        ec = read_ec;
      } else {
        auto [read_ec, n] =
            co_await asio::async_read(*stream_, asio::buffer(buffer.data() + have, want), kTransferWhole, kSocketToken);
        have += n;
        ec = read_ec;
      }
    }
    const std::size_t n = have;
    if (have < buffer.size()) {
      if (!ec) ec = asio::error::eof;
      if constexpr (!kTls) {
        KYR_LOG_WARN(kTarget, "PlaintextPeerConnection::receive_bytes: Read error, marking disconnected",
                     {{"node_id", node_id_}, {"error", read_error_text(ec)}});
      }
      guard.unlock();
      set_state(ConnectionState::Disconnected);
      co_return std::unexpected(TransportError::network((kTls ? "Receive failed: " : "Read error: ") + read_error_text(ec)));
    }
    if constexpr (!kTls) {
      KYR_LOG_DEBUG(kTarget, "PlaintextPeerConnection::receive_bytes: Received data",
                    {{"node_id", node_id_}, {"bytes_read", n}});
    }
    co_return n;
  }

  asio::awaitable<void> close() override {
    set_state(ConnectionState::Closing);
    auto write_guard = co_await write_lock_.lock();
    auto guard = co_await read_lock_.lock();
    auto stream = std::move(stream_);
    if (stream) {
      if constexpr (kTls) {
        (void)co_await within(stream->async_shutdown(kSocketToken), kCloseNotifyLimit);
      }
      boost::system::error_code ec;
      lowest(*stream).shutdown(tcp::socket::shutdown_send, ec);
      lowest(*stream).close(ec);
    }
    set_state(ConnectionState::Disconnected);
  }

  void abandon() override {
    abandoned_.store(true);
    set_state(ConnectionState::Disconnected);
    // The queue's write, stuck on a peer that stopped reading, ends now: the deadlines of
    // the requests it carries lead here. A large frame waiting for the stream looks again,
    // and finds it gone, whoever was writing.
    std::vector<OneshotSender<bool>> idle;
    {
      std::lock_guard lock(queue_mutex_);
      idle.swap(idle_waiters_);
      if (queue_signal_) {
        asio::post(*queue_strand_, [self = this->shared_from_this(), signal = queue_signal_] {
          bool running = false;
          {
            std::lock_guard lock(self->queue_mutex_);
            running = self->queue_signal_ == signal;
          }
          // On the strand the task runs on, so it cannot end between the look and the cut.
          if (running) signal->emit(asio::cancellation_type::terminal);
        });
      }
    }
    wake_idle(idle, false);
    // Closed now when nobody is using the stream, else when the last handle goes.
    auto write_guard = write_lock_.try_lock();
    if (!write_guard) return;
    if (auto guard = read_lock_.try_lock(); guard && stream_) {
      boost::system::error_code ec;
      lowest(*stream_).close(ec);
    }
  }

 private:
  void set_state(ConnectionState s) { state_.store(static_cast<std::uint8_t>(s)); }

  // `written`, when given, says how much reached the stream, also when the write failed.
  asio::awaitable<TransportResult<void>> write_now(std::span<const std::uint8_t> head,
                                                   std::span<const std::uint8_t> body,
                                                   std::size_t* written = nullptr) {
    auto guard = co_await write_lock_.lock();
    if (!stream_ || abandoned_.load()) co_return std::unexpected(TransportError::connection_closed());
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await write_whole(*stream_, parts);
    if (written != nullptr) *written = n;
    if (ec) {
      guard.unlock();
      set_state(ConnectionState::Disconnected);
      co_return std::unexpected(TransportError::network((kTls ? "Send failed: " : "Write error: ") + ec.message()));
    }
    co_return TransportResult<void>{};
  }

  // Under queue_mutex_: nobody writes now; the large frames waiting for that are to be told.
  [[nodiscard]] std::vector<OneshotSender<bool>> stop_writing() {
    writing_ = false;
    queue_signal_.reset();
    return std::exchange(idle_waiters_, {});
  }

  static void wake_idle(std::vector<OneshotSender<bool>>& idle, bool free) {
    for (auto& tx : idle) (void)std::move(tx).send(free);
  }

  // Under queue_mutex_: the queue's task is to write what is queued, from `strand`.
  std::shared_ptr<asio::cancellation_signal> claim_writing(const asio::any_io_executor& strand) {
    writing_ = true;
    queue_signal_ = std::make_shared<asio::cancellation_signal>();
    queue_strand_ = strand;
    return queue_signal_;
  }

  void start_queue_task(const asio::any_io_executor& strand, std::shared_ptr<asio::cancellation_signal> signal) {
    auto slot = signal->slot();
    // The signal holds the spawned coroutine's cancellation state, which the run time
    // reads after the task's body has ended (and its frame, with its copy, is gone): the
    // completion handler, called last, keeps it alive until then.
    asio::co_spawn(strand, write_queue(this->shared_from_this(), signal),
                   asio::bind_cancellation_slot(slot, [signal](const std::exception_ptr&) {}));
  }

  // Whatever was queued can no longer follow a frame cut short: it fails unsent, and so
  // does every later frame.
  void fail_queue() {
    std::vector<OneshotSender<TransportResult<void>>> waiters;
    std::vector<OneshotSender<bool>> idle;
    {
      std::lock_guard lock(queue_mutex_);
      queue_failed_ = true;
      waiters.swap(queue_.waiters);
      queue_.bytes.clear();
      queue_.starts.clear();
      idle = stop_writing();
    }
    for (auto& tx : waiters) (void)std::move(tx).send(std::unexpected(dropped_before_sent()));
    wake_idle(idle, false);
  }

  // Writes what is queued, all of it in one write, until nothing is left.
  static asio::awaitable<void> write_queue(std::shared_ptr<StreamPeerConnection> self,
                                           std::shared_ptr<asio::cancellation_signal> signal) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> starts;
    for (;;) {
      std::vector<OneshotSender<TransportResult<void>>> waiters;
      std::vector<OneshotSender<bool>> idle;
      {
        std::lock_guard lock(self->queue_mutex_);
        if (self->queue_signal_ != signal) co_return;  // failed meanwhile
        if (self->queue_.waiters.empty()) {
          idle = self->stop_writing();
        } else {
          bytes.clear();
          starts.clear();
          std::swap(bytes, self->queue_.bytes);
          std::swap(starts, self->queue_.starts);
          waiters.swap(self->queue_.waiters);
        }
      }
      if (waiters.empty()) {
        wake_idle(idle, true);
        co_return;
      }
      TransportResult<void> sent = std::unexpected(TransportError::connection_closed());
      std::size_t written = 0;
      try {
        sent = co_await self->write_now(bytes, {}, &written);
      } catch (const std::exception& e) {
        sent = std::unexpected(TransportError::network(e.what()));
      }
      // A frame the failed write did not reach never left.
      for (std::size_t i = 0; i < waiters.size(); ++i) {
        const bool unsent = !sent && starts[i] >= written;
        (void)std::move(waiters[i]).send(unsent ? TransportResult<void>(std::unexpected(dropped_before_sent())) : sent);
      }
      if (!sent) {
        self->set_state(ConnectionState::Disconnected);
        self->fail_queue();
        co_return;
      }
      // A burst's buffer is not kept for ever.
      if (bytes.capacity() > kKeptQueueBytes) bytes = {};
    }
  }

  std::string node_id_;
  std::chrono::steady_clock::time_point created_at_;
  Endpoint addr_;
  std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(ConnectionState::Connecting)};
  ReadAhead ahead_;  // guarded by read_lock_
  // A write and a read may overlap (several Raft requests outstanding on one connection);
  // they are then issued from one strand. Closing takes both.
  AsyncMutex<> write_lock_;
  AsyncMutex<> read_lock_;
  std::unique_ptr<Stream> stream_;  // replaced only under both locks
  std::atomic<bool> reused_{false};
  std::atomic<bool> abandoned_{false};
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<AsyncMutex<>> request_lock_ = std::make_shared<AsyncMutex<>>();
  std::shared_ptr<ReplyTurns> reply_turns_ = std::make_shared<ReplyTurns>();

  struct Queue {
    std::vector<std::uint8_t> bytes;  // the queued frames, in order
    std::vector<std::size_t> starts;  // where each begins in `bytes`
    std::vector<OneshotSender<TransportResult<void>>> waiters;
  };
  static constexpr std::size_t kKeptQueueBytes = std::size_t{1} << 20;
  std::mutex queue_mutex_;  // guards the fields below
  Queue queue_;
  bool writing_ = false;  // a caller or the queue's task is writing; frames queue behind
  bool queue_failed_ = false;
  std::vector<OneshotSender<bool>> idle_waiters_;  // large frames waiting for the stream to be idle
  // The queue's task while it runs: its cancellation, and the strand it runs on.
  std::shared_ptr<asio::cancellation_signal> queue_signal_;
  std::optional<asio::any_io_executor> queue_strand_;
};

}  // namespace

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closing: return "Closing";
  }
  return "Disconnected";
}

asio::awaitable<TransportResult<PeerConnectionPtr>> connect_plaintext(std::string node_id,
                                                                      std::chrono::milliseconds timeout,
                                                                      Endpoint addr) {
  KYR_LOG_DEBUG(kTarget, "PlaintextPeerConnection::new: Starting TCP connect",
                {{"node_id", node_id}, {"addr", addr_text(addr)}, {"timeout_ms", static_cast<std::uint64_t>(timeout.count())}});
  auto socket = co_await open_socket(node_id, addr, timeout, true);
  if (!socket) co_return std::unexpected(socket.error());
  KYR_LOG_DEBUG(kTarget, "PlaintextPeerConnection::new: TCP connect succeeded",
                {{"node_id", node_id}, {"addr", addr_text(addr)}});
  co_return std::make_shared<StreamPeerConnection<tcp::socket>>(std::move(node_id), std::move(addr),
                                                               std::make_unique<tcp::socket>(std::move(*socket)));
}

asio::awaitable<TransportResult<PeerConnectionPtr>> connect_tls(std::string node_id, Endpoint addr,
                                                                std::chrono::milliseconds timeout,
                                                                TlsContext tls_config) {
  auto socket = co_await open_socket(node_id, addr, timeout, false);
  if (!socket) co_return std::unexpected(socket.error());
  auto stream = std::make_unique<TlsStream>(std::move(*socket), *tls_config);
  if (SSL_set_tlsext_host_name(stream->native_handle(), "localhost") != 1) {
    co_return std::unexpected(TransportError::tls("Invalid server name: localhost"));
  }
  auto outcome = co_await within(stream->async_handshake(asio::ssl::stream_base::client, kSocketToken), timeout);
  if (!outcome) co_return std::unexpected(TransportError::timeout());
  if (auto [ec] = *outcome; ec) {
    co_return std::unexpected(TransportError::tls("TLS handshake failed: " + ec.message()));
  }
  if (!peer_certificate_names_node(stream->native_handle(), node_id)) {
    co_return std::unexpected(TransportError::tls(fmt::format("Peer certificate does not name node {}", node_id)));
  }
  co_return std::make_shared<StreamPeerConnection<TlsStream>>(std::move(node_id), std::move(addr), std::move(stream));
}

}  // namespace kyr::core::mesh
