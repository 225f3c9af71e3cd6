#pragma once
// One admin connection: the handshake, then one JSON request per line, each answered
// with one JSON line, until the client leaves, the session idles out, a line is too
// long, a read fails or the server stops. Also the bounds every connection of a server
// shares: how many may be open, how fast new ones may start, how fast a session may ask.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <atomic>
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

struct AirlockLimits {
  std::size_t max_connections = 64;
  // New connections admitted per second (each starts a handshake); the rest are closed.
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

// The admission of new connections: at most `max_connections` open at once and at most
// `handshakes_per_second` new ones a second. Shared by the accept loop and the
// connections it starts; thread-safe.
class AirlockGate {
 public:
  // Holds one open connection's place until destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (open_) open_->fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class AirlockGate;
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
    std::shared_ptr<std::atomic<std::size_t>> open_;
  };

  explicit AirlockGate(const AirlockLimits& limits, core::RateLimiter::Clock clock = {});

  // A place for one more connection, or why not: "Too many admin connections" or
  // "Too many new admin connections per second".
  [[nodiscard]] core::ResultOf<Slot, std::string> admit();

  [[nodiscard]] std::size_t open_connections() const { return open_->load(std::memory_order_acquire); }

 private:
  std::size_t max_connections_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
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

// Serves one accepted connection, as a task of its own, logging how it ended; closes the
// socket. Never throws.
boost::asio::awaitable<void> serve_airlock_connection(boost::asio::local::stream_protocol::socket socket,
                                                      AirlockConnection connection);

}  // namespace kyr::host
