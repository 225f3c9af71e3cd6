#pragma once
// The bus a module without the messaging capability receives: sending, requesting,
// broadcasting, zero-copy routing and handler registration fail with the message-bus
// refusal text; statistics are zeros, shutdown succeeds and clean-up removes nothing.
// Holds no state and never logs.
#include <memory>

#include "core/message_bus/message_bus.hpp"

namespace kyr::core::message_bus {

class NoopMessageBus final : public ModuleMessageBus {
 public:
  static std::shared_ptr<NoopMessageBus> create() { return std::make_shared<NoopMessageBus>(); }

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
  boost::asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId module) override;
};

}  // namespace kyr::core::message_bus
