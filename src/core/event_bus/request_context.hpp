#pragma once
// RequestContext: the caller on whose capabilities every event-bus RBAC decision rests.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/types/module_id.hpp"

namespace kyr::core {

struct RequestContext {
  ModuleId module;
  std::vector<std::string> capabilities;
  std::unordered_set<std::string> capability_set;  // the same names, for membership tests
  std::string request_id;
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;  // not read by the bus
  std::chrono::system_clock::time_point created_at;
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};

  // The constructor callers outside the bus use; user id absent, trace ids random.
  static RequestContext make(ModuleId module, std::vector<std::string> capabilities, std::string request_id);

  [[nodiscard]] bool has(std::string_view capability) const {
    return capability_set.contains(std::string(capability));
  }
};

}  // namespace kyr::core
