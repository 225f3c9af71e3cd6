#pragma once
// The admin server's accept loop and the work done for each connection it accepts.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <variant>

#include "core/async/broadcast_channel.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/admin_listener.hpp"

namespace kyr::host {

inline constexpr std::string_view kAirlockServerTarget = "kyr_host::airlock::server";

using AirlockStopReceiver = core::BroadcastReceiver<std::monostate>;

// What one connection is served with.
struct AirlockConnection {
  std::chrono::seconds session_timeout{0};
  // Ends the connection when the server stops.
  AirlockStopReceiver stop;
  std::shared_ptr<AdminContext> admin_context;
  std::shared_ptr<core::rbac::TrustStore> trust_store;
  std::shared_ptr<core::rbac::AuditLogger> audit_logger;
};

// Serves one accepted connection, as a task of its own. Until the admin protocol is
// served here, the connection is closed at once.
boost::asio::awaitable<void> serve_airlock_connection(boost::asio::local::stream_protocol::socket socket,
                                                      AirlockConnection connection);

// Accepts connections on `listener` and starts serve_airlock_connection for each, until
// `stop` delivers a message or its channel closes. Accept errors are logged and retried
// after a short pause; the loop also ends when the listener is closed.
boost::asio::awaitable<void> run_airlock_accept_loop(std::chrono::seconds session_timeout, AirlockStopReceiver stop,
                                                     std::shared_ptr<AdminListener> listener,
                                                     std::shared_ptr<AdminContext> admin_context,
                                                     std::shared_ptr<core::rbac::TrustStore> trust_store,
                                                     std::shared_ptr<core::rbac::AuditLogger> audit_logger);

}  // namespace kyr::host
