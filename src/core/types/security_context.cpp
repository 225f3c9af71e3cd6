#include "core/types/security_context.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::core {

std::string_view debug_string(SecurityLevel level) {
  switch (level) {
    case SecurityLevel::Public: return "Public";
    case SecurityLevel::Authenticated: return "Authenticated";
    case SecurityLevel::Privileged: return "Privileged";
    case SecurityLevel::Admin: return "Admin";
  }
  return "Unknown";  // only reachable through a cast from an out-of-range byte
}

std::string SecurityContext::debug_string() const {
  return fmt::format(
      "SecurityContext {{ identity: {}, token: {}, permissions: {}, level: {}, source_ip: {} }}",
      debug_optional(identity), debug_optional(token), debug_list(permissions),
      kyr::core::debug_string(level), debug_optional(source_ip));
}

}  // namespace kyr::core
