/*
 * Carries key-value changes from a receiver to one module's process, one envelope at a time in the
 * order received. Each push locks the module handle first and its IPC stream second, and holds
 * both until the write returns. The first failed push ends delivery: its item is dropped and not
 * retried.
 */
#include "core/runtime/process/kv_push.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

// Each kind other than Delete goes out as Set, and the value is passed along even for a deletion.
Bytes encode_kv_notification(std::string_view subscription_id, const services::KvChangeEvent& change) {
  const bool deleted = change.kind == services::KvChangeEvent::Kind::Delete;
  return encode_kv_change_payload(deleted ? KvChange::Deleted : KvChange::Set, subscription_id, change.key,
                                  change.value);
}

namespace {

asio::awaitable<Result<void>> push_one(ProcessModuleHandle& module, const services::KvPushItem& item) {
  auto stream = co_await module.ipc_stream->lock();
  // Also false when the slot still holds a connection that has ended, not just when it is empty.
  if (!stream->has_value()) co_return fail(CoreError::runtime("IPC stream not available"));
  // With request number 7 the id is "kv-push-7"; the timestamp stays 0 because the writer stamps
  // the time itself.
  IpcEnvelopeRecord envelope{IpcMessageType::KvChangeNotification,
                             fmt::format("kv-push-{}", module.next_request_number()),
                             module.module_id.to_string(),
                             encode_kv_notification(item.first, item.second),
                             std::nullopt,
                             0,
                             0};
  // Bounded like a message: a module that stops reading loses its stream, not the host
  // its lock.
  auto written = co_await module.write_within(*stream, envelope, module.timeouts.handle);
  if (!written) {
    co_return fail(CoreError::runtime(fmt::format("Failed to push KV notification: {}", written.error().to_string())));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> push_kv_notifications(ModuleId module_id, services::KvPushReceiver input,
                                            SharedProcessHandle handle) {
  for (;;) {
    // Awaited with no lock held, so a quiet receiver does not keep others from the handle; the
    // guard below is released after each item.
    auto next = co_await input.recv();
    if (!next) co_return;
    services::KvPushItem item = std::move(*next);
    auto guard = co_await handle->lock();
    auto pushed = co_await push_one(**guard, item);
    if (!pushed) {
      KYR_LOG_DEBUG(kProviderLogTarget, "Failed to push KV notification, stopping delivery",
                    {{"module_id", module_id.to_string()}, {"error", pushed.error().to_string()}});
      co_return;
    }
  }
}

}  // namespace kyr::core::process
