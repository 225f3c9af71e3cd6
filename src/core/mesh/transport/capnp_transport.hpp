#pragma once
// One node's endpoint in the mesh: listener and accepted connections, the pooled and
// dedicated outgoing connections, limits, circuit breaker and the retry of failed
// connects. Built once, started once, shut down once; shared by reference count.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/async/cancellation.hpp"
#include "core/async/deadline_wheel.hpp"
#include "core/async/rate_limiter.hpp"
#include "core/async/task.hpp"
#include "core/mesh/transport/buffer_pool.hpp"
#include "core/mesh/transport/circuit_breaker.hpp"
#include "core/mesh/transport/connection_pool.hpp"
#include "core/mesh/transport/frame_buffer.hpp"
#include "core/mesh/transport/handshake.hpp"
#include "core/mesh/transport/mesh_transport.hpp"
#include "core/mesh/transport/transport_config.hpp"

namespace kyr::core::mesh {

// A failed connect waiting for the retry task.
struct RetryEntry {
  std::string node_id;
  std::chrono::steady_clock::time_point next_attempt;
  Endpoint addr;
  std::uint64_t attempts = 0;
};

class CapnpTransport final : public MeshTransport, public std::enable_shared_from_this<CapnpTransport> {
 public:
  static constexpr std::size_t kMaxRetryEntries = 1000;
  static constexpr std::uint64_t kMaxRetryAttempts = 10;
  static constexpr std::chrono::seconds kMaxRetryWait{60};

  // Never fails. Plaintext outside loopback is refused by start_transport.
  static std::shared_ptr<CapnpTransport> create(TransportConfig config);
  ~CapnpTransport() override;

  boost::asio::awaitable<TransportResult<void>> start_transport() override;
  boost::asio::awaitable<TransportResult<void>> shutdown_transport() override;
  [[nodiscard]] bool is_running() const override { return running_.load(); }
  [[nodiscard]] Endpoint local_addr() const override { return config_.bind_addr; }
  boost::asio::awaitable<TransportResult<void>> connect_peer(std::string node_id, Endpoint addr) override;
  [[nodiscard]] bool is_connected(const std::string& node_id) const override { return pool_.is_connected(node_id); }
  [[nodiscard]] std::size_t connection_count() const override {
    return pool_.connections.size() + pool_.raft_connections.size();
  }
  boost::asio::awaitable<TransportResult<AppendEntriesResponse>> send_append_entries(
      std::string target, AppendEntriesRequest request, std::chrono::milliseconds timeout) override;
  boost::asio::awaitable<TransportResult<VoteResponse>> send_vote(std::string target, VoteRequest request,
                                                                  std::chrono::milliseconds timeout) override;
  boost::asio::awaitable<bool> set_peer_blocked(std::string node_id, bool blocked) override;
  [[nodiscard]] bool is_peer_blocked(const std::string& node_id) const override {
    return blocked_peers_.contains(node_id);
  }
  boost::asio::awaitable<TransportResult<InstallSnapshotResponse>> send_install_snapshot(
      std::string target, InstallSnapshotRequest request, std::chrono::milliseconds timeout) override;
  boost::asio::awaitable<TransportResult<MeshMessage>> send_mesh_message(
      std::string target, MeshMessage message, std::optional<std::chrono::milliseconds> within = std::nullopt) override;
  boost::asio::awaitable<TransportResult<MeshMessage>> probe_mesh_message(std::string target, MeshMessage message,
                                                                          std::chrono::milliseconds within) override;
  boost::asio::awaitable<TransportResult<RaftReplyReceiver>> start_raft_request(std::string target, RaftRequest request,
                                                                                std::chrono::milliseconds timeout) override;
  boost::asio::awaitable<std::optional<Endpoint>> peer_address(std::string node_id) override;
  [[nodiscard]] std::vector<std::string> connected_peers() const override;
  [[nodiscard]] bool admits_requests_to(const std::string& node_id) const override {
    return circuit_breaker_->admits(node_id);
  }

  // The client side's steps, for the senders of other areas and for tests.
  [[nodiscard]] TransportResult<Endpoint> lookup_peer_address(const std::string& node_id) const;
  boost::asio::awaitable<TransportResult<PeerConnectionPtr>> get_connection(std::string node_id);
  boost::asio::awaitable<TransportResult<PeerConnectionPtr>> get_raft_connection(std::string node_id);
  boost::asio::awaitable<TransportResult<void>> perform_handshake(PeerConnectionPtr connection, std::string node_id,
                                                                  Endpoint addr, Channel channel);
  // One exchange: a request frame out, written whole under the connection's request lock,
  // and its reply frame in, read in the order the requests were written (the next request
  // need not wait for this reply). A deadline, a failure or a cancellation after the
  // first byte was sent closes the connection, takes it out of its map and fails the
  // requests written behind it with ConnectionFailed "Connection closed". Replies above
  // the kind's limit fail with MessageTooLarge before anything is allocated.
  boost::asio::awaitable<TransportResult<Bytes>> request(PeerConnectionPtr connection, std::uint8_t kind,
                                                         std::span<const std::uint8_t> body,
                                                         std::chrono::milliseconds timeout);
  boost::asio::awaitable<TransportResult<Bytes>> request(PeerConnectionPtr connection, std::uint8_t kind,
                                                         std::span<const std::uint8_t> body) {
    return request(std::move(connection), kind, body, config_.timeouts.request);
  }

  // The address the listener is bound to (the real port), once started.
  [[nodiscard]] std::optional<Endpoint> bound_addr() const;
  [[nodiscard]] const TransportConfig& config() const { return config_; }
  [[nodiscard]] ConnectionPool& pool() { return pool_; }
  [[nodiscard]] CircuitBreaker& circuit_breaker() { return *circuit_breaker_; }
  [[nodiscard]] BufferPool& buffer_pool() { return *buffer_pool_; }
  [[nodiscard]] FrameBufferPool& frame_pool() { return *frame_pool_; }
  [[nodiscard]] std::uint64_t in_flight() const { return in_flight_->load(); }
  [[nodiscard]] std::size_t accepted_connections() const { return accepted_->load(); }
  [[nodiscard]] std::optional<RetryEntry> retry_entry(const std::string& node_id) const;
  [[nodiscard]] std::size_t retry_queue_size() const;
  [[nodiscard]] const std::shared_ptr<RateLimiter>& global_rate_limiter() const { return global_rate_limiter_; }
  // The peer socket address of every accepted connection past its handshake, with the
  // node id it announced.
  [[nodiscard]] std::optional<std::string> peer_at(const std::string& remote_addr) const {
    return peer_addresses_.get(remote_addr);
  }

  // Tests replace the global limiter's clock through this.
  void set_global_rate_limiter(std::shared_ptr<RateLimiter> limiter) { global_rate_limiter_ = std::move(limiter); }

 private:
  explicit CapnpTransport(TransportConfig config);

  boost::asio::awaitable<void> run_accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                               CancellationToken token);
  boost::asio::awaitable<void> serve_incoming_connection(boost::asio::ip::tcp::socket socket, Endpoint remote);
  template <class Stream>
  boost::asio::awaitable<TransportResult<void>> handle_incoming_connection(Stream& stream, const Endpoint& remote,
                                                                           const std::string& remote_text);
  // The reply to one frame whose body has been read.
  boost::asio::awaitable<TransportResult<OutgoingBody>> dispatch(std::uint8_t type, std::span<const std::uint8_t> body,
                                                                 const std::string& peer_node_id);
  boost::asio::awaitable<TransportResult<OutgoingBody>> dispatch_service_request(std::span<const std::uint8_t> body,
                                                                                 const std::string& peer_node_id);
  boost::asio::awaitable<void> run_retry_loop(CancellationToken token);
  boost::asio::awaitable<TransportResult<MeshMessage>> send_application(std::string target, MeshMessage message,
                                                                        std::optional<std::chrono::milliseconds> within,
                                                                        bool probe);
  // Any frame read from a peer, on whichever connection, is a sign of life.
  void note_frame_from(const std::string& node_id) const {
    if (auto observer = frame_observer()) (*observer)(node_id);
  }
  // A send to a node over plain TCP must stay on this machine.
  [[nodiscard]] TransportResult<void> check_plaintext_peer(const std::string& node_id, const Endpoint& addr) const;
  void schedule_retry(const std::string& node_id, const Endpoint& addr, const TransportError& error, bool log);
  ConnectionPool::Prepare handshake_step(std::string node_id, Endpoint addr, Channel channel);
  // Where a reply of the given length is read to; called once per exchange, after its
  // length passed the kind's limit.
  using ReplyRoom = std::function<std::span<std::uint8_t>(std::uint32_t length)>;
  boost::asio::awaitable<TransportResult<void>> write_frame(const PeerConnectionPtr& connection, std::uint8_t kind,
                                                            const OutgoingBody& body);
  boost::asio::awaitable<TransportResult<void>> read_reply(const PeerConnectionPtr& connection, std::uint8_t kind,
                                                           const ReplyRoom& room);
  // Writes the request, lets the next one write, and reads the reply in its turn.
  boost::asio::awaitable<TransportResult<void>> exchange(PeerConnectionPtr connection, std::uint8_t kind,
                                                         const OutgoingBody& body, const ReplyRoom& room,
                                                         AsyncMutex<>::Guard writing,
                                                         std::optional<ReplyTurns::Call> call,
                                                         PeerConnection::FramePlace place,
                                                         boost::asio::any_io_executor strand);
  // request() with the reply read into `room`. With `busy`, a request that cannot join
  // the connection's line at once is not written: `*busy` is set and it fails as dropped
  // before sending, for the caller to take another connection.
  boost::asio::awaitable<TransportResult<void>> request_into(PeerConnectionPtr connection, std::uint8_t kind,
                                                             const OutgoingBody& body, const ReplyRoom& room,
                                                             std::chrono::milliseconds timeout, bool* busy = nullptr);

  // Raft requests share their connection: written in turn, each reply read in the order of
  // the requests (see start_raft_request).
  struct RaftPipeline;
  boost::asio::awaitable<TransportResult<RaftReplyReceiver>> raft_request(std::string target, std::uint8_t kind,
                                                                          OutgoingBody body,
                                                                          std::chrono::milliseconds timeout);
  // Optional only so that it can cross co_spawn; always set.
  boost::asio::awaitable<std::optional<TransportResult<RaftReplyReceiver>>> write_raft_request(
      std::shared_ptr<RaftPipeline> pipeline, std::uint8_t kind, OutgoingBody body, std::chrono::milliseconds timeout);
  boost::asio::awaitable<void> read_raft_replies(std::shared_ptr<RaftPipeline> pipeline);
  void break_raft_pipeline(RaftPipeline& pipeline, const TransportError& error);
  // An accepted Raft frame handled beside the others of its connection; the reply goes to `reply`.
  static boost::asio::awaitable<void> dispatch_into(std::shared_ptr<CapnpTransport> self, std::uint8_t type,
                                                    std::unique_ptr<ReceivedBody> body, std::string peer_node_id,
                                                    OneshotSender<TransportResult<OutgoingBody>> reply);
  // The cancellation an accepted connection binds its reads to; defined with the server.
  struct IncomingWake;
  std::uint64_t track_incoming(std::shared_ptr<IncomingWake> wake);
  void untrack_incoming(std::uint64_t id);
  // Ends the wait for the next frame of every accepted connection; frames being read or
  // handled finish first.
  void wake_idle_connections();

  TransportConfig config_;
  ConnectionPool pool_;
  std::shared_ptr<RateLimiter> global_rate_limiter_;
  // The accepted connections waiting for the global limiter's tokens, served in turn.
  std::shared_ptr<RateTurns> budget_turns_ = std::make_shared<RateTurns>();
  std::shared_ptr<BufferPool> buffer_pool_ = std::make_shared<BufferPool>();
  // Keeps the limits of requests once the transport has started (a timer each before).
  std::atomic<std::shared_ptr<DeadlineWheel>> deadlines_;
  // Bodies larger than buffer_pool_ keeps, both directions.
  std::shared_ptr<FrameBufferPool> frame_pool_ = std::make_shared<FrameBufferPool>();
  std::shared_ptr<CircuitBreaker> circuit_breaker_;
  ShardedMap<std::string, Endpoint, StringKeyHash> peers_;
  ShardedMap<std::string, std::string, StringKeyHash> peer_addresses_;
  ShardedMap<std::string, bool, StringKeyHash> blocked_peers_;

  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::shared_ptr<std::atomic<bool>> shutting_down_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> accepted_ = std::make_shared<std::atomic<std::size_t>>(0);
  CancellationToken shutdown_token_;

  mutable std::mutex mutex_;  // guards the members below; never held across a wait
  std::optional<Endpoint> bound_addr_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::optional<TaskHandle> listener_task_;
  std::optional<TaskHandle> retry_task_;
  std::unordered_map<std::string, RetryEntry> retry_queue_;
  std::unordered_map<std::uint64_t, std::shared_ptr<IncomingWake>> incoming_;
  std::unordered_map<std::string, std::shared_ptr<RaftPipeline>> raft_pipelines_;
  std::uint64_t next_incoming_ = 0;
};

}  // namespace kyr::core::mesh
