#include "core/message_bus/async_message_bus.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/log/log.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

AsyncMessageBus::AsyncMessageBus(std::shared_ptr<registry::ModuleRegistry> registry, MessageBusConfig config)
    : config_(config), registry_(std::move(registry)) {}

std::shared_ptr<AsyncMessageBus> AsyncMessageBus::with_config(std::shared_ptr<registry::ModuleRegistry> registry,
                                                              MessageBusConfig config) {
  return std::make_shared<AsyncMessageBus>(std::move(registry), config);
}

boost::asio::awaitable<Result<void>> AsyncMessageBus::register_handler(ModuleId module, HandlerSender sender) {
  KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Registering handler for module {}", module.to_string()));
  std::optional<HandlerSender> replaced;
  {
    std::unique_lock lock(handlers_mutex_);
    auto [it, inserted] = handlers_.try_emplace(std::move(module), sender);
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    }
  }
  // The older sender goes here, outside the lock: its channel closes once no sender is left.
  replaced.reset();
  co_return Result<void>{};
}

std::optional<HandlerSender> AsyncMessageBus::handler(const ModuleId& module) const {
  std::shared_lock lock(handlers_mutex_);
  auto it = handlers_.find(module);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

MessageBusStats AsyncMessageBus::stats() const {
  const auto& c = *counters_;
  MessageBusStats s;
  s.messages_sent = c.messages_sent.load();
  s.messages_routed_local = c.messages_routed_local.load();
  s.target_resolutions = c.target_resolutions.load();
  s.remote_routes = c.remote_routes.load();
  s.remote_fallbacks = c.remote_fallbacks.load();
  s.capability_checks = c.capability_checks.load();
  s.capability_denials = c.capability_denials.load();
  s.provider_cache_hits = c.provider_cache_hits.load();
  s.provider_cache_misses = c.provider_cache_misses.load();
  s.admin_requests = c.admin_requests.load();
  return s;
}

boost::asio::awaitable<MessageBusStats> AsyncMessageBus::get_stats() { co_return stats(); }

boost::asio::awaitable<Result<void>> AsyncMessageBus::shutdown() {
  KYR_LOG_DEBUG(kMessageBusLogTarget, "Shutting down AsyncMessageBus");
  shutdown_token_.cancel();
  co_return Result<void>{};
}

// Sending, broadcast, zero-copy routing and endpoint clean-up follow with the shard queues.
boost::asio::awaitable<Result<void>> AsyncMessageBus::send_message(ModuleId, MessageTarget, BusMessage) {
  co_return fail(CoreError::runtime("Sending is not available yet"));
}
boost::asio::awaitable<Result<Response>> AsyncMessageBus::send_request(ModuleId, MessageTarget, BusMessage, Duration) {
  co_return fail(CoreError::runtime("Sending is not available yet"));
}
boost::asio::awaitable<Result<std::size_t>> AsyncMessageBus::send_broadcast(ModuleId, std::string, BusMessage) {
  co_return fail(CoreError::runtime("Sending is not available yet"));
}
boost::asio::awaitable<Result<void>> AsyncMessageBus::route_zero_copy(ModuleId, SharedBytes) {
  co_return fail(CoreError::runtime("Sending is not available yet"));
}
boost::asio::awaitable<std::size_t> AsyncMessageBus::cleanup_module_endpoints(ModuleId) { co_return 0; }

}  // namespace kyr::core::message_bus
