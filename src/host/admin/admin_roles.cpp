#include "host/admin/admin_roles.hpp"

#include <utility>

namespace kyr::host {

using core::Role;

const AdminMethodRoles& admin_method_roles() {
  static const AdminMethodRoles table = [] {
    static constexpr std::pair<std::string_view, Role> kRows[] = {
        {"getStatus", Role::Viewer},
        {"listModules", Role::Viewer},
        {"getModuleInfo", Role::Viewer},
        {"createWebSession", Role::Viewer},
        {"nodeStatus", Role::Viewer},
        {"clusterInfo", Role::Viewer},
        {"clusterHealth", Role::Viewer},
        {"clusterMetrics", Role::Viewer},
        {"queryTrustPolicies", Role::Viewer},
        {"getTrustPolicy", Role::Viewer},
        {"queryTrustAuditLog", Role::Viewer},
        {"getNodeLabels", Role::Viewer},
        {"capabilityList", Role::Viewer},
        {"registerModule", Role::Operator},
        {"unregisterModule", Role::Operator},
        {"registerDeployment", Role::Operator},
        {"nodeJoin", Role::Operator},
        {"nodeLeave", Role::Operator},
        {"clusterValidate", Role::Operator},
        {"addNode", Role::Operator},
        {"removeNode", Role::Operator},
        {"setNodeLabels", Role::Operator},
        {"removeNodeLabels", Role::Operator},
        {"capabilityGrant", Role::Operator},
        {"capabilityRevoke", Role::Operator},
        {"sendMessage", Role::Operator},
        // A raw command can rewrite the cluster's session secret, which signs every web
        // session: only an Admin may propose one.
        {"proposeCommand", Role::Admin},
        {"trustAdd", Role::Admin},
        {"trustRemove", Role::Admin},
        {"trustUpdate", Role::Admin},
        {"trustList", Role::Admin},
        {"capabilityClear", Role::Admin},
    };
    AdminMethodRoles rows;
    for (const auto& [name, role] : kRows) rows.emplace(std::string(name), role);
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
