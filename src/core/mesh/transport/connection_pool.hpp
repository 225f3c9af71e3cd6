#pragma once
// At most one outgoing application connection per peer, shared by every sender, under a
// global limit that idle and then least-recently-used connections make room for; plus
// the dedicated Raft connections, outside the limit. Stubs of accepted connections sit
// in the same map but count towards no limit and are never handed out.
//
// A new connection is prepared (handshaken) under its node's lock before it enters its
// map: a caller never gets a connection whose handshake is still running or failed.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/clock.hpp"
#include "core/async/sharded_map.hpp"
#include "core/mesh/transport/peer_connection.hpp"

namespace kyr::core::mesh {

class ConnectionPool {
 public:
  using Prepare = std::function<boost::asio::awaitable<TransportResult<void>>(PeerConnectionPtr)>;
  template <class V>
  using Map = ShardedMap<std::string, V, StringKeyHash>;

  static constexpr std::chrono::seconds kIdleTimeout{300};

  // `tls_config` empty means plain TCP.
  ConnectionPool(TlsContext tls_config, std::uint64_t max_connections, std::chrono::milliseconds connect_timeout,
                 std::shared_ptr<Clock> clock = steady_clock());

  // A usable pooled connection, or a new one opened, prepared with `prepare` and
  // inserted. Errors: ConnectionLimitExceeded, the connect errors, the prepare error
  // (the new connection is then closed and nothing inserted).
  boost::asio::awaitable<TransportResult<PeerConnectionPtr>> get_or_connect(std::string node_id, Endpoint addr,
                                                                            Prepare prepare);
  // The Raft channel's connection to the node, created and prepared likewise.
  boost::asio::awaitable<TransportResult<PeerConnectionPtr>> get_or_connect_raft(std::string node_id, Endpoint addr,
                                                                                 Prepare prepare);

  // A second application connection to the node, for a request that cannot share the
  // pooled one's line (the requests on it are due at other times, or one of them hangs):
  // an idle one of the node's spares, or a new one while it has fewer than kMaxSpares.
  // None when all are busy: the request then waits its turn on the pooled connection.
  static constexpr std::size_t kMaxSpares = 8;
  boost::asio::awaitable<std::optional<TransportResult<PeerConnectionPtr>>> get_spare(std::string node_id,
                                                                                     Endpoint addr, Prepare prepare);

  // Inserts the stub only when the node has no entry. True when inserted.
  bool register_incoming(const std::string& node_id, PeerConnectionPtr stub);
  // Removes the node's entry from either map if it is `connection` itself.
  void remove_if_same(const std::string& node_id, const PeerConnection* connection);

  // Entries of `connections` that are not stubs: what the limit counts.
  [[nodiscard]] std::size_t outgoing_count() const;
  [[nodiscard]] std::size_t connection_count() const { return connections.size(); }
  [[nodiscard]] std::uint64_t pending() const { return pending_reservations.load(); }
  [[nodiscard]] std::uint64_t max_connections() const { return max_connections_; }
  [[nodiscard]] bool has_tls() const { return tls_config_ != nullptr; }
  [[nodiscard]] bool is_connected(const std::string& node_id) const;

  // Empties all six maps and closes every connection, one after the other.
  boost::asio::awaitable<void> close_all();

  Map<PeerConnectionPtr> connections;
  Map<Clock::TimePoint> last_used;
  Map<std::shared_ptr<AsyncMutex<>>> node_locks;
  Map<std::vector<PeerConnectionPtr>> spares;
  Map<PeerConnectionPtr> raft_connections;
  Map<Clock::TimePoint> raft_last_used;
  Map<std::shared_ptr<AsyncMutex<>>> raft_node_locks;
  std::atomic<std::uint64_t> pending_reservations{0};

 private:
  boost::asio::awaitable<TransportResult<PeerConnectionPtr>> open(const std::string& node_id, const Endpoint& addr);
  // A new connection, handshaken by `prepare` (closed when that fails), marked reused.
  boost::asio::awaitable<TransportResult<PeerConnectionPtr>> open_prepared(const std::string& node_id,
                                                                          const Endpoint& addr, const Prepare& prepare);
  // Evicts to make room; true when this attempt may connect.
  boost::asio::awaitable<bool> make_room();

  TlsContext tls_config_;
  std::uint64_t max_connections_;
  std::chrono::milliseconds connect_timeout_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kyr::core::mesh
