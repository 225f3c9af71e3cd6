#pragma once
// The host's message bus. So far it keeps the configuration, the registry it resolves
// services through, the table of module handlers, its counters and its shutdown signal.
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "core/async/cancellation.hpp"
#include "core/message_bus/message_bus.hpp"

namespace kyr::core::registry {
class ModuleRegistry;
}  // namespace kyr::core::registry

namespace kyr::core::message_bus {

// Serves both faces: a bus can be handed to code expecting a module's bus, and each
// operation then behaves exactly as through MessageBus.
class AsyncMessageBus final : public MessageBus, public ModuleMessageBus {
 public:
  static std::shared_ptr<AsyncMessageBus> with_config(std::shared_ptr<registry::ModuleRegistry> registry,
                                                      MessageBusConfig config);
  static std::shared_ptr<AsyncMessageBus> create(std::shared_ptr<registry::ModuleRegistry> registry) {
    return with_config(std::move(registry), MessageBusConfig{});
  }

  boost::asio::awaitable<Result<void>> send_message(ModuleId sender, MessageTarget target,
                                                    BusMessage message) override;
  boost::asio::awaitable<Result<Response>> send_request(ModuleId sender, MessageTarget target, BusMessage message,
                                                        Duration timeout) override;
  boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) override;
  boost::asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId sender, std::string pattern,
                                                             BusMessage message) override;
  boost::asio::awaitable<Result<void>> route_zero_copy(ModuleId sender, SharedBytes request) override;
  boost::asio::awaitable<MessageBusStats> get_stats() override;
  [[nodiscard]] MessageBusStats stats() const override;
  boost::asio::awaitable<Result<void>> shutdown() override;
  boost::asio::awaitable<std::size_t> cleanup_module_endpoints(ModuleId module) override;

  [[nodiscard]] const MessageBusConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<registry::ModuleRegistry>& registry() const { return registry_; }
  // The handler registered for `module`, if any.
  [[nodiscard]] std::optional<HandlerSender> handler(const ModuleId& module) const;
  [[nodiscard]] bool is_shut_down() const { return shutdown_token_.is_cancelled(); }

  AsyncMessageBus(std::shared_ptr<registry::ModuleRegistry> registry, MessageBusConfig config);

 private:
  struct Counters {
    std::atomic<std::uint64_t> messages_sent{0};
    std::atomic<std::uint64_t> messages_routed_local{0};
    std::atomic<std::uint64_t> target_resolutions{0};
    std::atomic<std::uint64_t> remote_routes{0};
    std::atomic<std::uint64_t> remote_fallbacks{0};
    std::atomic<std::uint64_t> capability_checks{0};
    std::atomic<std::uint64_t> capability_denials{0};
    std::atomic<std::uint64_t> provider_cache_hits{0};
    std::atomic<std::uint64_t> provider_cache_misses{0};
    std::atomic<std::uint64_t> admin_requests{0};
  };

  MessageBusConfig config_;
  std::shared_ptr<registry::ModuleRegistry> registry_;
  mutable std::shared_mutex handlers_mutex_;  // one map operation at a time, never across a wait
  std::unordered_map<ModuleId, HandlerSender> handlers_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  CancellationToken shutdown_token_;
};

}  // namespace kyr::core::message_bus
