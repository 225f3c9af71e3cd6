#pragma once
// The buffers exchanged with SDK modules: a handle request (length-prefixed SdkMessage
// and SdkCallContext), its SdkResponse, and the SdkModuleContext of init and on-ready.
// Synchronous and silent; every fault is returned.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/runtime/native/native_library.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::runtime::native {

struct MessageSecurity {
  std::uint8_t level = 0;
  std::optional<std::string> identity;
  std::optional<std::string> authorization;
  std::optional<std::string> forwarded_for;
  std::vector<std::string> scopes;
};

struct MessageLease {
  std::string holder;
  std::chrono::system_clock::time_point granted;
  std::optional<std::chrono::system_clock::time_point> expires;
};

// Travels with every message handed to a native module.
struct MessageContext {
  std::array<std::uint8_t, 16> context_id{};
  ModuleId caller;
  std::chrono::system_clock::time_point timestamp;
  std::map<std::string, std::string> attributes;
  MessageSecurity security;
  std::optional<MessageLease> lease;
  std::string request_id;
  std::optional<std::string> reply_to;
  std::string target;
};

// The parts of a module's context that SDK modules receive.
struct SdkModuleContextParts {
  ModuleId module_id;
  std::string name, version, description, author;
  std::uint8_t module_kind = 0;
  std::optional<std::string> check_service;
  std::vector<std::string> tags;
  std::vector<std::string> provided_services;
  std::vector<std::string> required_services;
};

// Priority 1..4 to the wire's ordinal and back (other values read as 2).
[[nodiscard]] std::uint16_t priority_ordinal(std::uint8_t priority);
[[nodiscard]] std::uint8_t priority_from_ordinal(std::uint16_t ordinal);

[[nodiscard]] std::vector<std::uint8_t> build_handle_request(const message_bus::BusMessage& message,
                                                             const MessageContext& context);
[[nodiscard]] std::vector<std::uint8_t> encode_module_context(const SdkModuleContextParts& parts);

// A module's error answer as the host's error.
[[nodiscard]] CoreError sdk_error_to_core(std::uint16_t code, std::string message, std::string details);

// A target with a colon names a module ("name@version/instance"); others a service.
[[nodiscard]] MessageTarget parse_forward_target(const std::string& target);

// The module's answer, or CoreError::Configuration naming what could not be read, or
// the mapped error of an error answer.
[[nodiscard]] Result<message_bus::Response> decode_sdk_response(std::span<const std::uint8_t> bytes);

using SdkCallFn = SdkBuffer (*)(const std::uint8_t*, std::size_t);
using SdkReleaseFn = void (*)(std::uint8_t*, std::size_t);
using SdkLifecycleFn = std::uint8_t (*)(const std::uint8_t*, std::size_t);

// One handle call; the response buffer goes back through `release` once read.
[[nodiscard]] ResultOf<message_bus::Response, std::string> sdk_handle(SdkCallFn handle, SdkReleaseFn release,
                                                                       const message_bus::BusMessage& message,
                                                                       const MessageContext& context);
[[nodiscard]] ResultOf<void, std::string> sdk_init(SdkLifecycleFn init, const SdkModuleContextParts& parts);
[[nodiscard]] ResultOf<void, std::string> sdk_on_ready(SdkLifecycleFn on_ready, const SdkModuleContextParts& parts);

}  // namespace kyr::core::runtime::native
