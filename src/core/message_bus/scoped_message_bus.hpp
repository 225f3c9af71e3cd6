#pragma once
// The bus as one module holds it: every message, request, broadcast and zero-copy route
// takes a token from the module's own limiter (1000 per second) and travels under the
// module's own id, whatever sender the caller named. Operations that reach beyond the
// module are refused: a handler or endpoint clean-up for another module fails with
// PermissionDenied, and shutdown leaves the shared bus running.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/async/rate_limiter.hpp"
#include "core/message_bus/message_bus.hpp"

namespace kyr::core::message_bus {

inline constexpr std::string_view kScopedLogTarget = "kyr_core::message_bus::scoped";
// Message operations per second (and burst) each module may make.
inline constexpr std::uint64_t kModuleMessageRate = 1000;

class ScopedMessageBus final : public ModuleMessageBus {
 public:
  // A limiter of its own at kModuleMessageRate. Validates nothing, cannot fail.
  ScopedMessageBus(ModuleId module_id, std::shared_ptr<MessageBus> bus);
  // With a given limiter (tests pass one on an injected clock).
  ScopedMessageBus(ModuleId module_id, std::shared_ptr<MessageBus> bus, std::shared_ptr<RateLimiter> rate_limiter);
  static std::shared_ptr<ScopedMessageBus> create(ModuleId module_id, std::shared_ptr<MessageBus> bus) {
    return std::make_shared<ScopedMessageBus>(std::move(module_id), std::move(bus));
  }

  // Rate-limited; a refusal is Runtime "Rate limit exceeded for module {}" and the
  // host's bus is not called.
  boost::asio::awaitable<Result<void>> send_message(ModuleId sender, MessageTarget target,
                                                    BusMessage message) override;
  boost::asio::awaitable<Result<Response>> send_request(ModuleId sender, MessageTarget target, BusMessage message,
                                                        Duration timeout) override;
  // Only for the module's own id.
  boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) override;
  boost::asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId sender, std::string pattern,
                                                             BusMessage message) override;
  boost::asio::awaitable<Result<void>> route_zero_copy(ModuleId sender, SharedBytes request) override;
  boost::asio::awaitable<MessageBusStats> get_stats() override;
  [[nodiscard]] MessageBusStats stats() const override;
  // Ok, without touching the shared bus: a module cannot stop the host's bus.
  boost::asio::awaitable<Result<void>> shutdown() override;
  // Only for the module's own id.
  boost::asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId module) override;

  [[nodiscard]] const ModuleId& module_id() const { return module_id_; }

 private:
  boost::asio::awaitable<Result<void>> check_rate_limit();

  ModuleId module_id_;
  std::shared_ptr<MessageBus> bus_;
  std::shared_ptr<RateLimiter> rate_limiter_;
};

}  // namespace kyr::core::message_bus
