#include "core/event_bus/topic_permission.hpp"

#include <fmt/format.h>

namespace kyr::core {

Result<void> check_topic_permission(const RequestContext& context, std::string_view topic) {
  // The host publishes its own events under "sys.": checked before the length rule, since
  // a subscription to "sys.*" is checked as the four bytes "sys.".
  if (topic.starts_with("sys.") || topic.starts_with("system.")) {
    if (context.has("rbac.admin")) return {};
    return std::unexpected(CoreError::permission_denied(fmt::format("Topic '{}' requires rbac.admin capability", topic)));
  }
  if (topic.size() <= 6) return {};
  if (topic.starts_with("security.")) {
    if (context.has("rbac.operator") || context.has("rbac.admin")) return {};
    return std::unexpected(CoreError::permission_denied(
        fmt::format("Topic '{}' requires rbac.operator or rbac.admin capability", topic)));
  }
  constexpr std::string_view kModule = "module.";
  if (topic.starts_with(kModule)) {
    const auto rest = topic.substr(kModule.size());
    const auto owner = rest.substr(0, rest.find('.'));
    if (owner == context.module.name || context.has("rbac.admin")) return {};
    return std::unexpected(CoreError::permission_denied(
        fmt::format("Topic '{}' requires ownership of module '{}' or rbac.admin capability", topic, owner)));
  }
  return {};
}

}  // namespace kyr::core
