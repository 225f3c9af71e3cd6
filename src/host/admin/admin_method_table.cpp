#include "host/admin/admin_method_table.hpp"

#include <array>

namespace kyr::host {

namespace {

using core::Role;
using T = AdminParamType;
constexpr bool kOptional = false;

constexpr std::array<AdminParam, 0> kNone{};
constexpr std::array kModuleId{AdminParam{"module_id", T::String, true, "name-version, e.g. echo-wasm-0.1.0"}};
constexpr std::array kUnregister{
    AdminParam{"module_id", T::String, true, "name@version or name-version"}};
constexpr std::array kBundlePath{AdminParam{"bundle_path", T::String, true, "bundle file or module directory, as the host sees it"}};
constexpr std::array kDeployment{AdminParam{"deployment_config", T::Object, true, "the deployment configuration"}};
constexpr std::array kTrustAdd{AdminParam{"public_key", T::String, true, "64 hex digits"},
                               AdminParam{"role", T::String, true, "viewer, operator or admin"},
                               AdminParam{"comment", T::String, kOptional, "stored with the operator"}};
constexpr std::array kTrustKey{AdminParam{"public_key", T::String, true, "64 hex digits"}};
constexpr std::array kTrustUpdate{AdminParam{"public_key", T::String, true, "64 hex digits"},
                                  AdminParam{"role", T::String, true, "viewer, operator or admin"}};
constexpr std::array kSendMessage{
    AdminParam{"service", T::String, true, "service name the module provides"},
    AdminParam{"call_method", T::String, kOptional, "method of the service; default call"},
    AdminParam{"payload", T::Any, kOptional, "JSON payload; default {}"},
    AdminParam{"timeout", T::Integer, kOptional, "milliseconds"},
    AdminParam{"metadata", T::Object, kOptional, "headers, text values"},
    AdminParam{"module_id", T::String, kOptional, "name of the provider to prefer"}};
constexpr std::array kNodeJoin{AdminParam{"cluster_url", T::String, true, "address of a cluster member"}};
constexpr std::array kCommand{AdminParam{"command", T::Object, true, "the cluster command"}};
constexpr std::array kPolicyKey{AdminParam{"key", T::String, true, "fingerprint, its prefix or a name prefix"}};
constexpr std::array kAddNode{AdminParam{"node_id", T::String, true, "the node's id"},
                              AdminParam{"address", T::String, true, "host:port"}};
constexpr std::array kNodeId{AdminParam{"node_id", T::String, true, "the node's id"}};
constexpr std::array kCapabilities{AdminParam{"module_name", T::String, true, "name or name@version"},
                                   AdminParam{"capabilities", T::Array, true, "capability names"}};
constexpr std::array kGrant{AdminParam{"module_name", T::String, true, "name or name@version"},
                            AdminParam{"capabilities", T::Array, true, "capability names"},
                            AdminParam{"expires", T::Integer, kOptional, "seconds from now"}};
constexpr std::array kPolicyQuery{AdminParam{"tier", T::String, kOptional, "a tier as JSON text, e.g. \"Vendor\""},
                                  AdminParam{"show_revoked", T::Any, kOptional, "true to list revoked policies too"}};
constexpr std::array kPolicyAudit{AdminParam{"key", T::String, kOptional, "the policy's key"},
                                  AdminParam{"limit", T::Integer, kOptional, "entries; default 50"}};
constexpr std::array kModuleName{AdminParam{"module_name", T::String, true, "name or name@version"}};
constexpr std::array kLabels{AdminParam{"labels", T::Object, true, "label names to text values"}};
constexpr std::array kLabelKeys{AdminParam{"keys", T::Array, true, "label names"}};

constexpr std::array<AdminMethodSpec, 32> kTable{{
    {"getStatus", Role::Viewer, "host version, node, uptime and module health", kNone},
    {"listModules", Role::Viewer, "every registered module with its state", kNone},
    {"getModuleInfo", Role::Viewer, "one module's record", kModuleId},
    {"createWebSession", Role::Viewer, "a signed token for the web console", kNone},
    {"nodeStatus", Role::Viewer, "this node's role, leader and peers", kNone},
    {"registerModule", Role::Operator, "load and register a module from a bundle", kBundlePath},
    {"unregisterModule", Role::Operator, "unload and unregister a module", kUnregister},
    {"registerDeployment", Role::Operator, "record a deployment configuration", kDeployment},
    {"sendMessage", Role::Operator, "send a request to a service and wait for the reply", kSendMessage},
    {"trustAdd", Role::Admin, "add an operator", kTrustAdd},
    {"trustRemove", Role::Admin, "remove an operator", kTrustKey},
    {"trustUpdate", Role::Admin, "change an operator's role", kTrustUpdate},
    {"trustList", Role::Admin, "list the operators", kNone},
    {"clusterInfo", Role::Viewer, "the cluster's members (mesh)", kNone},
    {"clusterHealth", Role::Viewer, "the cluster's health (mesh)", kNone},
    {"clusterMetrics", Role::Viewer, "the cluster's metrics (mesh)", kNone},
    {"queryTrustPolicies", Role::Viewer, "the signing-key trust policies (mesh)", kPolicyQuery},
    {"getTrustPolicy", Role::Viewer, "one signing-key trust policy (mesh)", kPolicyKey},
    {"queryTrustAuditLog", Role::Viewer, "the trust-policy audit log (mesh)", kPolicyAudit},
    {"getNodeLabels", Role::Viewer, "this node's labels (mesh)", kNone},
    {"capabilityList", Role::Viewer, "a module's capability overrides (mesh)", kModuleName},
    {"nodeJoin", Role::Operator, "join a cluster (mesh)", kNodeJoin},
    {"nodeLeave", Role::Operator, "leave the cluster (mesh)", kNone},
    {"clusterValidate", Role::Operator, "check the cluster's state (mesh)", kNone},
    {"addNode", Role::Operator, "add a node to the cluster (mesh)", kAddNode},
    {"removeNode", Role::Operator, "remove a node from the cluster (mesh)", kNodeId},
    {"setNodeLabels", Role::Operator, "set this node's labels (mesh)", kLabels},
    {"removeNodeLabels", Role::Operator, "remove labels of this node (mesh)", kLabelKeys},
    {"capabilityGrant", Role::Operator, "grant capabilities to a module (mesh)", kGrant},
    {"capabilityRevoke", Role::Operator, "revoke capabilities of a module (mesh)", kCapabilities},
    // A raw command can rewrite the cluster's session secret, which signs every web
    // session: only an Admin may propose one.
    {"proposeCommand", Role::Admin, "propose a raw cluster command (mesh)", kCommand},
    {"capabilityClear", Role::Admin, "clear a module's capability overrides (mesh)", kModuleName},
}};

}  // namespace

std::span<const AdminMethodSpec> admin_method_table() { return kTable; }

const AdminMethodSpec* find_admin_method_spec(std::string_view name) {
  for (const auto& spec : kTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string_view admin_param_type_name(AdminParamType type) {
  switch (type) {
    case AdminParamType::String: return "string";
    case AdminParamType::Integer: return "integer";
    case AdminParamType::Object: return "object";
    case AdminParamType::Array: return "array";
    case AdminParamType::Any: return "any";
  }
  return "any";
}

}  // namespace kyr::host
