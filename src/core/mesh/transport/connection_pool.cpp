/*
 * Finds, opens, shares and evicts peer connections, keyed by node id. A lookup first tries its map
 * without the node's lock, then takes that lock, looks again, and only then connects through
 * open_prepared, so a caller that waited can find what an earlier one opened. Application connects
 * also hold a reservation while they run, and the limit is checked against reservations plus map
 * entries. Spares and Raft connections use the same opening path without a reservation.
 */
#include "core/mesh/transport/connection_pool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/mesh/transport/incoming_peer_connection.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh::transport::connection";

std::string addr_text(const Endpoint& addr) { return fmt::format("{}:{}", addr.address().to_string(), addr.port()); }

bool usable(const PeerConnection& c) { return !is_incoming_stub(c) && c.state() == ConnectionState::Connected; }

// Gives the reservation back on every way out, abandonment included.
class Reservation {
 public:
  // Takes over a count the caller has already added; constructing it adds nothing. A copy would
  // subtract the same count twice, hence the deleted copy operations.
  explicit Reservation(std::atomic<std::uint64_t>& counter) : counter_(&counter) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { counter_->fetch_sub(1); }

 private:
  std::atomic<std::uint64_t>* counter_;
};

// The mutex is created inside modify, under the map's lock, so two first callers for a node get
// the same one. Shared ownership keeps it alive for a coroutine still using it after close_all has
// drained the map.
std::shared_ptr<AsyncMutex<>> lock_for(ConnectionPool::Map<std::shared_ptr<AsyncMutex<>>>& locks,
                                       const std::string& node_id) {
  return locks.modify(node_id, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(node_id, nullptr);
    if (inserted) it->second = std::make_shared<AsyncMutex<>>();
    return it->second;
  });
}

}  // namespace

ConnectionPool::ConnectionPool(TlsContext tls_config, std::uint64_t max_connections,
                               std::chrono::milliseconds connect_timeout, std::shared_ptr<Clock> clock)
    : tls_config_(std::move(tls_config)),
      max_connections_(max_connections),
      connect_timeout_(connect_timeout),
      clock_(std::move(clock)) {}

std::size_t ConnectionPool::outgoing_count() const {
  std::size_t n = 0;
  connections.for_each([&](const std::string&, const PeerConnectionPtr& c) {
    if (!is_incoming_stub(*c)) ++n;
  });
  return n;
}

// Stubs are not filtered out here, unlike in usable(): a stub that reports Connected makes its
// node count as connected. Spares are not consulted.
bool ConnectionPool::is_connected(const std::string& node_id) const {
  auto connected = [](const std::optional<PeerConnectionPtr>& c) {
    return c && *c && (*c)->state() == ConnectionState::Connected;
  };
  return connected(connections.get(node_id)) || connected(raft_connections.get(node_id));
}

// The TLS context alone picks the transport; a failed TLS connect is returned as an error, with no
// fallback to plaintext.
asio::awaitable<TransportResult<PeerConnectionPtr>> ConnectionPool::open(const std::string& node_id,
                                                                        const Endpoint& addr) {
  if (tls_config_) {
    KYR_LOG_DEBUG(kTarget, "Creating new TLS connection", {{"node_id", node_id}, {"addr", addr_text(addr)}});
    co_return co_await connect_tls(node_id, addr, connect_timeout_, tls_config_);
  }
  KYR_LOG_DEBUG(kTarget, "Creating new plaintext connection", {{"node_id", node_id}, {"addr", addr_text(addr)}});
  co_return co_await connect_plaintext(node_id, connect_timeout_, addr);
}

asio::awaitable<TransportResult<PeerConnectionPtr>> ConnectionPool::open_prepared(const std::string& node_id,
                                                                                 const Endpoint& addr,
                                                                                 const Prepare& prepare) {
  auto opened = co_await open(node_id, addr);
  if (!opened) co_return std::unexpected(opened.error());
  auto connection = std::move(*opened);
  if (prepare) {
    auto prepared = co_await prepare(connection);
    if (!prepared) {
      co_await connection->close();
      co_return std::unexpected(prepared.error());
    }
  }
  // Marked before anyone else can see it, so lookups that do no marking themselves, such as the
  // second check in get_or_connect or take_idle in get_spare, still return a marked connection.
  connection->mark_reused();
  co_return connection;
}

// Closes nodes unused for more than 300 seconds first, then the least recently used ones if that
// was not enough. The caller must already hold its reservation: the sums below subtract 1 for it,
// and without it an empty pool would wrap the unsigned value.
asio::awaitable<bool> ConnectionPool::make_room() {
  const auto now = clock_->now();
  // The walk only gathers names. Removal and closing come after it, since a close suspends and
  // cannot do so inside the callback.
  std::vector<std::string> idle;
  last_used.for_each([&](const std::string& node, const Clock::TimePoint& at) {
    if (now > at && now - at > kIdleTimeout) idle.push_back(node);
  });
  std::uint64_t evicted_idle = 0;
  for (const auto& node : idle) {
    auto removed = connections.remove(node);
    if (!removed) continue;
    last_used.remove(node);
    co_await (*removed)->close();
    ++evicted_idle;
    KYR_LOG_DEBUG(kTarget, "Mission I134: Evicted idle connection", {{"node_id", node}});
  }
  KYR_LOG_INFO(kTarget, "Mission I134: Evicted idle connections to make room", {{"evicted_idle", evicted_idle}});

  auto total = outgoing_count() + pending_reservations.load() - 1;
  if (total < max_connections_) co_return true;

  // Here total is at least max_connections_, so the subtraction cannot wrap. With a limit of 10,
  // 10 outgoing connections and 3 reservations including this one, total is 12 and needed is 3;
  // evicting three leaves 7 + 3 - 1 = 9, below the limit.
  const auto needed = total - max_connections_ + 1;
  std::vector<std::pair<std::string, Clock::TimePoint>> snapshot;
  last_used.for_each([&](const std::string& node, const Clock::TimePoint& at) { snapshot.emplace_back(node, at); });
  std::stable_sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::uint64_t force_evicted = 0;
  for (std::size_t i = 0; i < snapshot.size() && i < needed; ++i) {
    auto removed = connections.remove(snapshot[i].first);
    if (!removed) continue;
    last_used.remove(snapshot[i].first);
    co_await (*removed)->close();
    ++force_evicted;
    KYR_LOG_INFO(kTarget, "Mission I134: Force-evicted LRU connection (at capacity)", {{"node_id", snapshot[i].first}});
  }
  KYR_LOG_WARN(kTarget, "Mission I134: Force-evicted LRU connections",
               {{"force_evicted", force_evicted}, {"needed", static_cast<std::uint64_t>(needed)}});
  // Counted again because other coroutines may have connected or finished while the closes were
  // suspended. With a limit of 0 this is never true, so every application connect is refused.
  co_return outgoing_count() + pending_reservations.load() - 1 < max_connections_;
}

asio::awaitable<TransportResult<PeerConnectionPtr>> ConnectionPool::get_or_connect(std::string node_id, Endpoint addr,
                                                                                  Prepare prepare) {
  if (auto existing = connections.get(node_id)) {
    if (is_incoming_stub(**existing)) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Found incoming connection stub for {} - will replace with outgoing connection",
                                         node_id));
    } else if ((*existing)->state() == ConnectionState::Connected) {
      if (last_used.contains(node_id)) last_used.insert(node_id, clock_->now());
      (*existing)->mark_reused();
      co_return *existing;
    }
  }

  KYR_LOG_DEBUG(kTarget, "get_or_connect: Getting per-node lock", {{"node_id", node_id}});
  auto node_lock = lock_for(node_locks, node_id);
  KYR_LOG_DEBUG(kTarget, "get_or_connect: Attempting to acquire per-node lock", {{"node_id", node_id}});
  // Held until this coroutine ends, so across both connect and handshake. Others asking for the
  // node wait here and then find the new connection in the second check; if the attempt failed,
  // the next one makes its own.
  auto guard = co_await node_lock->lock();
  KYR_LOG_DEBUG(kTarget, "get_or_connect: Per-node lock acquired", {{"node_id", node_id}});

  KYR_LOG_DEBUG(kTarget, "get_or_connect: Double-checking for existing connection", {{"node_id", node_id}});
  if (auto existing = connections.get(node_id)) {
    const bool stub = is_incoming_stub(**existing);
    KYR_LOG_DEBUG(kTarget, "get_or_connect: Found existing connection",
                  {{"node_id", node_id},
                   {"is_incoming_stub", stub},
                   {"state", connection_state_name((*existing)->state())}});
    if (usable(**existing)) {
      if (last_used.contains(node_id)) last_used.insert(node_id, clock_->now());
      KYR_LOG_DEBUG(kTarget, "get_or_connect: Returning existing connection", {{"node_id", node_id}});
      co_return *existing;
    }
    KYR_LOG_DEBUG(kTarget, "get_or_connect: Will replace incoming stub with outgoing connection", {{"node_id", node_id}});
  } else {
    KYR_LOG_DEBUG(kTarget, "get_or_connect: No existing connection found", {{"node_id", node_id}});
  }

  // Reserve first, count second. With a limit of 10 and 9 connections, two connects to different
  // nodes see pending 0 and 1: the first gets 9 and goes ahead, the second gets 10 and must make
  // room. A connect finishing between the two reads is counted twice rather than missed.
  const auto pending = pending_reservations.fetch_add(1);
  Reservation reservation(pending_reservations);
  const auto current = outgoing_count();
  KYR_LOG_DEBUG(kTarget, "get_or_connect: Checking connection limit with reservations",
                {{"node_id", node_id},
                 {"max_connections", max_connections_},
                 {"current_connections", current},
                 {"pending_reservations", pending},
                 {"effective_count", pending + current}});
  if (pending + current >= max_connections_ && !co_await make_room()) {
    KYR_LOG_ERROR(kTarget, "Connection limit exceeded after eviction attempts",
                  {{"max_connections", max_connections_}, {"current_connections", outgoing_count()}});
    co_return std::unexpected(TransportError::connection_limit_exceeded());
  }

  auto opened = co_await open_prepared(node_id, addr, prepare);
  if (!opened) co_return std::unexpected(opened.error());
  auto connection = std::move(*opened);
  // The reservation ends only after this insert, so there is no moment at which neither the map
  // nor the counter covers the connection.
  connections.insert(node_id, connection);
  last_used.insert(node_id, clock_->now());
  // The pooled connection had gone (the peer may have restarted): idle spares opened
  // beside it are as stale and would fail their next request.
  std::vector<PeerConnectionPtr> stale;
  spares.modify(node_id, [&](auto& map) {
    auto it = map.find(node_id);
    if (it == map.end()) return;
    // A spare that a request still holds stays in the list, so that request can run to its own
    // end. The others are moved to stale before their slots are erased, which keeps them alive
    // until they are closed outside the callback.
    std::erase_if(it->second, [&](PeerConnectionPtr& c) {
      if (c.use_count() != 1 || !c->reply_turns()->idle()) return false;
      stale.push_back(std::move(c));
      return true;
    });
  });
  for (auto& c : stale) co_await c->close();
  KYR_LOG_INFO(kTarget, "Successfully established connection",
               {{"node_id", node_id},
                {"addr", addr_text(addr)},
                {"is_secure", connection->is_secure()},
                {"total_connections", connections.size()}});
  co_return connection;
}

// Same check, lock, check sequence as get_or_connect, but on its own maps and locks, so a Raft
// lookup never waits behind an application connect to the same node. It evicts nothing.
asio::awaitable<TransportResult<PeerConnectionPtr>> ConnectionPool::get_or_connect_raft(std::string node_id,
                                                                                       Endpoint addr, Prepare prepare) {
  auto fast = [&]() -> PeerConnectionPtr {
    auto existing = raft_connections.get(node_id);
    if (!existing || !usable(**existing)) return nullptr;
    if (raft_last_used.contains(node_id)) raft_last_used.insert(node_id, clock_->now());
    (*existing)->mark_reused();
    return *existing;
  };
  if (auto c = fast()) co_return c;
  auto node_lock = lock_for(raft_node_locks, node_id);
  auto guard = co_await node_lock->lock();
  if (auto c = fast()) co_return c;
  KYR_LOG_INFO("kyr_core::mesh::transport::capnp", "Mission I148: Creating dedicated Raft connection",
               {{"node_id", node_id}, {"addr", addr_text(addr)}});
  auto opened = co_await open_prepared(node_id, addr, prepare);
  if (!opened) co_return std::unexpected(opened.error());
  auto connection = std::move(*opened);
  raft_connections.insert(node_id, connection);
  raft_last_used.insert(node_id, clock_->now());
  KYR_LOG_INFO("kyr_core::mesh::transport::capnp", "Mission I148: Established dedicated Raft connection",
               {{"node_id", node_id},
                {"addr", addr_text(addr)},
                {"is_secure", connection->is_secure()},
                {"raft_connections", raft_connections.size()}});
  co_return connection;
}

// The outer optional is empty only when the node's spares are at the cap and all busy; a failed
// connect comes back as an error inside it. Opening a spare waits for a running application
// connect to the same node, as both use node_locks.
asio::awaitable<std::optional<TransportResult<PeerConnectionPtr>>> ConnectionPool::get_spare(std::string node_id,
                                                                                           Endpoint addr,
                                                                                           Prepare prepare) {
  // Taken under the map's lock, so that two requests do not both start on one.
  const auto take_idle = [&]() -> PeerConnectionPtr {
    // The returned copy raises the reference count to 2 before the map's lock is released, which
    // is what marks the spare as busy. Dropping that copy makes it available again.
    return spares.modify(node_id, [&](auto& map) -> PeerConnectionPtr {
      auto& list = map[node_id];
      std::erase_if(list, [](const PeerConnectionPtr& c) { return c->state() != ConnectionState::Connected; });
      for (auto& c : list) {
        // One held here alone, its line empty: nobody else is on it or about to be.
        if (c.use_count() == 1 && c->reply_turns()->idle()) return c;
      }
      return nullptr;
    });
  };
  if (auto idle = take_idle()) co_return TransportResult<PeerConnectionPtr>(std::move(idle));
  auto node_lock = lock_for(node_locks, node_id);
  auto guard = co_await node_lock->lock();
  if (auto idle = take_idle()) co_return TransportResult<PeerConnectionPtr>(std::move(idle));
  // Busy spares count too; disconnected ones were dropped by take_idle just above. With 7 busy an
  // eighth is opened, with 8 the answer is nullopt. The node's lock keeps a second caller from
  // passing this check before the push_back below.
  const auto count = spares.get(node_id).value_or(std::vector<PeerConnectionPtr>{}).size();
  if (count >= kMaxSpares) co_return std::nullopt;
  auto opened = co_await open_prepared(node_id, addr, prepare);
  if (!opened) co_return TransportResult<PeerConnectionPtr>(std::unexpected(opened.error()));
  spares.modify(node_id, [&](auto& map) { map[node_id].push_back(*opened); });
  KYR_LOG_DEBUG(kTarget, "Opened a spare connection", {{"node_id", node_id}, {"spares", count + 1}});
  co_return std::move(opened);
}

// Check and insert are one step under the map's lock. An existing entry wins whatever its state,
// and the stub is given no last_used time.
bool ConnectionPool::register_incoming(const std::string& node_id, PeerConnectionPtr stub) {
  return connections.modify(node_id, [&](auto& map) { return map.try_emplace(node_id, std::move(stub)).second; });
}

// The argument is only compared, never dereferenced. Matching by identity means that a late report
// about an old connection leaves its replacement in place. Nothing is closed here; the pool just
// drops its references.
void ConnectionPool::remove_if_same(const std::string& node_id, const PeerConnection* connection) {
  PeerConnectionPtr gone;
  connections.modify(node_id, [&](auto& map) {
    auto it = map.find(node_id);
    if (it != map.end() && it->second.get() == connection) {
      gone = std::move(it->second);
      map.erase(it);
    }
  });
  if (gone) last_used.remove(node_id);
  PeerConnectionPtr gone_raft;
  raft_connections.modify(node_id, [&](auto& map) {
    auto it = map.find(node_id);
    if (it != map.end() && it->second.get() == connection) {
      gone_raft = std::move(it->second);
      map.erase(it);
    }
  });
  if (gone_raft) raft_last_used.remove(node_id);
  spares.modify(node_id, [&](auto& map) {
    auto it = map.find(node_id);
    if (it == map.end()) return;
    std::erase_if(it->second, [&](const PeerConnectionPtr& c) { return c.get() == connection; });
    if (it->second.empty()) map.erase(it);
  });
}

asio::awaitable<void> ConnectionPool::close_all() {
  // All maps are emptied before the first close suspends, so a lookup made meanwhile cannot pick
  // up a connection that is waiting to be closed.
  auto app = connections.drain();
  auto raft = raft_connections.drain();
  auto spare = spares.drain();
  (void)last_used.drain();
  (void)node_locks.drain();
  (void)raft_last_used.drain();
  (void)raft_node_locks.drain();
  for (auto& [node, c] : app) co_await c->close();
  for (auto& [node, c] : raft) co_await c->close();
  for (auto& [node, list] : spare) {
    for (auto& c : list) co_await c->close();
  }
}

}  // namespace kyr::core::mesh
