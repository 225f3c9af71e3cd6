/*
 * Answers each bus operation from a fixed result: five share one refusal, the other four report an
 * idle bus, and no call waits or depends on an earlier one.
 */
#include "core/message_bus/noop_message_bus.hpp"

#include "core/services/noop_refusal.hpp"

namespace kyr::core::message_bus {

namespace {
// Built anew for each refused call, so the five operations cannot drift apart in the error they
// return.
CoreError refusal() { return services::noop_refusal(services::NoopService::MessageBus); }
}  // namespace

// Every argument is released unread when the refusal returns.
boost::asio::awaitable<Result<void>> NoopMessageBus::send_message(ModuleId, MessageTarget, BusMessage) {
  co_return fail(refusal());
}

// The timeout is never consulted: the refusal comes as soon as the operation is awaited, even with
// a long one.
boost::asio::awaitable<Result<Response>> NoopMessageBus::send_request(ModuleId, MessageTarget, BusMessage, Duration) {
  co_return fail(refusal());
}

boost::asio::awaitable<Result<void>> NoopMessageBus::register_handler(ModuleId, HandlerSender) {
  co_return fail(refusal());
}

boost::asio::awaitable<Result<std::size_t>> NoopMessageBus::send_broadcast(ModuleId, std::string, BusMessage) {
  co_return fail(refusal());
}

boost::asio::awaitable<Result<void>> NoopMessageBus::route_zero_copy(ModuleId, SharedBytes) {
  co_return fail(refusal());
}

boost::asio::awaitable<MessageBusStats> NoopMessageBus::get_stats() { co_return MessageBusStats{}; }

MessageBusStats NoopMessageBus::stats() const { return {}; }

boost::asio::awaitable<Result<void>> NoopMessageBus::shutdown() { co_return Result<void>{}; }

// The id is not checked, so another module's id also yields 0 rather than PermissionDenied.
boost::asio::awaitable<Result<std::size_t>> NoopMessageBus::cleanup_module_endpoints(ModuleId) {
  co_return std::size_t{0};
}

}  // namespace kyr::core::message_bus
