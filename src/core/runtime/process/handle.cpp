/*
 * Carries out the operations on one module process by turning each into an envelope written under
 * the stream lock. init, handle, on_ready and health_check share one path: exchange hands
 * start_request a callback that feeds a oneshot channel, then waits on that channel with the lock
 * released. A failed exchange and a reply whose success flag is false stay distinct up to the
 * operation, which turns the second into an error of its own or, for health_check, into false.
 * shutdown stands apart: it writes a notice without waiting for a reply, then takes the child out
 * and stops it.
 */
#include "core/runtime/process/handle.hpp"

#include <fmt/format.h>

#include "core/async/oneshot_channel.hpp"
#include "core/log/log.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

// The initialiser list has already moved the process into child, so the connection is given child
// and not the emptied parameter. Without a stream the slot stays empty, and requests fail with
// kNoStream until a connection is put there.
ProcessModuleHandle::ProcessModuleHandle(ModuleId id, std::optional<IpcStream> stream,
                                         std::optional<ChildProcess> started,
                                         std::shared_ptr<const dispatch::ProcessServiceContext> context)
    : module_id(std::move(id)),
      ipc_stream(std::make_shared<IpcStreamLock>()),
      child(std::move(started)),
      supervisor(std::make_shared<ModuleSupervisor>(std::make_shared<runtime::ModuleLifecycle>())),
      service_context(std::move(context)),
      init_context(std::make_shared<AsyncMutex<std::optional<Bytes>>>()) {
  // Nobody else holds the lock yet.
  if (stream) (*ipc_stream->try_lock())->emplace(open_connection(std::move(*stream), child));
  KYR_LOG_INFO(kHandleLogTarget, "ProcessModuleHandle created with bidirectional IPC support",
               {{"module_id", module_id.to_string()}, {"pid", child ? child->pid() : 0}, {"capnp_dispatch", true}});
}

std::shared_ptr<IpcConnection> ProcessModuleHandle::open_connection(IpcStream stream,
                                                                   std::optional<ChildProcess> peer) const {
  // The connection gets stream_lost_ as it is at this moment, which is why reset_for_new_process
  // has to run first: otherwise a new stream would be tied to the signal of the one it replaces.
  IpcConnection::Settings settings{module_id.to_string(), service_context, stream_lost_, ipc_stream,
                                   deadline_wheel_, timeouts.handle};
  settings.module = fmt::format("{}@{}", module_id.name, module_id.version);
  settings.child = std::move(peer);
  return IpcConnection::open(std::move(stream), std::move(settings));
}

// A connection opened by the constructor was set up with no wheel and the default handle limit, so
// it is brought up to date here; later ones read both from the members in open_connection. If the
// lock is taken, the connection already open is left as it is.
void ProcessModuleHandle::use_deadline_wheel(std::shared_ptr<DeadlineWheel> wheel) {
  deadline_wheel_ = std::move(wheel);
  auto slot = ipc_stream->try_lock();
  if (slot && (*slot)->connection()) (**slot)->configure(deadline_wheel_, timeouts.handle);
}

asio::awaitable<Result<void>> ProcessModuleHandle::write_within(IpcStreamSlot& slot, const IpcEnvelopeRecord& envelope,
                                                                std::chrono::milliseconds timeout) {
  // An empty slot is reported as an ordinary error, so the dereference below is reached only with
  // a stream in place.
  if (!slot.has_value()) co_return fail(CoreError::runtime(std::string(kNoStream)));
  co_return co_await slot->write(envelope, timeout);
}

bool ProcessModuleHandle::stream_gone() const {
  auto slot = ipc_stream->try_lock();
  return slot && !(*slot)->has_value();
}

asio::awaitable<bool> ProcessModuleHandle::start_request(IpcMessageType type, std::optional<std::string> request_id,
                                                         Bytes payload, std::chrono::milliseconds timeout,
                                                         ReplyDone done) {
  // The one lock of a request: the id is drawn and the envelope written under it, so
  // requests go out whole and in the order their callers came.
  auto guard = co_await ipc_stream->lock();
  if (!guard->has_value()) {
    // The guard is still held during this call, so the callback must not wait for the stream lock.
    done(fail(CoreError::runtime(std::string(kNoStream))));
    co_return false;
  }
  // A reference of its own keeps the connection alive across the await below, even if the slot is
  // emptied while the write is under way.
  std::shared_ptr<IpcConnection> connection = guard->connection();
  // The counter starts at 1, so the first drawn id is "req-1"; an id from the caller leaves the
  // counter untouched. The last field carries the time limit in milliseconds, so a 5 s limit is
  // sent as 5000.
  IpcEnvelopeRecord request{type,
                            request_id ? std::move(*request_id) : fmt::format("req-{}", next_request_number()),
                            module_id.to_string(),
                            std::move(payload),
                            std::nullopt,
                            0,
                            static_cast<std::uint64_t>(timeout.count())};
  // How the request fares is told to the callback alone. The true returned below only says that a
  // connection was there to take it.
  co_await connection->request(std::move(request), timeout, std::move(done));
  co_return true;
}

namespace {

// Waits for what `start_request` reports.
asio::awaitable<Result<DecodedResponse>> exchange(ProcessModuleHandle& handle, IpcMessageType type,
                                                  std::optional<std::string> request_id, Bytes payload,
                                                  std::chrono::milliseconds timeout) {
  // No structured binding: g++ 12 mis-destroys those in coroutines.
  auto channel = oneshot_channel<Result<DecodedResponse>>();
  // The receiving half is taken out before the request starts, and the sending half moves into the
  // callback, which can therefore report only one outcome.
  OneshotReceiver<Result<DecodedResponse>> answer = std::move(channel.second);
  // Named, not a temporary of the co_await expression (which g++ 12 may destroy twice).
  ReplyDone done = [reply = std::move(channel.first)](Result<DecodedResponse> outcome) mutable {
    (void)std::move(reply).send(std::move(outcome));
  };
  (void)co_await handle.start_request(type, std::move(request_id), std::move(payload), timeout, std::move(done));
  // start_request has returned and given up the stream lock, so other requests can be written
  // during this wait. The no-stream error is already in the channel by now and is picked up here
  // like a reply.
  auto got = co_await answer.recv();
  if (!got) co_return fail(CoreError::runtime(std::string(kNoStream)));  // never: every request is answered
  co_return std::move(*got);
}

}  // namespace

// Passing no id lets start_request draw the number under the stream lock, which keeps numbers in
// the order of the writes.
asio::awaitable<Result<DecodedResponse>> send_and_receive(ProcessModuleHandle& handle, IpcMessageType type,
                                                          Bytes payload, std::chrono::milliseconds timeout) {
  co_return co_await exchange(handle, type, std::nullopt, std::move(payload), timeout);
}

// The id must differ from those of requests still waiting, because replies are matched to requests
// by id.
asio::awaitable<Result<DecodedResponse>> exchange_with_id(ProcessModuleHandle& handle, IpcMessageType type,
                                                          std::string request_id, Bytes payload,
                                                          std::chrono::milliseconds timeout) {
  co_return co_await exchange(handle, type, std::move(request_id), std::move(payload), timeout);
}

namespace {

std::string error_text(const DecodedResponse& reply) { return reply.error_message.value_or("Unknown error"); }

}  // namespace

// The context is cached before anything is sent, so it stays available after a failed init too.
// Only a reply with success set moves supervision to Running; both failure paths return without
// touching that state.
asio::awaitable<Result<void>> ProcessModuleHandle::init(Bytes context) {
  const std::string id = module_id.to_string();
  KYR_LOG_INFO(kHandleLogTarget, "Initializing process module", {{"module_id", id}, {"context_size", context.size()}});
  {
    // The inner block frees this lock before the exchange, which may last the whole init limit (30
    // s by default), so others can read the cached context meanwhile. The cache takes a copy
    // because the original is moved into the request below.
    auto cached = co_await init_context->lock();
    *cached = context;
  }
  // The cell must be Initializing for the Ready that a successful init asks for; a
  // restarted module's cell refuses this (it is Degraded) and goes Degraded -> Ready.
  (void)supervisor->lifecycle()->transition(runtime::ModuleLifecycleState::Initializing);
  auto reply = co_await send_and_receive(*this, IpcMessageType::Init, std::move(context), timeouts.init);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->success) {
    // Awaited before returning, so a caller that sees success also finds the state change done.
    co_await supervisor->transition_to(SupervisionState::Running);
    KYR_LOG_INFO(kHandleLogTarget, "Module initialized successfully", {{"module_id", id}});
    co_return Result<void>{};
  }
  const std::string why = error_text(*reply);
  KYR_LOG_ERROR(kHandleLogTarget, "Module initialization failed", {{"module_id", id}, {"error", why}});
  co_return fail(CoreError::init(fmt::format("Module {} initialization failed: {}", id, why)));
}

Result<Bytes> handle_result(const std::string& id, Result<DecodedResponse> reply) {
  // An exchange error passes through with its kind unchanged, so callers can still tell a timeout
  // from a refusal by the module, which becomes a Runtime error below.
  if (!reply) return fail(std::move(reply.error()));
  if (reply->success) {
    KYR_LOG_DEBUG(kHandleLogTarget, "Message handled successfully",
                  {{"module_id", id}, {"response_size", reply->data.size()}});
    // The data is a member of the reply and not a local variable, so without the explicit move it
    // would be copied.
    return std::move(reply->data);
  }
  const std::string why = error_text(*reply);
  KYR_LOG_WARN(kHandleLogTarget, "Module returned error", {{"module_id", id}, {"error", why}});
  return fail(CoreError::runtime(fmt::format("Module {} returned error: {}", id, why)));
}

asio::awaitable<Result<Bytes>> ProcessModuleHandle::handle(Bytes message) {
  const std::string id = module_id.to_string();
  KYR_LOG_DEBUG(kHandleLogTarget, "Handling message", {{"module_id", id}, {"message_size", message.size()}});
  co_return handle_result(id, co_await send_and_receive(*this, IpcMessageType::Handle, std::move(message),
                                                        timeouts.handle));
}

// Leaves the supervision state alone whatever the outcome, unlike init; a refusal comes back as a
// Runtime error.
asio::awaitable<Result<void>> ProcessModuleHandle::on_ready(Bytes context) {
  const std::string id = module_id.to_string();
  KYR_LOG_INFO(kHandleLogTarget, "Calling on_ready on process module",
               {{"module_id", id}, {"context_size", context.size()}});
  auto reply = co_await send_and_receive(*this, IpcMessageType::OnReady, std::move(context), timeouts.on_ready);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->success) {
    KYR_LOG_INFO(kHandleLogTarget, "Module on_ready completed successfully", {{"module_id", id}});
    co_return Result<void>{};
  }
  const std::string why = error_text(*reply);
  KYR_LOG_ERROR(kHandleLogTarget, "Module on_ready failed", {{"module_id", id}, {"error", why}});
  co_return fail(CoreError::runtime(fmt::format("Module {} on_ready failed: {}", id, why)));
}

// The checks run from cheapest to dearest: a child must be present, it must not have exited, it
// must answer in time with success, and any status it sends must read as healthy. The first one
// that fails ends the check with false.
asio::awaitable<Result<bool>> ProcessModuleHandle::health_check() {
  const std::string id = module_id.to_string();
  KYR_LOG_DEBUG(kHandleLogTarget, "Performing health check", {{"module_id", id}});
  if (!child) {
    KYR_LOG_WARN(kHandleLogTarget, "No child process handle", {{"module_id", id}});
    co_return false;
  }
  // Asking the process first avoids spending the health check limit on a module that can no longer
  // answer.
  if (child->exited()) {
    KYR_LOG_WARN(kHandleLogTarget, "Process is not running", {{"module_id", id}});
    co_return false;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the id; 1.5 s after the
  // epoch gives "health-check-1500". Such an id draws no request number, so health checks do not
  // show in request_numbers_drawn.
  const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Served like any exchange: the module's service requests are answered and only a
  // reply carrying this check's id counts.
  auto reply = co_await exchange_with_id(*this, IpcMessageType::HealthCheck, fmt::format("health-check-{}", ms), {},
                                         timeouts.health_check);
  if (!reply) {
    const auto& error = reply.error();
    // Kind and text are both compared because Runtime alone does not single out the missing
    // stream. The branches differ only in what they log; the result is false for each.
    if (error.kind() == CoreError::Kind::Runtime && error.text() == kNoStream) {
      KYR_LOG_WARN(kHandleLogTarget, "IPC stream not available", {{"module_id", id}});
    } else if (error.kind() == CoreError::Kind::Timeout) {
      KYR_LOG_WARN(kHandleLogTarget, "Health check timeout - module not responding", {{"module_id", id}});
    } else {
      KYR_LOG_ERROR(kHandleLogTarget, "Failed to receive health check response",
                    {{"module_id", id}, {"error", error.to_string()}});
    }
    co_return false;
  }
  if (!reply->success) {
    KYR_LOG_WARN(kHandleLogTarget, "Health check failed - module returned error", {{"module_id", id}});
    co_return false;
  }
  // A successful reply without data counts as healthy; the status is examined only when the module
  // sent one.
  if (!reply->data.empty()) {
    auto healthy = decode_health_status(reply->data);
    // A status that cannot be read says nothing good about the module.
    if (!healthy) {
      KYR_LOG_WARN(kHandleLogTarget, "Health check failed - unreadable health status",
                   {{"module_id", id}, {"error", healthy.error().to_string()}});
      co_return false;
    }
    // The test above asked whether decoding worked; this one looks at the decoded value itself.
    if (!*healthy) {
      KYR_LOG_WARN(kHandleLogTarget, "Health check failed - module reports unhealthy", {{"module_id", id}});
      co_return false;
    }
  }
  KYR_LOG_DEBUG(kHandleLogTarget, "Health check passed - module is healthy", {{"module_id", id}});
  co_return true;
}

asio::awaitable<Result<void>> ProcessModuleHandle::shutdown() {
  const std::string id = module_id.to_string();
  KYR_LOG_INFO(kHandleLogTarget, "Shutting down process module", {{"module_id", id}});
  // Recorded before the notice goes out and the process is stopped, so anyone who sees the process
  // end finds the state already Stopped.
  co_await supervisor->transition_to(SupervisionState::Stopped);
  {
    // The lock is confined to this block, so it is free again during the graceful stop. Without a
    // stream the notice is skipped, no number is drawn, and the process is stopped all the same.
    auto guard = co_await ipc_stream->lock();
    if (guard->has_value()) {
      IpcEnvelopeRecord notice{IpcMessageType::Shutdown, fmt::format("req-{}", next_request_number()), id, {},
                               std::nullopt, 0, static_cast<std::uint64_t>(timeouts.shutdown_notice.count())};
      // Whatever becomes of the notice, the stop goes on.
      (void)co_await write_within(*guard, notice, timeouts.shutdown_notice);
    }
  }
  // The handle gives up the process before waiting for its end. From here on a second shutdown
  // takes the early return below and health_check answers false, whatever the stop yields.
  std::optional<ChildProcess> taken = std::exchange(child, std::nullopt);
  if (!taken) {
    KYR_LOG_DEBUG(kHandleLogTarget, "Process already shut down", {{"module_id", id}});
    co_return Result<void>{};
  }
  auto stopped = co_await taken->stop_gracefully(module_id, timeouts.graceful_stop);
  if (!stopped) {
    // Only a timeout is reworded, to name the operation and the module; other stop errors are
    // passed on as they are.
    if (stopped.error().kind() == CoreError::Kind::Timeout) {
      KYR_LOG_WARN(kHandleLogTarget, "Process shutdown timeout - process may still be running", {{"module_id", id}});
      co_return fail(CoreError::timeout("module_shutdown", timeouts.graceful_stop,
                                        fmt::format("Module {} did not shut down gracefully", id)));
    }
    co_return fail(std::move(stopped.error()));
  }
  // A forced kill still counts as a completed shutdown: both branches lead to success and differ
  // only in the log entry.
  if (stopped->killed) {
    // The group is gone and collected: the unload can complete.
    KYR_LOG_WARN(kHandleLogTarget, "Process killed after shutdown timeout",
                 {{"module_id", id}, {"exit_code", stopped->exit_code}});
  } else {
    KYR_LOG_INFO(kHandleLogTarget, "Process shut down gracefully", {{"module_id", id}, {"exit_code", stopped->exit_code}});
  }
  co_return Result<void>{};
}

}  // namespace kyr::core::process
