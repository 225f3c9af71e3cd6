#pragma once
// The two faces of a bus: MessageBus for host code and the runtimes, ModuleMessageBus
// for a module (normally through its scoped bus). Both list the same operations.
// Only the operations that exist so far are declared; sending follows with the bus.
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"

namespace kyr::core::message_bus {

inline constexpr std::string_view kMessageBusLogTarget = "kyr_core::message_bus";

struct MessageBusConfig {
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

  // Replaces (and drops) a sender registered earlier for the same module.
  virtual boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) = 0;
  virtual boost::asio::awaitable<MessageBusStats> get_stats() = 0;
  [[nodiscard]] virtual MessageBusStats stats() const = 0;
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
};

class ModuleMessageBus {
 public:
  virtual ~ModuleMessageBus() = default;

  virtual boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) = 0;
  virtual boost::asio::awaitable<MessageBusStats> get_stats() = 0;
  [[nodiscard]] virtual MessageBusStats stats() const = 0;
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
};

}  // namespace kyr::core::message_bus
