#pragma once
// The admin server's record (the "Divarur server" of the log lines): where it listens,
// how long a session lasts, whom it trusts and, once started, its listener, stop signal
// and accept-loop task. Start-up builds it; start_airlock_server binds kyr.sock and starts
// the accept loop; stop_airlock_server and the host's release take it down.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "core/async/async_mutex.hpp"
#include "core/async/broadcast_channel.hpp"
#include "core/async/task.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

struct AdminContext;
class AdminListener;

struct AirlockServer {
  std::filesystem::path socket_path;
  std::chrono::seconds session_timeout{0};
  // RBAC is enforced exactly when the trust store is set.
  std::shared_ptr<core::rbac::TrustStore> trust_store;
  std::shared_ptr<core::rbac::AuditLogger> audit_logger;
  std::shared_ptr<AdminListener> listener;
  std::optional<core::BroadcastSender<std::monostate>> stop;
  std::optional<core::TaskHandle> task;
};

using SharedAirlockServer = std::shared_ptr<core::AsyncMutex<AirlockServer>>;

}  // namespace kyr::host
