/*
 * Puts each admin request through one path: find the method name, settle the effective role, check
 * permission, run the handler, audit the outcome. The permission check comes before the handler
 * lookup, so a caller who is not allowed a method is not told whether it exists. The session's own
 * role is never changed; the store's current role replaces it for one request at a time. The
 * remaining functions write audit events, derive their result and details from a reply, and mask
 * credentials for log lines.
 */
#include "host/admin/admin_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>

#include "core/formats/rfc3339.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/metrics.hpp"
#include "host/admin/admin_roles.hpp"

namespace kyr::host {

namespace asio = boost::asio;
using core::Role;
using core::role_name;

namespace {

nlohmann::json refusal(std::string error) { return {{"error", std::move(error)}, {"success", false}}; }

// Writes one event of the session; a failed write is logged with `failure` ("...: {}").
void audit(core::rbac::AuditLogger* logger, const AdminSession& session, Role role, std::string_view operation,
           std::string_view result, std::string details, std::string_view failure) {
  if (!logger) return;
  auto written = write_session_event(*logger, session, role, operation, result, std::move(details));
  // The format string arrives at run time, so the compiler cannot check it; a `failure` with more
  // than one placeholder would throw here.
  if (!written) KYR_LOG_ERROR(kAdminServiceTarget, fmt::format(fmt::runtime(failure), written.error().to_string()));
}

// Prefers the error text, then the module id, then a fixed phrase: {"module_id": "m1"} gives
// "module_id: m1".
std::string audit_details_of(const nlohmann::json& reply) {
  if (reply.is_object()) {
    if (const auto it = reply.find("error"); it != reply.end() && it->is_string()) return it->get<std::string>();
    if (const auto it = reply.find("module_id"); it != reply.end() && it->is_string()) {
      return fmt::format("module_id: {}", it->get_ref<const std::string&>());
    }
  }
  return "operation completed";
}

// Ignores letter case and looks for the words anywhere in the name, except that "private" must
// start it: "API_Token" and "private_key" match, "is_private" does not.
bool credential_name(std::string_view key) {
  std::string lower(key);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("seed") != std::string::npos || lower.starts_with("private");
}

asio::awaitable<nlohmann::json> run_handler(AdminMethodHandler handler, const nlohmann::json& request,
                                            const AdminSession& session, std::shared_ptr<AdminContext> context,
                                            std::string_view method) {
  try {
    // Awaited inside the try, since a handler that is a coroutine throws when awaited and not when
    // called. The exception's text goes to the log only; the client gets the fixed refusal.
    co_return co_await handler(request, session, std::move(context));
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Admin method {} failed: {}", method, e.what()));
  } catch (...) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Admin method {} failed", method));
  }
  co_return refusal("Internal error");
}

}  // namespace

core::rbac::RbacResult<void> write_session_event(core::rbac::AuditLogger& logger, const AdminSession& session,
                                                 Role role, std::string_view operation, std::string_view result,
                                                 std::string details) {
  // A session id that does not parse is written as the nil UUID, so the event is still recorded.
  auto id = core::Uuid::parse(session.session_id);
  return logger.write_audit_event(core::rbac::AuditEvent{
      .timestamp = core::utc_now(),
      .session_id = id ? *id : core::Uuid::nil(),
      .public_key = session.public_key,
      .role = role,
      .operation = std::string(operation),
      .result = std::string(result),
      .details = std::move(details),
  });
}

std::string_view audit_result_of(const nlohmann::json& reply) {
  if (!reply.is_object()) return "failed";
  const auto success = reply.find("success");
  // A present "success" decides alone: {"success": true, "error": "x"} counts as success, and
  // {"success": "true"} as failed because it is text and not a boolean.
  if (success != reply.end()) return success->is_boolean() && success->get<bool>() ? "success" : "failed";
  const auto error = reply.find("error");
  return error == reply.end() || error->is_null() ? "success" : "failed";
}

nlohmann::json redacted_for_log(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      // The name is tested before the value, so a whole object under "secret" is replaced and not
      // searched.
      out[key] = credential_name(key) ? nlohmann::json("<redacted>") : redacted_for_log(member);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(redacted_for_log(item));
    return out;
  }
  return value;
}

asio::awaitable<nlohmann::json> handle_admin_request(const nlohmann::json& request, const AdminSession& session,
                                                     std::shared_ptr<AdminContext> context, AdminMethodLookup lookup) {
  const nlohmann::json* method_value = nullptr;
  if (request.is_object()) {
    if (const auto it = request.find("method"); it != request.end() && it->is_string()) method_value = &*it;
  }
  if (!method_value) co_return refusal("Missing 'method' field in request");
  // A reference into `request`, used again after the handler has run, so the request must stay
  // alive and unchanged until the reply is returned.
  const std::string& method = method_value->get_ref<const std::string&>();
  KYR_LOG_DEBUG(kAdminServiceTarget, fmt::format("Handling RPC method: {} for session: role={}, public_key={}", method,
                                                 role_name(session.role), session.public_key));

  // Held here: the handler may outlive the caller's copy of the context.
  const std::shared_ptr<core::rbac::AuditLogger> audit_logger = context ? context->audit_logger : nullptr;
  core::rbac::AuditLogger* logger = audit_logger.get();
  const std::shared_ptr<core::rbac::TrustStore> trust_store = context ? context->trust_store : nullptr;
  core::rbac::TrustStore* store = trust_store.get();

  Role effective = session.role;
  if (store) {
    const auto current = store->get_role(session.public_key);
    if (!current) {
      KYR_LOG_WARN(kAdminServiceTarget, fmt::format("Operator removed mid-session: public_key={}", session.public_key));
      audit(logger, session, session.role, method, "revoked", "Operator removed from trust store during active session",
            "Failed to log revocation detection: {}");
      co_return refusal(
          "Access revoked: your operator credentials have been removed. Please contact an administrator.");
    }
    // A changed role is recorded, not refused. The session keeps its old role, so the event is
    // written again on each request until the two agree.
    if (*current != session.role) {
      KYR_LOG_WARN(kAdminServiceTarget,
                   fmt::format("Role changed mid-session: public_key={}, session_role={}, current_role={}",
                               session.public_key, role_name(session.role), role_name(*current)));
      audit(logger, session, session.role, method, "role_changed",
            fmt::format("Session role {} differs from current role {}", role_name(session.role), role_name(*current)),
            "Failed to log role change detection: {}");
    }
    // The store wins in both directions: a lowered or a raised role applies from this request on,
    // without a new handshake.
    effective = *current;
  }

  const bool allowed = role_allows(effective, method);
  core::rbac::record_permission_check(role_name(effective), method, allowed);
  if (!allowed) {
    KYR_LOG_WARN(kAdminServiceTarget,
                 fmt::format("Permission denied: effective_role={}, method={}", role_name(effective), method));
    audit(logger, session, effective, method, "denied",
          fmt::format("Insufficient permissions (effective_role={}, session_role={})", role_name(effective),
                      role_name(session.role)),
          "Failed to log denied operation: {}");
    co_return refusal(fmt::format("Permission denied: operation '{}' requires higher privileges", method));
  }

  nlohmann::json reply;
  const AdminMethodHandler handler = lookup ? lookup(method) : nullptr;
  if (!handler) {
    reply = refusal(fmt::format("Unknown method: {}", method));
  } else {
    reply = co_await run_handler(handler, request, session, context, method);
  }
  audit(logger, session, effective, method, audit_result_of(reply), audit_details_of(reply),
        "Failed to log operation: {}");
  co_return reply;
}

}  // namespace kyr::host
