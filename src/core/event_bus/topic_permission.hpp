#pragma once
// The reserved topic prefixes ("sys.", "system.", "security.", "module.") and who may use them. Logs nothing: callers log refusals.
#include <string_view>

#include "core/errors/core_error.hpp"
#include "core/event_bus/request_context.hpp"

namespace kyr::core {

// PermissionDenied naming `topic` when the caller may not use it.
Result<void> check_topic_permission(const RequestContext& context, std::string_view topic);

}  // namespace kyr::core
