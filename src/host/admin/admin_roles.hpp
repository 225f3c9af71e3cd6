#pragma once
// The role each admin method requires, and the rule a caller's role is judged by.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/types/operator_entry.hpp"

namespace kyr::host {

struct AdminMethodNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

using AdminMethodRoles = std::unordered_map<std::string, core::Role, AdminMethodNameHash, std::equal_to<>>;

// Method name (exact, case-sensitive) to the least role that may call it. Built once,
// on first use, then only read; safe from any thread.
[[nodiscard]] const AdminMethodRoles& admin_method_roles();

// None when `method` is no admin method.
[[nodiscard]] std::optional<core::Role> required_role(std::string_view method);

// Whether `role` may call `method`: a name outside the table is refused for every role.
[[nodiscard]] bool role_allows(core::Role role, std::string_view method);

}  // namespace kyr::host
