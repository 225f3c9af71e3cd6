#include "core/runtime/process/relay.hpp"

#include "core/log/log.hpp"
#include "core/runtime/module_reply.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

asio::awaitable<void> relay_bus_messages(ModuleId module_id, message_bus::HandlerReceiver input,
                                         SharedProcessHandle handle) {
  const std::string shown = module_id.to_string();
  for (;;) {
    auto next = co_await input.recv();
    if (!next) break;
    message_bus::HandlerEnvelope envelope = std::move(*next);
    // Built before the mutex is taken: the lock covers only the exchange and the reply.
    Bytes request = envelope.message.payload
                        ? encode_handle_payload(*envelope.message.payload, envelope.message.topic)
                        : encode_handle_payload({}, envelope.message.topic);
    {
      auto guard = co_await handle->lock();
      auto result = co_await (*guard)->handle(std::move(request));
      if (!result) {
        KYR_LOG_WARN(kProviderLogTarget, "Process module failed to handle inbound message",
                     {{"module_id", shown}, {"error", result.error().to_string()}});
      }
      auto response = runtime::module_reply(std::move(envelope.message.topic), std::move(result));
      // Every reply channel has room for its one response; a requester that gave up
      // leaves nobody to answer, and that is not worth a line.
      (void)envelope.reply.try_send(std::move(response));
    }
  }
  KYR_LOG_DEBUG(kProviderLogTarget, "MessageBus handler relay loop exited", {{"module_id", shown}});
}

}  // namespace kyr::core::process
