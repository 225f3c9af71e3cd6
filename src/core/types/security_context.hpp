#pragma once
// The caller context carried by security errors of the event bus.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core {

enum class SecurityLevel : std::uint8_t {
  Public = 0,
  Authenticated = 1,
  Privileged = 2,
  Admin = 3,
};

// The variant name, e.g. Public.
[[nodiscard]] std::string_view debug_string(SecurityLevel level);

struct SecurityContext {
  std::optional<std::string> identity;
  std::optional<std::string> token;
  std::vector<std::string> permissions;
  SecurityLevel level = SecurityLevel::Public;
  std::optional<std::string> source_ip;

  // SecurityContext { identity: None, token: None, permissions: [], level: Public, source_ip: None }
  [[nodiscard]] std::string debug_string() const;
};

}  // namespace kyr::core
