#include "host/admin/airlock_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "core/formats/json/parse.hpp"
#include "core/log/log.hpp"
#include "host/text.hpp"

namespace kyr::host {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

struct AirlockGate::State {
  State(std::size_t sessions, std::size_t handshakes) : max_sessions(sessions), max_handshakes(handshakes) {}
  const std::size_t max_sessions;
  const std::size_t max_handshakes;
  std::mutex mutex;
  std::size_t sessions = 0;
  // Connections in their handshake, oldest first: (slot id, socket).
  std::deque<std::pair<std::uint64_t, int>> handshaking;
  std::uint64_t next_id = 0;

  // Under the lock.
  [[nodiscard]] bool handshaking_has(std::uint64_t id) const {
    for (const auto& [held, fd] : handshaking) {
      if (held == id) return true;
    }
    return false;
  }

  // Under the lock.
  bool drop_handshake(std::uint64_t id) {
    for (auto it = handshaking.begin(); it != handshaking.end(); ++it) {
      if (it->first != id) continue;
      handshaking.erase(it);
      return true;
    }
    return false;
  }
};

AirlockGate::Slot::~Slot() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (session_) {
    --state_->sessions;
  } else {
    (void)state_->drop_handshake(id_);
  }
}

core::ResultOf<void, std::string> AirlockGate::Slot::authenticated() {
  if (!state_ || session_) return {};
  std::lock_guard lock(state_->mutex);
  if (!state_->drop_handshake(id_)) return core::fail(std::string(kClosedForNewerConnection));
  if (state_->sessions >= state_->max_sessions) {
    state_.reset();
    return core::fail(std::string(kTooManyConnections));
  }
  ++state_->sessions;
  session_ = true;
  return {};
}

bool AirlockGate::Slot::evicted() const {
  if (!state_ || session_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->handshaking_has(id_);
}

AirlockGate::AirlockGate(const AirlockLimits& limits, core::RateLimiter::Clock clock)
    : state_(std::make_shared<State>(limits.max_connections, limits.max_unauthenticated)),
      handshakes_(limits.handshakes_per_second, std::move(clock)) {}

core::ResultOf<AirlockGate::Slot, std::string> AirlockGate::admit(int socket_fd) {
  if (state_->max_handshakes == 0) return core::fail(std::string(kTooManyConnections));
  if (!handshakes_.try_acquire()) return core::fail(std::string(kTooManyNewConnections));
  bool evicted = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->handshaking.size() >= state_->max_handshakes) {
      // Its task still owns the descriptor, and closes it only after giving up its place,
      // which takes this lock: the descriptor is still that connection's. Reading only:
      // its task wakes from the wait and can still write the client the reason.
      ::shutdown(state_->handshaking.front().second, SHUT_RD);
      state_->handshaking.pop_front();
      evicted = true;
    }
    id = state_->next_id++;
    state_->handshaking.emplace_back(id, socket_fd);
  }
  if (evicted) {
    KYR_LOG_WARN(kAirlockServerTarget, "Too many admin connections awaiting authentication, closing the oldest");
  }
  return Slot(state_, id);
}

std::size_t AirlockGate::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshaking.size();
}

std::size_t AirlockGate::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}

bool admin_peer_uid_allowed(std::uint32_t peer_uid, std::uint32_t host_uid) {
  return peer_uid == host_uid || peer_uid == 0;
}

std::optional<std::uint32_t> admin_peer_uid(stream_protocol::socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(credentials.uid);
}

namespace {

const AirlockOptions& default_options() {
  static const AirlockOptions options;
  return options;
}

void audit_session(core::rbac::AuditLogger* logger, const AdminSession& session, std::string_view operation,
                   std::string_view result, std::string details) {
  if (!logger) return;
  auto written = write_session_event(*logger, session, session.role, operation, result, std::move(details));
  if (!written) {
    KYR_LOG_WARN(kAirlockServerTarget,
                 fmt::format("Failed to log {} audit event: {}", operation, written.error().to_string()));
  }
}

// For debug lines: never a credential, never a throw on bytes that are not UTF-8.
std::string log_text(const nlohmann::json& value) {
  return redacted_for_log(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json rate_limited_reply() {
  return {{"error", "Rate limit exceeded: too many admin requests"}, {"success", false}};
}

}  // namespace

asio::awaitable<core::ResultOf<void, std::string>> handle_airlock_connection(stream_protocol::socket& socket,
                                                                            AirlockConnection& connection) {
  const AirlockOptions& options = connection.options ? *connection.options : default_options();
  const auto clock = options.clock ? options.clock : core::steady_clock();
  core::rbac::AuditLogger* logger = connection.audit_logger.get();

  KYR_LOG_DEBUG(kAirlockServerTarget, "New connection accepted");
  AdminLineReader reader(socket);
  // The place is claimed before the grant, so a client past the bound is refused, not
  // granted and then dropped.
  const SessionClaim claim = [&connection]() -> AuthResultOf<void> {
    if (!connection.slot) return {};
    return connection.slot->authenticated();
  };
  auto authenticated = co_await authenticate_client(reader, socket, connection.trust_store, options.handshake,
                                                    &connection.stop, claim);
  if (!authenticated) {
    std::string failure = std::move(authenticated.error());
    // Evicted, the handshake only saw its read end; the client is told the real reason.
    if (failure != kClosedForNewerConnection && connection.slot && connection.slot->evicted()) {
      failure = std::string(kClosedForNewerConnection);
      (void)co_await write_admin_line(socket, auth_result_text(std::nullopt, failure));
    }
    KYR_LOG_ERROR(kAirlockServerTarget, fmt::format("Authentication failed: {}", failure));
    co_return core::fail(std::move(failure));
  }
  const AdminSession session = std::move(*authenticated);
  KYR_LOG_DEBUG(kAirlockServerTarget, fmt::format("Authentication successful for client: public_key={}, role={}",
                                                  session.public_key, core::role_name(session.role)));
  const auto timeout_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(connection.session_timeout.count(), 0));
  audit_session(logger, session, "session_start", "success",
                fmt::format("Session started with {}s timeout", timeout_secs));

  KYR_LOG_DEBUG(kAirlockServerTarget, "Entering RPC request handling loop");
  core::RateLimiter requests(options.limits.requests_per_second, options.rate_clock);
  auto last_activity = clock->now();
  const bool has_timeout = timeout_secs != 0;
  for (;;) {
    KYR_LOG_DEBUG(kAirlockServerTarget, "Waiting for RPC request...");
    std::optional<core::Clock::TimePoint> deadline;
    if (has_timeout) deadline = core::Clock::add_seconds(last_activity, timeout_secs);
    auto waited = co_await read_line_within(reader, options.limits.max_request_bytes, deadline, *clock,
                                            &connection.stop);
    if (const auto* end = std::get_if<LineWaitEnd>(&waited)) {
      if (*end == LineWaitEnd::TimedOut) {
        KYR_LOG_INFO(kAirlockServerTarget, fmt::format("Session timeout expired for {}", session.public_key));
        audit_session(logger, session, "session_timeout", "success",
                      fmt::format("Session timed out after {}s of inactivity", timeout_secs));
      } else {
        KYR_LOG_INFO(kAirlockServerTarget, fmt::format("Server shutting down, ending session of {}", session.public_key));
        audit_session(logger, session, "session_end", "success", "Server shutting down");
      }
      co_return core::ResultOf<void, std::string>{};
    }
    const LineRead& read = std::get<LineRead>(waited);
    switch (read.status) {
      case LineStatus::Failed: {
        const std::string why = read.error.message();
        KYR_LOG_ERROR(kAirlockServerTarget, fmt::format("Failed to read from stream: {}", why));
        audit_session(logger, session, "session_end", "failed", fmt::format("Connection error: {}", why));
        co_return core::fail(fmt::format("Read error: {}", why));
      }
      case LineStatus::Closed:
        KYR_LOG_DEBUG(kAirlockServerTarget, "Client disconnected normally");
        audit_session(logger, session, "session_end", "success", "Client disconnected normally");
        co_return core::ResultOf<void, std::string>{};
      case LineStatus::Unterminated:
        KYR_LOG_WARN(kAirlockServerTarget, fmt::format("RPC request exceeded {} byte limit, disconnecting client",
                                                       options.limits.max_request_bytes));
        co_return core::ResultOf<void, std::string>{};
      case LineStatus::Line: break;
    }
    KYR_LOG_DEBUG(kAirlockServerTarget, fmt::format("Read {} bytes from client", read.line.size()));
    last_activity = clock->now();

    const std::string_view text = trim(read.line);
    if (text.empty()) {
      KYR_LOG_DEBUG(kAirlockServerTarget, "Empty line, continuing");
      continue;
    }

    nlohmann::json reply;
    if (!requests.try_acquire()) {
      KYR_LOG_WARN(kAirlockServerTarget,
                   fmt::format("Admin request rate limit exceeded for session: public_key={}", session.public_key));
      reply = rate_limited_reply();
    } else if (auto parsed = core::json::parse(text); !parsed) {
      const std::string why = parsed.error().to_string();
      KYR_LOG_ERROR(kAirlockServerTarget, fmt::format("Failed to parse RPC request: {}", why));
      reply = {{"error", fmt::format("Invalid JSON: {}", why)}, {"success", false}};
    } else {
      const nlohmann::json request(*parsed);
      KYR_LOG_DEBUG(kAirlockServerTarget, fmt::format("Received RPC request: {}", log_text(request)));
      KYR_LOG_DEBUG(kAirlockServerTarget, "Parsed RPC request successfully, calling handler");
      reply = co_await handle_admin_request(request, session, connection.admin_context, options.lookup);
      KYR_LOG_DEBUG(kAirlockServerTarget, fmt::format("Handler returned response: {}", log_text(reply)));
    }

    std::string out;
    try {
      out = reply.dump();
    } catch (const std::exception& e) {
      co_return core::fail(fmt::format("Failed to serialize response: {}", e.what()));
    }
    KYR_LOG_DEBUG(kAirlockServerTarget, fmt::format("Sending response: {}", log_text(reply)));
    if (auto ec = co_await write_admin_line(socket, std::move(out))) co_return core::fail(ec.message());
    KYR_LOG_DEBUG(kAirlockServerTarget, "Response sent and flushed");
  }
}

void refuse_admin_connection(stream_protocol::socket& socket, std::string_view reason) {
  // A fresh socket's buffer takes one short line; should it not, the close alone remains.
  const std::string line = auth_result_text(std::nullopt, reason) + "\n";
  (void)::send(socket.native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serve_airlock_connection(stream_protocol::socket socket, AirlockConnection connection) {
  KYR_LOG_DEBUG(kAirlockServerTarget, "Connection handler task spawned");
  try {
    auto outcome = co_await handle_airlock_connection(socket, connection);
    if (!outcome) KYR_LOG_ERROR(kAirlockServerTarget, fmt::format("Connection handler error: {}", outcome.error()));
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kAirlockServerTarget, fmt::format("Connection handler error: {}", e.what()));
  } catch (...) {
    KYR_LOG_ERROR(kAirlockServerTarget, "Connection handler error: unknown exception");
  }
  // The place goes first: while held, the gate may still shut down this descriptor.
  connection.slot.reset();
  boost::system::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
  socket.close(ignored);
  KYR_LOG_DEBUG(kAirlockServerTarget, "Connection handler task completed");
}

}  // namespace kyr::host
