#pragma once
// One admin connection: the handshake, then one JSON request per line, each answered
// with one JSON line, until the client leaves, the session idles out, a line is too
// long, a read fails or the server stops. Also the bounds every connection of a server
// shares: how many may be open, how fast new ones may start, how fast a session may ask.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async/broadcast_channel.hpp"
#include "core/async/clock.hpp"
#include "core/async/rate_limiter.hpp"
#include "core/common/result.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "host/admin/admin_auth.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/admin_dispatch.hpp"
#include "host/admin/admin_line_reader.hpp"

namespace kyr::host {

inline constexpr std::string_view kAirlockServerTarget = "kyr_host::airlock::server";

using AirlockStopReceiver = core::BroadcastReceiver<std::monostate>;

// Why the gate turns a connection away; each is sent to the client before the close.
inline constexpr std::string_view kTooManyNewConnections = "Too many new admin connections per second";
inline constexpr std::string_view kTooManyConnections = "Too many admin connections";
inline constexpr std::string_view kClosedForNewerConnection = "Closed to make room for a newer connection";

struct AirlockLimits {
  // Sessions through the handshake open at once; past it a client that proves its key is refused.
  std::size_t max_connections = 64;
  // Connections still in their handshake. Kept apart from the sessions, and the oldest
  // is closed to make room for a new one, so that clients which never authenticate
  // cannot keep an operator out.
  std::size_t max_unauthenticated = 16;
  // New connections admitted per second (each starts a handshake); the rest are refused.
  std::uint64_t handshakes_per_second = 20;
  // Requests of one session per second; the rest are refused with a reply.
  std::uint64_t requests_per_second = 100;
  std::size_t max_request_bytes = kMaxRequestLineBytes;
};

// What every connection of one server shares; tests put their own clocks and methods here.
struct AirlockOptions {
  AirlockLimits limits;
  HandshakeOptions handshake;
  // The idle timer's clock; the process's steady clock when null.
  std::shared_ptr<core::Clock> clock;
  // The token buckets' clock; the wall clock when empty.
  core::RateLimiter::Clock rate_clock;
  AdminMethodLookup lookup = find_admin_method;
};

// The admission of connections: at most `handshakes_per_second` new ones a second, at
// most `max_unauthenticated` in their handshake (a new one closes the oldest) and at most
// `max_connections` sessions. Shared by the accept loop and the connections it starts;
// thread-safe.
class AirlockGate {
  struct State;

 public:
  // Holds one connection's place until destroyed. Destroy it before closing the socket:
  // the gate may shut down the socket of a connection in its handshake while it holds a
  // place.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : state_(std::move(other.state_)), id_(other.id_), session_(other.session_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // Moves the connection from the handshakes to the sessions, or why not: "Too many
    // admin connections", or "Closed to make room for a newer connection" when the gate
    // has already shut it down.
    [[nodiscard]] core::ResultOf<void, std::string> authenticated();

    // The gate closed this connection's handshake to make room for a newer one.
    [[nodiscard]] bool evicted() const;

   private:
    friend class AirlockGate;
    Slot(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_;
    bool session_ = false;
  };

  explicit AirlockGate(const AirlockLimits& limits, core::RateLimiter::Clock clock = {});

  // A place in the handshakes for the connection on `socket_fd`, or why not: "Too many
  // new admin connections per second" (or "Too many admin connections" when no
  // handshake may run at all). When the handshakes are full, the oldest one's socket is
  // shut down for reading, which ends its wait for the client; it can still tell the
  // client why.
  [[nodiscard]] core::ResultOf<Slot, std::string> admit(int socket_fd);

  [[nodiscard]] std::size_t handshakes() const;
  [[nodiscard]] std::size_t sessions() const;

 private:
  std::shared_ptr<State> state_;
  core::RateLimiter handshakes_;
};

// Whether a peer of this user may talk to the admin socket: the host's own user or root.
[[nodiscard]] bool admin_peer_uid_allowed(std::uint32_t peer_uid, std::uint32_t host_uid);

// The peer's user id (SO_PEERCRED); none when the system does not say.
[[nodiscard]] std::optional<std::uint32_t> admin_peer_uid(boost::asio::local::stream_protocol::socket& socket);

// What one connection is served with.
struct AirlockConnection {
  std::chrono::seconds session_timeout{0};
  // Ends the connection when the server stops (after the request in hand).
  AirlockStopReceiver stop;
  std::shared_ptr<AdminContext> admin_context;
  std::shared_ptr<core::rbac::TrustStore> trust_store;
  std::shared_ptr<core::rbac::AuditLogger> audit_logger;
  // Defaults when null.
  std::shared_ptr<const AirlockOptions> options;
  // The connection's place in the gate, given back when the connection ends.
  std::optional<AirlockGate::Slot> slot;
};

// Serves one connection to its end; the error text, if it ended on one ("Read error: {}",
// "Failed to serialize response: {}", a write error or the handshake's failure).
[[nodiscard]] boost::asio::awaitable<core::ResultOf<void, std::string>> handle_airlock_connection(
    boost::asio::local::stream_protocol::socket& socket, AirlockConnection& connection);

// Tells a connection that is not served why (one line, if the socket takes it at once)
// and closes it. Never waits.
void refuse_admin_connection(boost::asio::local::stream_protocol::socket& socket, std::string_view reason);

// Serves one accepted connection, as a task of its own, logging how it ended; closes the
// socket. Never throws.
boost::asio::awaitable<void> serve_airlock_connection(boost::asio::local::stream_protocol::socket socket,
                                                      AirlockConnection connection);

}  // namespace kyr::host
