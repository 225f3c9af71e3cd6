#include "host/admin/airlock_start.hpp"

#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/log/log.hpp"
#include "host/admin/admin_listener.hpp"
#include "host/admin/airlock_accept_loop.hpp"

namespace kyr::host {

namespace asio = boost::asio;

namespace {

std::string start_error_text(const AdminListenerError& e) {
  using Kind = AdminListenerError::Kind;
  switch (e.kind) {
    case Kind::InvalidPath: return fmt::format("Invalid socket path: {}", e.text);
    case Kind::RemoveStale: return fmt::format("Failed to remove stale socket: {}", e.text);
    case Kind::Bind: return fmt::format("Failed to create listener: {}", e.text);
    case Kind::SocketMissing: return "Socket file was not created on filesystem";
  }
  return e.text;
}

}  // namespace

asio::awaitable<HostResult<void>> start_airlock_server(SharedAirlockServer server,
                                                       std::shared_ptr<AdminContext> admin_context,
                                                       asio::any_io_executor executor) {
  auto record = co_await server->lock();
  auto listener = AdminListener::bind(executor, record->socket_path);
  if (!listener) co_return core::fail(HostError::operation_failed(start_error_text(listener.error())));
  KYR_LOG_INFO(kAirlockServerTarget, fmt::format("Divarur server listening on: {}", (*listener)->path()));
  record->listener = *listener;

  auto [sender, receiver] = core::broadcast_channel<std::monostate>(1);
  // Replacing an earlier sender drops it, which closes its channel.
  record->stop = std::move(sender);

  // Not a coroutine itself: the accept loop takes its arguments into its own frame.
  auto body = [timeout = record->session_timeout, stop = std::move(receiver), listener = *listener,
               context = std::move(admin_context), trust = record->trust_store,
               audit = record->audit_logger](core::CancellationToken) mutable {
    return run_airlock_accept_loop(timeout, std::move(stop), std::move(listener), std::move(context),
                                   std::move(trust), std::move(audit));
  };
  auto task = core::spawn_task(executor, "airlock_accept_loop", std::move(body));
  if (record->task) record->task->detach();
  record->task = std::move(task);
  co_return HostResult<void>{};
}

}  // namespace kyr::host
