#pragma once
// The handlers of the admin methods, found by their exact (case-sensitive) name. The
// dispatcher has already checked the session and the role when it calls one; each
// handler answers with its reply object and never throws.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/admin/admin_context.hpp"
#include "host/admin/admin_session.hpp"

namespace kyr::host {

inline constexpr std::string_view kAdminServiceTarget = "kyr_host::airlock::admin_service";

using AdminMethodHandler = boost::asio::awaitable<nlohmann::json> (*)(const nlohmann::json& request,
                                                                     const AdminSession& session,
                                                                     std::shared_ptr<AdminContext> context);

// nullptr when no method has that name.
[[nodiscard]] AdminMethodHandler find_admin_method(std::string_view name);

}  // namespace kyr::host
