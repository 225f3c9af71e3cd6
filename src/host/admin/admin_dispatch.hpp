#pragma once
// The admin request dispatcher: every request after the handshake passes here. It
// re-reads the caller's role in the trust store (a removed or re-graded operator is
// caught on the next request), checks the role the method requires, runs the method
// and writes the outcome to the audit log before the reply goes back.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/rbac/audit.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/admin_methods.hpp"
#include "host/admin/admin_session.hpp"

namespace kyr::host {

// Finds a method's handler by name; tests hand in their own.
using AdminMethodLookup = std::function<AdminMethodHandler(std::string_view)>;

// Never fails: refusals and errors are replies {"error": text, "success": false}. Uses the
// context's trust store (absent: RBAC off, no re-check) and audit logger (absent: no
// events). A handler that throws is answered with "Internal error".
[[nodiscard]] boost::asio::awaitable<nlohmann::json> handle_admin_request(
    const nlohmann::json& request, const AdminSession& session, std::shared_ptr<AdminContext> context,
    AdminMethodLookup lookup = find_admin_method);

// Appends one event of `session` (the time now, its id and key, `role`) to `logger`.
core::rbac::RbacResult<void> write_session_event(core::rbac::AuditLogger& logger, const AdminSession& session,
                                                 core::Role role, std::string_view operation, std::string_view result,
                                                 std::string details);

// The audit result of a handled method's reply: "success" when "success" is true, or
// when the reply carries neither "success" nor an error text (the plain result replies);
// "failed" otherwise.
[[nodiscard]] std::string_view audit_result_of(const nlohmann::json& reply);

// A copy of `value` for log lines: members named like a credential ("token", "secret",
// "seed", "private...") hold "<redacted>", at any depth.
[[nodiscard]] nlohmann::json redacted_for_log(const nlohmann::json& value);

}  // namespace kyr::host
