/*
 * Puts a per-module gate in front of a shared bus. Outgoing calls first await check_rate_limit and
 * then go on with the stored module_id_ in place of the caller's sender. Handler registration and
 * endpoint clean-up take no token but compare the given id with module_id_ instead. Statistics are
 * forwarded as they are, and shutdown ends here.
 */
#include "core/message_bus/scoped_message_bus.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::message_bus {

ScopedMessageBus::ScopedMessageBus(ModuleId module_id, std::shared_ptr<MessageBus> bus)
    : ScopedMessageBus(std::move(module_id), std::move(bus), RateLimiter::create(kModuleMessageRate)) {}

// Both pointers are dereferenced later without a check, so neither may be null. Passing the same
// limiter to several instances would make them share one allowance.
ScopedMessageBus::ScopedMessageBus(ModuleId module_id, std::shared_ptr<MessageBus> bus,
                                   std::shared_ptr<RateLimiter> rate_limiter)
    : module_id_(std::move(module_id)), bus_(std::move(bus)), rate_limiter_(std::move(rate_limiter)) {}

// Shared first step of the four outgoing operations. A refusal is logged and turned into an error
// that the caller hands straight back.
boost::asio::awaitable<Result<void>> ScopedMessageBus::check_rate_limit() {
  const bool granted = co_await rate_limiter_->acquire();
  if (granted) co_return Result<void>{};
  const auto shown = module_id_.to_string();
  KYR_LOG_WARN(kScopedLogTarget, "Rate limit exceeded", {{"module_id", shown}});
  co_return fail(CoreError::runtime(fmt::format("Rate limit exceeded for module {}", shown)));
}

// The caller's sender is discarded unread: a module always sends as itself.
boost::asio::awaitable<Result<void>> ScopedMessageBus::send_message(ModuleId, MessageTarget target,
                                                                    BusMessage message) {
  // The token is taken before the shared bus is called, so a send that the bus then fails has
  // still used one.
  auto granted = co_await check_rate_limit();
  if (!granted) co_return granted;
  co_return co_await bus_->send_message(module_id_, std::move(target), std::move(message));
}

boost::asio::awaitable<Result<Response>> ScopedMessageBus::send_request(ModuleId, MessageTarget target,
                                                                        BusMessage message, Duration timeout) {
  auto granted = co_await check_rate_limit();
  // The error has to be moved into a new result, because Result<void> is not the type returned
  // here.
  if (!granted) co_return fail(std::move(granted.error()));
  co_return co_await bus_->send_request(module_id_, std::move(target), std::move(message), timeout);
}

boost::asio::awaitable<Result<void>> ScopedMessageBus::register_handler(ModuleId module, HandlerSender sender) {
  // Compares the whole id and refuses before the shared bus sees the handler, so one module cannot
  // take over another's messages.
  if (module != module_id_) {
    co_return fail(CoreError::permission_denied(fmt::format("module {} cannot register a handler for module {}",
                                                            module_id_.to_string(), module.to_string())));
  }
  co_return co_await bus_->register_handler(std::move(module), std::move(sender));
}

boost::asio::awaitable<Result<std::size_t>> ScopedMessageBus::send_broadcast(ModuleId, std::string pattern,
                                                                             BusMessage message) {
  auto granted = co_await check_rate_limit();
  if (!granted) co_return fail(std::move(granted.error()));
  co_return co_await bus_->send_broadcast(module_id_, std::move(pattern), std::move(message));
}

boost::asio::awaitable<Result<void>> ScopedMessageBus::route_zero_copy(ModuleId, SharedBytes request) {
  auto granted = co_await check_rate_limit();
  if (!granted) co_return granted;
  co_return co_await bus_->route_zero_copy(module_id_, std::move(request));
}

// These are the shared bus's own figures, not this module's portion of them.
boost::asio::awaitable<MessageBusStats> ScopedMessageBus::get_stats() { co_return co_await bus_->get_stats(); }

MessageBusStats ScopedMessageBus::stats() const { return bus_->stats(); }

boost::asio::awaitable<Result<void>> ScopedMessageBus::shutdown() { co_return Result<void>{}; }

boost::asio::awaitable<Result<std::size_t>> ScopedMessageBus::cleanup_module_endpoints(ModuleId module) {
  // Same ownership rule as for register_handler: a foreign id is refused before any endpoint is
  // touched.
  if (module != module_id_) {
    co_return fail(CoreError::permission_denied(fmt::format("module {} cannot clean up the endpoints of module {}",
                                                            module_id_.to_string(), module.to_string())));
  }
  co_return co_await bus_->cleanup_module_endpoints(std::move(module));
}

}  // namespace kyr::core::message_bus
