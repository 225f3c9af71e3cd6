#include "core/runtime/process/relay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

#include "core/async/wait_list.hpp"
#include "core/log/log.hpp"
#include "core/runtime/module_reply.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

namespace {

// Places for messages in flight; released from whichever thread ends a request.
struct InFlight {
  std::mutex mutex;
  core::detail::ParkList waiters;
  std::size_t out = 0;

  void abandon(core::detail::Parked& p, core::detail::ParkList& list) { list.abandon(p); }

  static asio::awaitable<void> acquire(std::shared_ptr<InFlight> self) {
    for (;;) {
      co_await core::detail::park_unless(self, &InFlight::waiters,
                                   [](InFlight& f) { return f.out < kMaxRelayedInFlight; });
      std::lock_guard lock(self->mutex);
      if (self->out < kMaxRelayedInFlight) {
        ++self->out;
        co_return;
      }
    }
  }

  void release() {
    std::lock_guard lock(mutex);
    --out;
    waiters.signal_one();
  }
};

// Messages failed at a time before the others on the executor get their turn.
constexpr std::size_t kFailedPerTurn = 64;

// Fails `next` and every message queued behind it now: with the stream gone each would
// fail on its own anyway, one after another, each after its payload was encoded for
// nothing. Their requesters learn it together, in one line of the log.
asio::awaitable<void> fail_backlog(const std::string& shown, const message_bus::HandlerReceiver& input,
                                   std::optional<message_bus::HandlerEnvelope>& next) {
  const auto executor = co_await asio::this_coro::executor;
  const auto error = CoreError::runtime(std::string(kNoStream));
  std::size_t failed = 0;
  while (next) {
    (void)next->reply.try_send(runtime::module_reply(std::move(next->message.topic), fail(error)));
    next.reset();
    if (++failed % kFailedPerTurn == 0) co_await asio::post(executor, asio::use_awaitable);
    auto more = input.try_recv();
    if (more) next.emplace(std::move(*more));
  }
  KYR_LOG_WARN(kProviderLogTarget, "Process module has no stream, failed the messages queued for it",
               {{"module_id", shown}, {"messages", failed}, {"error", error.to_string()}});
}

}  // namespace

asio::awaitable<void> relay_bus_messages(ModuleId module_id, message_bus::HandlerReceiver input,
                                         SharedProcessHandle handle, runtime::ServiceDeadlines deadlines) {
  const std::string shown = module_id.to_string();
  // The handle object stays the same for the module's life (a restart replaces its stream
  // and child in place), so it is looked up once.
  std::shared_ptr<ProcessModuleHandle> module;
  {
    auto guard = co_await handle->lock();
    module = *guard;
  }
  auto in_flight = std::make_shared<InFlight>();
  std::optional<message_bus::HandlerEnvelope> next;
  for (;;) {
    co_await InFlight::acquire(in_flight);
    auto got = co_await input.recv_into(next);
    if (!got) {
      in_flight->release();
      break;
    }
    // Lost, and no new stream in yet: the backlog fails as one.
    if (module->stream_gone()) {
      co_await fail_backlog(shown, input, next);
      in_flight->release();
      continue;
    }
    message_bus::HandlerEnvelope& envelope = *next;
    Bytes request = envelope.message.payload
                        ? encode_handle_payload(*envelope.message.payload, envelope.message.topic)
                        : encode_handle_payload({}, envelope.message.topic);
    KYR_LOG_DEBUG(kHandleLogTarget, "Handling message", {{"module_id", shown}, {"message_size", request.size()}});
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadlines.limit_for(envelope.message.topic, module->timeouts.handle));
    // Written here, in the channel's order; answered from the stream's reader (or by its
    // deadline, or by the stream's loss) while the next messages go out.
    // Named, not a temporary of the co_await expression (which g++ 12 may destroy twice).
    ReplyDone done = [shown, in_flight, topic = std::move(envelope.message.topic),
                      reply = std::move(envelope.reply)](Result<DecodedResponse> outcome) mutable {
      auto result = handle_result(shown, std::move(outcome));
      if (!result) {
        KYR_LOG_WARN(kProviderLogTarget, "Process module failed to handle inbound message",
                     {{"module_id", shown}, {"error", result.error().to_string()}});
      }
      // Every reply channel has room for its one response; a requester that gave up
      // leaves nobody to answer, and that is not worth a line.
      (void)reply.try_send(runtime::module_reply(std::move(topic), std::move(result)));
      in_flight->release();
    };
    const bool taken = co_await module->start_request(IpcMessageType::Handle, std::nullopt, std::move(request),
                                                      limit, std::move(done));
    next.reset();
    if (!taken) {
      // The stream went while this one waited for its lock: so do the ones behind it.
      auto more = input.try_recv();
      if (more) {
        next.emplace(std::move(*more));
        co_await fail_backlog(shown, input, next);
      }
    }
  }
  KYR_LOG_DEBUG(kProviderLogTarget, "MessageBus handler relay loop exited", {{"module_id", shown}});
}

}  // namespace kyr::core::process
