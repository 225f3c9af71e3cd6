#include "core/runtime/process/handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/runtime/dispatch/capnp_dispatch.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

CoreError response_timeout(const ProcessModuleHandle& handle, std::chrono::milliseconds timeout) {
  return CoreError::timeout("module_response", timeout,
                            fmt::format("Module {} did not respond in time", handle.module_id.to_string()));
}

// What of a frame is still to be written once `done` bytes went out.
std::array<asio::const_buffer, 2> frame_rest(const std::array<std::uint8_t, 4>& prefix,
                                             std::span<const std::uint8_t> body, std::size_t done) {
  if (done < prefix.size()) {
    return {asio::buffer(prefix.data() + done, prefix.size() - done), asio::buffer(body.data(), body.size())};
  }
  done -= prefix.size();
  return {asio::const_buffer(), asio::buffer(body.data() + done, body.size() - done)};
}

asio::awaitable<Bytes> serve_service_request(ProcessModuleHandle& handle, const IpcEnvelopeRecord& envelope) {
  const std::string id = handle.module_id.to_string();
  auto request = read_service_request(envelope.payload);
  if (!request) {
    KYR_LOG_WARN(kHandleLogTarget, "Failed to parse ServiceRequestPayload",
                 {{"module_id", id}, {"error", request.error().to_string()}});
    co_return encode_service_error("PARSE_ERROR", request.error().to_string());
  }
  KYR_LOG_DEBUG(kHandleLogTarget, "Dispatching Cap'n Proto service request from module",
                {{"module_id", id}, {"service", request->service_name}, {"method", request->method}});
  if (!handle.service_context) {
    KYR_LOG_ERROR(kHandleLogTarget, "ProcessServiceContext not available - cannot dispatch service request",
                  {{"module_id", id}});
    co_return encode_service_error("NO_CONTEXT", "ProcessServiceContext not initialized");
  }
  const std::string service = request->service_name;
  const std::string method = request->method;
  auto call = dispatch::dispatch_service_request(handle.service_context, request->service_name, request->method,
                                                 std::move(request->request));
  auto reply = co_await std::move(call);
  if (!reply) {
    KYR_LOG_WARN(kHandleLogTarget, "Cap'n Proto service dispatch failed",
                 {{"module_id", id}, {"service", service}, {"method", method}, {"error", reply.error()}});
    co_return encode_service_error("SERVICE_ERROR", reply.error());
  }
  co_return encode_service_success(*reply);
}

}  // namespace

ProcessModuleHandle::ProcessModuleHandle(ModuleId id, std::optional<IpcStream> stream,
                                         std::optional<ChildProcess> started,
                                         std::shared_ptr<const dispatch::ProcessServiceContext> context)
    : module_id(std::move(id)),
      ipc_stream(std::make_shared<IpcStreamLock>(std::move(stream))),
      child(std::move(started)),
      supervisor(std::make_shared<ModuleSupervisor>(std::make_shared<runtime::ModuleLifecycle>())),
      service_context(std::move(context)),
      init_context(std::make_shared<AsyncMutex<std::optional<Bytes>>>()) {
  KYR_LOG_INFO(kHandleLogTarget, "ProcessModuleHandle created with bidirectional IPC support",
               {{"module_id", module_id.to_string()}, {"pid", child ? child->pid() : 0}, {"capnp_dispatch", true}});
}

constexpr std::string_view kNoStream = "IPC stream not available (already shut down?)";

void ProcessModuleHandle::lose_stream(std::optional<IpcStream>& slot, std::string_view reason) {
  KYR_LOG_WARN(kHandleLogTarget, "IPC stream lost, closing it", {{"module_id", module_id.to_string()}, {"reason", reason}});
  slot.reset();
  stream_lost_.cancel();
}

asio::awaitable<Result<void>> ProcessModuleHandle::write_within(std::optional<IpcStream>& slot,
                                                                const IpcEnvelopeRecord& envelope,
                                                                std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto body = encode_envelope(envelope);
  if (!body) co_return fail(std::move(body.error()));
  const auto prefix = frame_prefix(static_cast<std::uint32_t>(body->size()));
  IpcStream& stream = *slot;
  // What the socket takes at once goes out without racing a timer, so a small envelope
  // is sent whatever the limit; only a module that leaves its socket full is timed.
  boost::system::error_code ec;
  std::size_t done = 0;
  stream.non_blocking(true, ec);
  if (ec) {
    ec = asio::error::would_block;  // nothing tried at once: all of it waits on the socket
  } else {
    done = asio::write(stream, frame_rest(prefix, *body, 0), ec);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    auto rest = asio::async_write(stream, frame_rest(prefix, *body, done), asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(rest) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      lose_stream(slot, "the module did not read its socket in time");
      co_return fail(response_timeout(*this, timeout));
    }
    ec = std::get<0>(std::get<0>(first));
  }
  if (ec) {
    auto error = CoreError::communication(
        fmt::format("Failed to write capnp message: {}", ec == asio::error::eof ? "early eof" : ec.message()));
    lose_stream(slot, error.to_string());
    co_return fail(std::move(error));
  }
  KYR_LOG_DEBUG(kIpcLogTarget, "Sent Cap'n Proto message", {{"message_len", body->size()}});
  co_return Result<void>{};
}

DeadlineWheel* ProcessModuleHandle::deadline_wheel(IpcStream& stream) {
  if (!deadline_wheel_) deadline_wheel_ = DeadlineWheel::start(stream.get_executor());
  return deadline_wheel_.get();
}

asio::awaitable<Result<std::optional<IpcEnvelopeRecord>>> ProcessModuleHandle::read_until(
    std::optional<IpcStream>& slot, ExchangeDeadline& deadline) {
  if (!deadline.begin_read()) co_return std::optional<IpcEnvelopeRecord>();
  std::size_t consumed = 0;
  auto got = co_await read_envelope(*slot, consumed);
  // A read the deadline cut ends as a failed read of the stream; a whole frame that does
  // not parse came in time.
  const bool expired = deadline.end_read();
  if (!got && expired && got.error().kind() == CoreError::Kind::Communication) {
    // The rest of that frame would be read as the start of the next one.
    if (consumed > 0) lose_stream(slot, "a frame was cut short by the time limit");
    co_return std::optional<IpcEnvelopeRecord>();
  }
  if (!got) {
    if (got.error().kind() == CoreError::Kind::Communication) lose_stream(slot, got.error().to_string());
    co_return fail(std::move(got.error()));
  }
  co_return std::optional<IpcEnvelopeRecord>(std::move(*got));
}

namespace {

// One exchange on a stream the caller holds locked.
asio::awaitable<Result<DecodedResponse>> exchange_locked(ProcessModuleHandle& handle, std::optional<IpcStream>& slot,
                                                         IpcMessageType type, std::string request_id, Bytes payload,
                                                         std::chrono::milliseconds timeout) {
  const std::string id = handle.module_id.to_string();
  IpcEnvelopeRecord request{type, request_id, id, std::move(payload), std::nullopt, 0,
                            static_cast<std::uint64_t>(timeout.count())};
  // Writing has a window of its own: the reply's time starts once the request is out.
  auto written = co_await handle.write_within(slot, request, timeout);
  if (!written) co_return fail(std::move(written.error()));
  // One deadline for every read of the exchange.
  ExchangeDeadline deadline(*slot, Steady::now() + timeout, handle.deadline_wheel(*slot));
  for (;;) {
    auto got = co_await handle.read_until(slot, deadline);
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return fail(response_timeout(handle, timeout));
    IpcEnvelopeRecord& envelope = **got;
    switch (envelope.message_type) {
      case IpcMessageType::ServiceRequest: {
        auto reply = co_await serve_service_request(handle, envelope);
        IpcEnvelopeRecord answer{IpcMessageType::ServiceResponse, envelope.request_id, id, std::move(reply),
                                 std::nullopt, 0, 0};
        auto sent = co_await handle.write_within(slot, answer, timeout);
        if (!sent) {
          KYR_LOG_WARN(kHandleLogTarget, "Failed to send service response",
                       {{"module_id", id}, {"error", sent.error().to_string()}});
          // A write that cost the stream ends the exchange; nothing more can come.
          if (!slot.has_value()) co_return fail(std::move(sent.error()));
        }
        break;
      }
      case IpcMessageType::Response:
        // A late answer to an earlier, abandoned request must not pass for this one's.
        if (envelope.request_id != request_id) {
          KYR_LOG_WARN(kHandleLogTarget, "Dropping stale response",
                       {{"module_id", id}, {"request_id", envelope.request_id}, {"expected", request_id}});
          break;
        }
        co_return decode_response_payload(envelope.payload);
      default:
        KYR_LOG_WARN(kHandleLogTarget, "Unexpected message type during send_and_receive, ignoring",
                     {{"module_id", id}, {"message_type", std::string(ipc_message_type_name(envelope.message_type))}});
        break;
    }
  }
}

}  // namespace

asio::awaitable<Result<DecodedResponse>> send_and_receive(ProcessModuleHandle& handle, IpcMessageType type,
                                                          Bytes payload, std::chrono::milliseconds timeout) {
  // One lock for the whole request: the id is drawn and used under it.
  auto guard = co_await handle.ipc_stream->lock();
  if (!guard->has_value()) co_return fail(CoreError::runtime(std::string(kNoStream)));
  co_return co_await exchange_locked(handle, *guard, type, fmt::format("req-{}", handle.next_request_number()),
                                     std::move(payload), timeout);
}

asio::awaitable<Result<DecodedResponse>> exchange_with_id(ProcessModuleHandle& handle, IpcMessageType type,
                                                          std::string request_id, Bytes payload,
                                                          std::chrono::milliseconds timeout) {
  auto guard = co_await handle.ipc_stream->lock();
  if (!guard->has_value()) co_return fail(CoreError::runtime(std::string(kNoStream)));
  co_return co_await exchange_locked(handle, *guard, type, std::move(request_id), std::move(payload), timeout);
}

namespace {

std::string error_text(const DecodedResponse& reply) { return reply.error_message.value_or("Unknown error"); }

}  // namespace

asio::awaitable<Result<void>> ProcessModuleHandle::init(Bytes context) {
  const std::string id = module_id.to_string();
  KYR_LOG_INFO(kHandleLogTarget, "Initializing process module", {{"module_id", id}, {"context_size", context.size()}});
  {
    auto cached = co_await init_context->lock();
    *cached = context;
  }
  // The cell must be Initializing for the Ready that a successful init asks for; a
  // restarted module's cell refuses this (it is Degraded) and goes Degraded -> Ready.
  (void)supervisor->lifecycle()->transition(runtime::ModuleLifecycleState::Initializing);
  auto reply = co_await send_and_receive(*this, IpcMessageType::Init, std::move(context), timeouts.init);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->success) {
    co_await supervisor->transition_to(SupervisionState::Running);
    KYR_LOG_INFO(kHandleLogTarget, "Module initialized successfully", {{"module_id", id}});
    co_return Result<void>{};
  }
  const std::string why = error_text(*reply);
  KYR_LOG_ERROR(kHandleLogTarget, "Module initialization failed", {{"module_id", id}, {"error", why}});
  co_return fail(CoreError::init(fmt::format("Module {} initialization failed: {}", id, why)));
}

asio::awaitable<Result<Bytes>> ProcessModuleHandle::handle(Bytes message) {
  const std::string id = module_id.to_string();
  KYR_LOG_DEBUG(kHandleLogTarget, "Handling message", {{"module_id", id}, {"message_size", message.size()}});
  auto reply = co_await send_and_receive(*this, IpcMessageType::Handle, std::move(message), timeouts.handle);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->success) {
    KYR_LOG_DEBUG(kHandleLogTarget, "Message handled successfully",
                  {{"module_id", id}, {"response_size", reply->data.size()}});
    co_return std::move(reply->data);
  }
  const std::string why = error_text(*reply);
  KYR_LOG_WARN(kHandleLogTarget, "Module returned error", {{"module_id", id}, {"error", why}});
  co_return fail(CoreError::runtime(fmt::format("Module {} returned error: {}", id, why)));
}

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

asio::awaitable<Result<bool>> ProcessModuleHandle::health_check() {
  const std::string id = module_id.to_string();
  KYR_LOG_DEBUG(kHandleLogTarget, "Performing health check", {{"module_id", id}});
  if (!child) {
    KYR_LOG_WARN(kHandleLogTarget, "No child process handle", {{"module_id", id}});
    co_return false;
  }
  if (child->exited()) {
    KYR_LOG_WARN(kHandleLogTarget, "Process is not running", {{"module_id", id}});
    co_return false;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Served like any exchange: the module's service requests are answered and only a
  // reply carrying this check's id counts.
  auto reply = co_await exchange_with_id(*this, IpcMessageType::HealthCheck, fmt::format("health-check-{}", ms), {},
                                         timeouts.health_check);
  if (!reply) {
    const auto& error = reply.error();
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
  if (!reply->data.empty()) {
    auto healthy = decode_health_status(reply->data);
    // A status that cannot be read says nothing good about the module.
    if (!healthy) {
      KYR_LOG_WARN(kHandleLogTarget, "Health check failed - unreadable health status",
                   {{"module_id", id}, {"error", healthy.error().to_string()}});
      co_return false;
    }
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
  co_await supervisor->transition_to(SupervisionState::Stopped);
  {
    auto guard = co_await ipc_stream->lock();
    if (guard->has_value()) {
      IpcEnvelopeRecord notice{IpcMessageType::Shutdown, fmt::format("req-{}", next_request_number()), id, {},
                               std::nullopt, 0, static_cast<std::uint64_t>(timeouts.shutdown_notice.count())};
      // Whatever becomes of the notice, the stop goes on.
      (void)co_await write_within(*guard, notice, timeouts.shutdown_notice);
    }
  }
  std::optional<ChildProcess> taken = std::exchange(child, std::nullopt);
  if (!taken) {
    KYR_LOG_DEBUG(kHandleLogTarget, "Process already shut down", {{"module_id", id}});
    co_return Result<void>{};
  }
  auto stopped = co_await taken->stop_gracefully(module_id, timeouts.graceful_stop);
  if (!stopped) {
    if (stopped.error().kind() == CoreError::Kind::Timeout) {
      KYR_LOG_WARN(kHandleLogTarget, "Process shutdown timeout - process may still be running", {{"module_id", id}});
      co_return fail(CoreError::timeout("module_shutdown", timeouts.graceful_stop,
                                        fmt::format("Module {} did not shut down gracefully", id)));
    }
    co_return fail(std::move(stopped.error()));
  }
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
