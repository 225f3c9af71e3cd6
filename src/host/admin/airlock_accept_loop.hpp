#pragma once
// The admin server's accept loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/admin_listener.hpp"
#include "host/admin/airlock_connection.hpp"

namespace kyr::host {

// Accepts connections on `listener` and starts serve_airlock_connection for each, until
// `stop` delivers a message or its channel closes. A peer of another user (not the
// host's, not root) is closed at once, a connection past the gate's bounds too once told
// why. Accept
// errors are logged and retried after a short pause; the loop also ends when the
// listener is closed. `options` null: the defaults.
boost::asio::awaitable<void> run_airlock_accept_loop(std::chrono::seconds session_timeout, AirlockStopReceiver stop,
                                                     std::shared_ptr<AdminListener> listener,
                                                     std::shared_ptr<AdminContext> admin_context,
                                                     std::shared_ptr<core::rbac::TrustStore> trust_store,
                                                     std::shared_ptr<core::rbac::AuditLogger> audit_logger,
                                                     std::shared_ptr<const AirlockOptions> options = nullptr);

}  // namespace kyr::host
