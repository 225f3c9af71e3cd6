#include "core/runtime/process/ipc_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <string.h>

#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/runtime/dispatch/capnp_dispatch.hpp"
#include "core/runtime/process/exchange_deadline.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// One request waiting for its reply. Whoever takes it out of the table calls `done`.
struct IpcConnection::Pending {
  Pending(std::string request_id, std::chrono::milliseconds limit, ReplyDone on_done)
      : id(std::move(request_id)), timeout(limit), done(std::move(on_done)) {}
  const std::string id;
  const std::chrono::milliseconds timeout;
  ReplyDone done;
  bool writing = true;  // under the connection's mutex; its writer decides its fate
  ExchangeDeadline deadline;
};

// ---- slot -------------------------------------------------------------------------------

bool IpcStreamSlot::has_value() const { return connection_ && connection_->usable(); }

void IpcStreamSlot::reset() {
  if (auto connection = std::exchange(connection_, nullptr)) connection->close();
}

void IpcStreamSlot::emplace(std::shared_ptr<IpcConnection> connection) {
  reset();
  connection_ = std::move(connection);
}

// ---- connection -------------------------------------------------------------------------

namespace {

// What of a frame is still to be written once `done` bytes went out.
std::array<asio::const_buffer, 2> frame_rest(const std::array<std::uint8_t, 4>& prefix,
                                             std::span<const std::uint8_t> body, std::size_t done) {
  if (done < prefix.size()) {
    return {asio::buffer(prefix.data() + done, prefix.size() - done), asio::buffer(body.data(), body.size())};
  }
  done -= prefix.size();
  return {asio::const_buffer(), asio::buffer(body.data() + done, body.size() - done)};
}

asio::awaitable<Bytes> serve_service_request(const std::string& id,
                                             const std::shared_ptr<const dispatch::ProcessServiceContext>& context,
                                             const IpcEnvelopeRecord& envelope) {
  auto request = read_service_request(envelope.payload);
  if (!request) {
    KYR_LOG_WARN(kHandleLogTarget, "Failed to parse ServiceRequestPayload",
                 {{"module_id", id}, {"error", request.error().to_string()}});
    co_return encode_service_error("PARSE_ERROR", request.error().to_string());
  }
  KYR_LOG_DEBUG(kHandleLogTarget, "Dispatching Cap'n Proto service request from module",
                {{"module_id", id}, {"service", request->service_name}, {"method", request->method}});
  if (!context) {
    KYR_LOG_ERROR(kHandleLogTarget, "ProcessServiceContext not available - cannot dispatch service request",
                  {{"module_id", id}});
    co_return encode_service_error("NO_CONTEXT", "ProcessServiceContext not initialized");
  }
  const std::string service = request->service_name;
  const std::string method = request->method;
  auto call = dispatch::dispatch_service_request(context, request->service_name, request->method,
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

std::shared_ptr<IpcConnection> IpcConnection::open(IpcStream stream, Settings settings) {
  return std::make_shared<IpcConnection>(std::move(stream), std::move(settings));
}

IpcConnection::IpcConnection(IpcStream stream, Settings settings)
    : stream_(std::move(stream)),
      settings_(std::move(settings)),
      wheel_(settings_.wheel),
      service_response_limit_(settings_.service_response_limit) {
  // Set once: writes try the socket at once and only wait when it is full.
  boost::system::error_code ignored;
  stream_.non_blocking(true, ignored);
  reader_.defer_consuming(stream_, [this] { return settle_soon(); });
}

bool IpcConnection::settle_soon() {
  if (!settle_wheel_) {
    std::lock_guard lock(mutex_);
    settle_wheel_ = wheel_;  // none before the first request: settled at once then
  }
  if (!settle_wheel_) return false;
  settle_wheel_->cancel(settle_deadline_);
  return settle_wheel_->add(settle_deadline_, Steady::now() + DeadlineWheel::kTick, &IpcConnection::settle_due, this);
}

void IpcConnection::settle_due(void* self) {
  auto* connection = static_cast<IpcConnection*>(self);
  connection->reader_.settle(connection->stream_);
}

bool IpcConnection::usable() const {
  std::lock_guard lock(mutex_);
  return !ended_.has_value();
}

std::size_t IpcConnection::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void IpcConnection::configure(std::shared_ptr<DeadlineWheel> wheel, std::chrono::milliseconds service_response_limit) {
  std::lock_guard lock(mutex_);
  wheel_ = std::move(wheel);
  service_response_limit_ = service_response_limit;
}

CoreError IpcConnection::timeout_error(std::chrono::milliseconds timeout) const {
  return CoreError::timeout("module_response", timeout,
                            fmt::format("Module {} did not respond in time", settings_.module_id));
}

asio::awaitable<Result<void>> IpcConnection::write(const IpcEnvelopeRecord& envelope,
                                                   std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    // After the read side ended a write could only fail, and its failure would pass for
    // the cause of the end.
    if (ended_ || read_ended_) co_return fail(CoreError::runtime(std::string(kNoStream)));
    // Before the bytes go: the module may exit before the write returns.
    if (envelope.message_type == IpcMessageType::Shutdown) shutdown_sent_ = true;
  }
  auto body = encode_envelope(envelope);
  if (!body) co_return fail(std::move(body.error()));
  const auto prefix = frame_prefix(static_cast<std::uint32_t>(body->size()));
  // What the socket takes at once goes out without racing a timer, so a small envelope
  // is sent whatever the limit; only a module that leaves its socket full is timed.
  boost::system::error_code ec;
  std::size_t done = asio::write(stream_, frame_rest(prefix, *body, 0), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    auto rest = asio::async_write(stream_, frame_rest(prefix, *body, done), asio::as_tuple(asio::use_awaitable));
    auto first = co_await race(std::move(rest), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      lose("the module did not read its socket in time", CoreError::runtime(std::string(kNoStream)));
      co_return fail(timeout_error(timeout));
    }
    ec = std::get<0>(std::get<0>(first));
  }
  if (ec) {
    auto error = CoreError::communication(
        fmt::format("Failed to write capnp message: {}", ec == asio::error::eof ? "early eof" : ec.message()));
    lose(error.to_string(), CoreError::runtime(std::string(kNoStream)));
    co_return fail(std::move(error));
  }
  KYR_LOG_DEBUG(kIpcLogTarget, "Sent Cap'n Proto message", {{"message_len", body->size()}});
  // The module is awake for what was just written, so what the reader left in the socket
  // can come out of the module's buffer now without waking it a second time.
  reader_.settle(stream_);
  co_return Result<void>{};
}

asio::awaitable<void> IpcConnection::request(IpcEnvelopeRecord envelope, std::chrono::milliseconds timeout,
                                             ReplyDone done) {
  auto entry = std::make_shared<Pending>(envelope.request_id, timeout, std::move(done));
  std::optional<CoreError> refused;
  bool start_reader = false;
  bool held_back = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) {
      refused = *ended_;
    } else if (pending_.size() >= kMaxPendingRequests) {
      refused = CoreError::runtime(fmt::format("Too many requests pending for module {}", settings_.module_id));
    } else if (!pending_.emplace(entry->id, entry).second) {
      refused = CoreError::runtime(fmt::format("Request id {} is already waiting for a reply", entry->id));
    } else if (read_ended_) {
      // Failed with the others once the connection's end says how the stream ended.
      entry->writing = false;
      held_back = true;
    } else if (!reading_) {
      reading_ = start_reader = true;
    }
  }
  if (refused) {
    entry->done(fail(std::move(*refused)));
    co_return;
  }
  if (held_back) co_return;
  // Registered before it is written: the reply may be read before the write returns.
  if (start_reader) {
    asio::co_spawn(stream_.get_executor(), [self = shared_from_this()]() { return self->read_loop(); },
                   asio::detached);
  }
  auto written = co_await write(envelope, timeout);
  std::optional<Result<DecodedResponse>> outcome;
  {
    std::lock_guard lock(mutex_);
    entry->writing = false;
    const auto it = pending_.find(entry->id);
    if (it != pending_.end() && it->second == entry) {
      if (!written && read_ended_) {
        // The stream ended meanwhile: the connection's end tells this one why.
        if (ended_) outcome.emplace(fail(*ended_));
      } else if (!written) {
        outcome.emplace(fail(std::move(written.error())));
      } else if (ended_) {
        outcome.emplace(fail(*ended_));
      } else if (timeout.count() <= 0) {
        outcome.emplace(fail(timeout_error(timeout)));  // written; nothing is read for it
      } else {
        if (!wheel_) wheel_ = DeadlineWheel::start(stream_.get_executor());
        entry->deadline.arm(stream_.get_executor(), Steady::now() + timeout, wheel_.get(),
                            [weak = weak_from_this(), id = entry->id, which = entry.get()] {
                              if (auto self = weak.lock()) self->expire(id, which);
                            });
      }
      if (outcome) pending_.erase(it);
    }
  }
  if (outcome) entry->done(std::move(*outcome));
}

void IpcConnection::complete(const std::string& request_id, Result<DecodedResponse> reply) {
  std::shared_ptr<Pending> entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(request_id);
    if (it != pending_.end()) {
      entry = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!entry) {
    // Late (its request timed out), repeated, or never asked for: it must not pass for
    // another request's reply.
    KYR_LOG_WARN(kHandleLogTarget, "Dropping stale response",
                 {{"module_id", settings_.module_id}, {"request_id", request_id}});
    return;
  }
  entry->done(std::move(reply));
}

void IpcConnection::expire(const std::string& request_id, const Pending* which) {
  std::shared_ptr<Pending> entry;
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(request_id);
    if (it == pending_.end() || it->second.get() != which) return;
    entry = std::move(it->second);
    pending_.erase(it);
    cut = inside_frame_.load(std::memory_order_relaxed) && !ended_;
  }
  entry->done(fail(timeout_error(entry->timeout)));
  // The rest of that frame would be read as the start of the next one.
  if (cut) lose("a frame was cut short by the time limit", CoreError::runtime(std::string(kNoStream)));
}

IpcConnection::Taken IpcConnection::take_pending_locked() {
  Taken taken;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->writing) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    it = pending_.erase(it);
  }
  return taken;
}

void IpcConnection::end(bool lost, std::string_view reason, const CoreError& error) {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = error;
    taken = take_pending_locked();
  }
  if (lost) {
    KYR_LOG_WARN(kHandleLogTarget, "IPC stream lost, closing it",
                 {{"module_id", settings_.module_id}, {"reason", reason}});
  }
  // Shut down rather than closed: the descriptor stays valid for a read or write still
  // under way on another thread, which now ends at once; the connection's end closes it.
  boost::system::error_code ignored;
  stream_.shutdown(IpcStream::shutdown_both, ignored);
  if (lost) settings_.lost.cancel();
  for (auto& entry : taken) entry->done(fail(error));
}

void IpcConnection::close() { end(false, {}, CoreError::runtime(std::string(kNoStream))); }

void IpcConnection::lose(std::string_view reason, const CoreError& error) { end(true, reason, error); }

asio::awaitable<void> IpcConnection::read_loop() {
  // Holds the connection for as long as it reads; the stream's end (lost, closed, or
  // shut down with its owner) ends it.
  auto self = shared_from_this();
  try {
    while (usable()) {
      auto got = co_await reader_.next(stream_, inside_frame_);
      if (!usable()) break;
      if (!got) {
        if (got.error().kind() == CoreError::Kind::Communication) {
          bool asked_to_exit = false;
          {
            std::lock_guard lock(mutex_);
            read_ended_ = true;
            asked_to_exit = shutdown_sent_;
          }
          if (asked_to_exit) {
            KYR_LOG_DEBUG(kHandleLogTarget, "IPC stream ended after Shutdown",
                          {{"module_id", settings_.module_id}, {"reason", got.error().to_string()}});
            end(false, {}, CoreError::runtime(std::string(kNoStream)));
          } else {
            const CoreError error = co_await ended_under_requests(got.error());
            lose(got.error().to_string(), error);
          }
          break;
        }
        // A whole frame that does not parse: the stream stays in step, but whose reply it
        // was cannot be told, so every request waiting now learns what came.
        Taken taken;
        {
          std::lock_guard lock(mutex_);
          taken = take_pending_locked();
        }
        for (auto& entry : taken) entry->done(fail(got.error()));
        continue;
      }
      IpcEnvelopeRecord& envelope = *got;
      switch (envelope.message_type) {
        case IpcMessageType::ServiceRequest:
          co_await serve(std::move(envelope));
          break;
        case IpcMessageType::Response:
          complete(envelope.request_id, decode_response_payload(envelope.payload));
          break;
        default:
          KYR_LOG_WARN(kHandleLogTarget, "Unexpected message type during send_and_receive, ignoring",
                       {{"module_id", settings_.module_id},
                        {"message_type", std::string(ipc_message_type_name(envelope.message_type))}});
          break;
      }
    }
  } catch (const std::exception& e) {
    lose(e.what(), CoreError::runtime(std::string(kNoStream)));
  }
}

asio::awaitable<CoreError> IpcConnection::ended_under_requests(const CoreError& read_error) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    waiting = !pending_.empty();
  }
  if (!waiting || !settings_.child) co_return read_error;
  // A process that ends closes its stream: its exit status follows at once, and tells
  // the callers more than the stream's end does.
  const auto code = co_await settings_.child->wait_for(settings_.exit_status_wait);
  if (code) {
    if (const auto signal = settings_.child->end_signal()) {
      const char* abbrev = ::sigabbrev_np(*signal);
      const std::string shown = abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::to_string(*signal);
      co_return CoreError::runtime(
          fmt::format("Module {} exited (signal {}) while handling the request", settings_.module, shown));
    }
    if (*code >= 0) {
      co_return CoreError::runtime(
          fmt::format("Module {} exited (code {}) while handling the request", settings_.module, *code));
    }
  }
  // Still running (it closed its socket), or its status went elsewhere.
  co_return read_error;
}

// Served in place: the next envelope is read once this one is answered, so the module's
// service requests are answered one at a time, in the order they came.
asio::awaitable<void> IpcConnection::serve(IpcEnvelopeRecord envelope) {
  auto reply = co_await serve_service_request(settings_.module_id, settings_.service_context, envelope);
  IpcEnvelopeRecord answer{IpcMessageType::ServiceResponse, envelope.request_id, settings_.module_id,
                           std::move(reply), std::nullopt, 0, 0};
  auto lock = settings_.lock.lock();
  Result<void> sent = fail(CoreError::runtime(std::string(kNoStream)));
  if (lock) {
    auto guard = co_await lock->lock();
    // The handle may have moved on to another stream meanwhile.
    if (guard->connection().get() == this) {
      std::chrono::milliseconds limit{};
      {
        std::lock_guard hold(mutex_);
        limit = service_response_limit_;
      }
      sent = co_await write(answer, limit);
    }
  }
  if (!sent) {
    KYR_LOG_WARN(kHandleLogTarget, "Failed to send service response",
                 {{"module_id", settings_.module_id}, {"error", sent.error().to_string()}});
  }
}

}  // namespace kyr::core::process
