#pragma once
// The two faces of a bus: MessageBus for host code and the runtimes, ModuleMessageBus
// for a module (normally through its scoped bus). Both list the same nine operations in
// the same order, with the same arguments and results.
//
// Every asynchronous operation takes its arguments by value, so the pending operation
// owns them. A `Response::Error` from a handler is a success of the bus; CoreError stands
// for failures of the bus itself (size, capability, resolution, queue, timeout, closed
// reply channel). There is no operation that removes a handler: a later
// register_handler for the same module replaces the earlier entry.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/types/duration.hpp"
#include "core/types/message_target.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::message_bus {

inline constexpr std::string_view kMessageBusLogTarget = "kyr_core::message_bus";

struct MessageBusConfig {
  // Items all eight shard queues may hold together; each shard gets max(total / 8, 100).
  std::uint64_t total_queue_capacity = 150000;
  std::uint64_t max_message_size = 1048576;  // a payload of exactly this size passes
  std::uint64_t provider_cache_ttl_ms = 100;  // 0 turns the cache off

  bool operator==(const MessageBusConfig&) const = default;
};

struct MessageBusStats {
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_delivered = 0;
  std::uint64_t delivery_failures = 0;
  std::uint64_t messages_routed_local = 0;
  std::uint64_t queue_depth = 0;
  std::uint64_t avg_latency_us = 0;
  std::uint64_t p50_latency_us = 0;
  std::uint64_t p99_latency_us = 0;
  std::uint64_t p999_latency_us = 0;
  std::uint64_t target_resolutions = 0;
  std::uint64_t remote_routes = 0;
  std::uint64_t remote_fallbacks = 0;
  std::uint64_t capability_checks = 0;
  std::uint64_t capability_denials = 0;
  std::uint64_t provider_cache_hits = 0;
  std::uint64_t provider_cache_misses = 0;
  std::uint64_t admin_requests = 0;
  std::uint64_t dead_letter_queue_len = 0;
  std::uint64_t dead_letters_total = 0;

  bool operator==(const MessageBusStats&) const = default;
};

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  // 1. Ok once the message is queued; does not wait for the delivery.
  virtual boost::asio::awaitable<Result<void>> send_message(ModuleId sender, MessageTarget target,
                                                            BusMessage message) = 0;
  // 2. The handler's Response, waited for at most `timeout`.
  virtual boost::asio::awaitable<Result<Response>> send_request(ModuleId sender, MessageTarget target,
                                                                BusMessage message, Duration timeout) = 0;
  // 3. Replaces (and drops) a sender registered earlier for the same module. Always Ok.
  virtual boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) = 0;
  // 4. The number of providers of `pattern` the message was queued to (at least 1).
  virtual boost::asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId sender, std::string pattern,
                                                                     BusMessage message) = 0;
  // 5. Queues an encoded ServiceRequest, unchanged, to a provider of its service.
  virtual boost::asio::awaitable<Result<void>> route_zero_copy(ModuleId sender, SharedBytes request) = 0;
  // 6. Never waits.
  virtual boost::asio::awaitable<MessageBusStats> get_stats() = 0;
  // 7.
  [[nodiscard]] virtual MessageBusStats stats() const = 0;
  // 8.
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
  // 9. Removes the dynamic endpoints `module` owns; the number removed. The host's bus
  // never fails; a module's scoped bus refuses another module with PermissionDenied.
  virtual boost::asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId module) = 0;
};

// A module's view of the bus: the same operations as MessageBus. A bus handed to a
// module through this face behaves exactly as through MessageBus.
class ModuleMessageBus {
 public:
  virtual ~ModuleMessageBus() = default;

  virtual boost::asio::awaitable<Result<void>> send_message(ModuleId sender, MessageTarget target,
                                                            BusMessage message) = 0;
  virtual boost::asio::awaitable<Result<Response>> send_request(ModuleId sender, MessageTarget target,
                                                                BusMessage message, Duration timeout) = 0;
  virtual boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) = 0;
  virtual boost::asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId sender, std::string pattern,
                                                                     BusMessage message) = 0;
  virtual boost::asio::awaitable<Result<void>> route_zero_copy(ModuleId sender, SharedBytes request) = 0;
  virtual boost::asio::awaitable<MessageBusStats> get_stats() = 0;
  [[nodiscard]] virtual MessageBusStats stats() const = 0;
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
  virtual boost::asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId module) = 0;
};

}  // namespace kyr::core::message_bus
