#include "host/admin/admin_roles.hpp"

#include <utility>

#include "host/admin/admin_method_table.hpp"

namespace kyr::host {

using core::Role;

const AdminMethodRoles& admin_method_roles() {
  static const AdminMethodRoles table = [] {
    AdminMethodRoles rows;
    for (const auto& spec : admin_method_table()) rows.emplace(std::string(spec.name), spec.role);
    return rows;
  }();
  return table;
}

std::optional<Role> required_role(std::string_view method) {
  const auto& table = admin_method_roles();
  const auto it = table.find(method);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool role_allows(Role role, std::string_view method) {
  const auto required = required_role(method);
  return required && static_cast<int>(role) >= static_cast<int>(*required);
}

}  // namespace kyr::host
