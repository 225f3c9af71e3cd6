#pragma once
// The node-to-node transport as the rest of the system sees it: its operations, the
// handler slots through which other areas serve incoming requests, and the named service
// handlers.
//
// A slot holds at most one handler; storing replaces it atomically, and a request that
// has already taken the handler out of a slot finishes with that one. Handlers may be
// called concurrently from several connections.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/oneshot_channel.hpp"
#include "core/async/sharded_map.hpp"
#include "core/mesh/transport/mesh_message.hpp"
#include "core/mesh/transport/peer_connection.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

// A handler's verdict: success, or failure with an optional reason.
struct HandlerOutcome {
  bool success = false;
  std::optional<std::string> error;
};

// A fetch answer: the whole bundle, or nothing.
struct BundleFetchResponse {
  Bytes data;
  bool found = false;  // exactly when `data` holds the bundle
  std::string message;
};

// A registry lookup: the record's JSON when found, and an error text when it failed.
struct RegistryQueryOutcome {
  std::optional<std::string> result;
  std::optional<std::string> error;
};

using AppendEntriesHandler = std::function<boost::asio::awaitable<AppendEntriesResponse>(AppendEntriesRequest)>;
using RequestVoteHandler = std::function<boost::asio::awaitable<VoteResponse>(VoteRequest)>;
using InstallSnapshotHandler = std::function<boost::asio::awaitable<InstallSnapshotResponse>(InstallSnapshotRequest)>;
// (service, target node, module record, sender's node id as the handshake authenticated it)
using ForwardedRegistrationHandler =
    std::function<boost::asio::awaitable<HandlerOutcome>(std::string, std::string, ModuleMetadata, std::string)>;
// (the event envelope as one standalone stream-form message, sender's node id as the
// handshake authenticated it)
using EventPublicationHandler =
    std::function<boost::asio::awaitable<HandlerOutcome>(std::shared_ptr<const Bytes>, std::string)>;
using RegistryQueryHandler = std::function<boost::asio::awaitable<RegistryQueryOutcome>(std::string)>;
// (write request text, sender's node id as the handshake authenticated it)
using RegistryWriteHandler = std::function<boost::asio::awaitable<HandlerOutcome>(std::string, std::string)>;
// (checksum, requesting node id)
using BundleFetchHandler = std::function<boost::asio::awaitable<BundleFetchResponse>(std::string, std::string)>;
using BundleHasHandler = std::function<boost::asio::awaitable<bool>(std::string, std::string)>;
// A named service: the result, or an error text. The second argument is the sender's
// node id as the connection's handshake authenticated it (never the message's own claim).
using MessageHandler =
    std::function<boost::asio::awaitable<std::expected<ServiceResult, std::string>>(ServiceRequest, std::string)>;
// Told the authenticated sender of every frame that arrives (a sign of life); it must
// not block.
using FrameObserver = std::function<void(const std::string&)>;
// Who may send Raft requests, asked with the node id a connection authenticated before
// a Raft frame's body is read; and what to do when a peer's Raft connection ends.
struct RaftSenderGuard {
  std::function<bool(const std::string&)> admits;
  std::function<void(const std::string&)> closed;
};

// A Raft request of any kind, its reply, and the way a reply comes back to whoever wrote
// the request.
using RaftRequest = std::variant<AppendEntriesRequest, VoteRequest, InstallSnapshotRequest>;
using RaftReply = std::variant<AppendEntriesResponse, VoteResponse, InstallSnapshotResponse>;
using RaftReplyReceiver = OneshotReceiver<TransportResult<RaftReply>>;

// The service a peer's health monitor asks; every transport answers it from creation
// on, so a node is never asked before it can answer.
inline constexpr std::string_view kPingService = "__ping";

// Limit of an outgoing request from its first byte to its reply's last.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};

template <class H>
class HandlerSlot {
 public:
  void store(std::shared_ptr<const H> handler) { slot_.store(std::move(handler)); }
  [[nodiscard]] std::shared_ptr<const H> load() const { return slot_.load(); }

 private:
  std::atomic<std::shared_ptr<const H>> slot_;
};

class MeshTransport {
 public:
  virtual ~MeshTransport() = default;

  // Binds, listens, starts the accept loop and the retry task. Network errors with the
  // bind texts; a second call fails with the "Listener already consumed" text.
  virtual boost::asio::awaitable<TransportResult<void>> start_transport() = 0;
  // Stops everything in a bounded time; always succeeds.
  virtual boost::asio::awaitable<TransportResult<void>> shutdown_transport() = 0;
  [[nodiscard]] virtual bool is_running() const = 0;
  // The configured listen address (port 0 stays 0).
  [[nodiscard]] virtual Endpoint local_addr() const = 0;
  // Records the address and connects now; a failure is retried in the background.
  virtual boost::asio::awaitable<TransportResult<void>> connect_peer(std::string node_id, Endpoint addr) = 0;
  [[nodiscard]] virtual bool is_connected(const std::string& node_id) const = 0;
  [[nodiscard]] virtual std::size_t connection_count() const = 0;
  // Raft requests on the dedicated Raft connection; `timeout` is the engine's deadline.
  virtual boost::asio::awaitable<TransportResult<AppendEntriesResponse>> send_append_entries(
      std::string target, AppendEntriesRequest request, std::chrono::milliseconds timeout = kDefaultRequestTimeout) = 0;
  virtual boost::asio::awaitable<TransportResult<VoteResponse>> send_vote(
      std::string target, VoteRequest request, std::chrono::milliseconds timeout = kDefaultRequestTimeout) = 0;
  // Writes `request` on the Raft connection and returns once it is written, so that several
  // may be outstanding on the one connection; replies come in the order the requests were
  // written, each within `timeout`. A failed connection fails every outstanding reply.
  // This default waits for the whole exchange first.
  virtual boost::asio::awaitable<TransportResult<RaftReplyReceiver>> start_raft_request(
      std::string target, RaftRequest request, std::chrono::milliseconds timeout = kDefaultRequestTimeout);
  // Partition-test hook; returns whether the node was blocked before.
  virtual boost::asio::awaitable<bool> set_peer_blocked(std::string node_id, bool blocked) = 0;
  [[nodiscard]] virtual bool is_peer_blocked(const std::string& node_id) const = 0;
  virtual boost::asio::awaitable<TransportResult<InstallSnapshotResponse>> send_install_snapshot(
      std::string target, InstallSnapshotRequest request,
      std::chrono::milliseconds timeout = kDefaultRequestTimeout) = 0;
  // Sends one application message and returns the node's decoded answer, within the
  // transport's request limit or `within` when that is sooner. A caller with a deadline of
  // its own passes what is left of it: requests share a connection's line only with
  // those whose deadlines lie close, and one that gives up early holds the others on its
  // line to their deadlines. A caller that stops waiting cancels the exchange (and with it
  // the connection, so no late reply answers a later request).
  virtual boost::asio::awaitable<TransportResult<MeshMessage>> send_mesh_message(
      std::string target, MeshMessage message, std::optional<std::chrono::milliseconds> within = std::nullopt) = 0;
  // send_mesh_message for a health check: not refused by the transport's own breaker,
  // since the question is exactly whether the node is back. This default just sends.
  virtual boost::asio::awaitable<TransportResult<MeshMessage>> probe_mesh_message(
      std::string target, MeshMessage message, std::chrono::milliseconds within) {
    return send_mesh_message(std::move(target), std::move(message), within);
  }
  virtual boost::asio::awaitable<std::optional<Endpoint>> peer_address(std::string node_id) = 0;
  // Node ids of the peers connected now, each once, in no defined order.
  [[nodiscard]] virtual std::vector<std::string> connected_peers() const = 0;
  // False while the transport's own breaker would refuse a request to the node at once.
  [[nodiscard]] virtual bool admits_requests_to(const std::string& /*node_id*/) const { return true; }

  // Handler slots.
  void set_append_entries_handler(std::shared_ptr<const AppendEntriesHandler> h) { append_entries_.store(std::move(h)); }
  void set_request_vote_handler(std::shared_ptr<const RequestVoteHandler> h) { request_vote_.store(std::move(h)); }
  void set_install_snapshot_handler(std::shared_ptr<const InstallSnapshotHandler> h) {
    install_snapshot_.store(std::move(h));
  }
  void set_forwarded_registration_handler(std::shared_ptr<const ForwardedRegistrationHandler> h) {
    forwarded_registration_.store(std::move(h));
  }
  void set_event_publication_handler(std::shared_ptr<const EventPublicationHandler> h) {
    event_publication_.store(std::move(h));
  }
  void set_registry_query_handler(std::shared_ptr<const RegistryQueryHandler> h) { registry_query_.store(std::move(h)); }
  void set_registry_write_handler(std::shared_ptr<const RegistryWriteHandler> h) { registry_write_.store(std::move(h)); }
  void set_bundle_fetch_handler(std::shared_ptr<const BundleFetchHandler> h) { bundle_fetch_.store(std::move(h)); }
  void set_bundle_has_handler(std::shared_ptr<const BundleHasHandler> h) { bundle_has_.store(std::move(h)); }
  // Serves every ServiceRequest whose service has no named handler.
  void set_default_service_handler(std::shared_ptr<const MessageHandler> h) { default_service_.store(std::move(h)); }
  void set_frame_observer(std::shared_ptr<const FrameObserver> observer) { frame_observer_.store(std::move(observer)); }
  void set_raft_sender_guard(std::shared_ptr<const RaftSenderGuard> guard) { raft_guard_.store(std::move(guard)); }
  // Replaces an earlier handler of the same name.
  void register_handler(std::string service, std::shared_ptr<const MessageHandler> handler) {
    message_handlers_.insert(std::move(service), std::move(handler));
  }

  [[nodiscard]] std::shared_ptr<const AppendEntriesHandler> append_entries_handler() const { return append_entries_.load(); }
  [[nodiscard]] std::shared_ptr<const RequestVoteHandler> request_vote_handler() const { return request_vote_.load(); }
  [[nodiscard]] std::shared_ptr<const InstallSnapshotHandler> install_snapshot_handler() const {
    return install_snapshot_.load();
  }
  [[nodiscard]] std::shared_ptr<const ForwardedRegistrationHandler> forwarded_registration_handler() const {
    return forwarded_registration_.load();
  }
  [[nodiscard]] std::shared_ptr<const EventPublicationHandler> event_publication_handler() const {
    return event_publication_.load();
  }
  [[nodiscard]] std::shared_ptr<const RegistryQueryHandler> registry_query_handler() const { return registry_query_.load(); }
  [[nodiscard]] std::shared_ptr<const RegistryWriteHandler> registry_write_handler() const { return registry_write_.load(); }
  [[nodiscard]] std::shared_ptr<const BundleFetchHandler> bundle_fetch_handler() const { return bundle_fetch_.load(); }
  [[nodiscard]] std::shared_ptr<const BundleHasHandler> bundle_has_handler() const { return bundle_has_.load(); }
  [[nodiscard]] std::shared_ptr<const MessageHandler> default_service_handler() const { return default_service_.load(); }
  [[nodiscard]] std::shared_ptr<const FrameObserver> frame_observer() const { return frame_observer_.load(); }
  [[nodiscard]] std::shared_ptr<const RaftSenderGuard> raft_sender_guard() const { return raft_guard_.load(); }
  [[nodiscard]] const ShardedMap<std::string, std::shared_ptr<const MessageHandler>, StringKeyHash>& message_handlers()
      const {
    return message_handlers_;
  }

  // What an arriving bundle has request gets: the installed handler's answer (the
  // checksum is passed as both arguments), false without one.
  boost::asio::awaitable<bool> answer_bundle_has(std::string checksum) const;
  // Likewise for a fetch; without a handler: not found, empty data, empty text.
  boost::asio::awaitable<BundleFetchResponse> answer_bundle_fetch(std::string checksum) const;

 private:
  HandlerSlot<AppendEntriesHandler> append_entries_;
  HandlerSlot<RequestVoteHandler> request_vote_;
  HandlerSlot<ForwardedRegistrationHandler> forwarded_registration_;
  HandlerSlot<EventPublicationHandler> event_publication_;
  HandlerSlot<RegistryQueryHandler> registry_query_;
  HandlerSlot<RegistryWriteHandler> registry_write_;
  HandlerSlot<BundleFetchHandler> bundle_fetch_;
  HandlerSlot<BundleHasHandler> bundle_has_;
  HandlerSlot<InstallSnapshotHandler> install_snapshot_;
  HandlerSlot<MessageHandler> default_service_;
  HandlerSlot<FrameObserver> frame_observer_;
  HandlerSlot<RaftSenderGuard> raft_guard_;
  ShardedMap<std::string, std::shared_ptr<const MessageHandler>, StringKeyHash> message_handlers_;
};

}  // namespace kyr::core::mesh
