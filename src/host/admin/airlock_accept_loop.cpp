#include "host/admin/airlock_accept_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/async/race.hpp"
#include "core/async/runtime.hpp"
#include "core/log/log.hpp"

namespace kyr::host {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

// Pause after a failed accept (for example when out of descriptors), so the loop does
// not spin while the cause lasts.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

void close_peer(stream_protocol::socket& peer) {
  boost::system::error_code ignored;
  peer.shutdown(stream_protocol::socket::shutdown_both, ignored);
  peer.close(ignored);
}

}  // namespace

asio::awaitable<void> run_airlock_accept_loop(std::chrono::seconds session_timeout, AirlockStopReceiver stop,
                                              std::shared_ptr<AdminListener> listener,
                                              std::shared_ptr<AdminContext> admin_context,
                                              std::shared_ptr<core::rbac::TrustStore> trust_store,
                                              std::shared_ptr<core::rbac::AuditLogger> audit_logger,
                                              std::shared_ptr<const AirlockOptions> options) {
  const auto executor = co_await asio::this_coro::executor;
  if (!options) options = std::make_shared<const AirlockOptions>();
  AirlockGate gate(options->limits, options->rate_clock);
  const auto host_uid = static_cast<std::uint32_t>(::geteuid());
  for (;;) {
    stream_protocol::socket peer(executor);
    auto accepted = listener->acceptor().async_accept(peer, asio::as_tuple(asio::use_awaitable));
    // A stop message, a lagged receiver and a closed channel all end the loop.
    auto stopped = stop.recv();
    auto first = co_await core::race(std::move(accepted), std::move(stopped));
    if (first.index() == 1) {
      KYR_LOG_INFO(kAirlockServerTarget, "Divarur server shutdown signal received");
      break;
    }
    auto [ec] = std::get<0>(first);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) {
      KYR_LOG_ERROR(kAirlockServerTarget, fmt::format("Failed to accept connection: {}", ec.message()));
      asio::steady_timer pause(executor, kAcceptRetryPause);
      auto paused = pause.async_wait(asio::as_tuple(asio::use_awaitable));
      auto halted = stop.recv();
      auto waited = co_await core::race(std::move(paused), std::move(halted));
      if (waited.index() == 1) {
        KYR_LOG_INFO(kAirlockServerTarget, "Divarur server shutdown signal received");
        break;
      }
      continue;
    }
    // Not inherited by the module processes the host starts.
    ::fcntl(peer.native_handle(), F_SETFD, FD_CLOEXEC);
    KYR_LOG_DEBUG(kAirlockServerTarget, "Accepted new connection");
    const auto peer_uid = admin_peer_uid(peer);
    if (!peer_uid || !admin_peer_uid_allowed(*peer_uid, host_uid)) {
      KYR_LOG_WARN(kAirlockServerTarget,
                   fmt::format("Refused admin connection of another user: uid={}",
                               peer_uid ? std::to_string(*peer_uid) : std::string("unknown")));
      close_peer(peer);
      continue;
    }
    auto slot = gate.admit(peer.native_handle());
    if (!slot) {
      KYR_LOG_WARN(kAirlockServerTarget, fmt::format("{}, closing new connection", slot.error()));
      refuse_admin_connection(peer, slot.error());
      continue;
    }
    AirlockConnection connection{
        .session_timeout = session_timeout,
        .stop = stop.resubscribe(),
        .admin_context = admin_context,
        .trust_store = trust_store,
        .audit_logger = audit_logger,
        .options = options,
        .slot = std::move(*slot),
    };
    // On a strand of its own: each line it waits for is raced with the stop signal, and a
    // race needs one; otherwise every request would hop onto a new strand.
    core::spawn_detached(core::strand_for(executor), "airlock_connection",
                         serve_airlock_connection(std::move(peer), std::move(connection)));
  }
  KYR_LOG_INFO(kAirlockServerTarget, "Divarur server accept loop terminated");
}

}  // namespace kyr::host
