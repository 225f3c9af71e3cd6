// The methods that need the mesh. A standalone host answers each after the checks that
// come before its mode check. On a mesh node they go as far as the mesh interface
// reaches: it exposes neither a Raft handle nor the mesh database, so a write through
// Raft meets "Raft node not initialized" and a database read reports the storage as
// unavailable.
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/types/kyr_command_json.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"
#include "host/admin/command_actor.hpp"

namespace kyr::host::admin {

namespace {

constexpr std::string_view kNoNodes = "Mesh cluster has no available nodes";
constexpr std::string_view kNoStorage = "mesh storage not available on this node";
constexpr std::string_view kLabelsStandalone = "Mesh not available (standalone mode)";



// The "capabilities" array of a grant or revoke; the error text otherwise.
std::variant<std::vector<std::string>, std::string> capabilities_param(const Json& request) {
  const auto it = request.find("capabilities");
  if (it == request.end()) return std::string("Missing 'capabilities' parameter");
  if (!it->is_array()) return std::string("capabilities must be an array");
  if (it->empty()) return std::string("capabilities array cannot be empty");
  std::vector<std::string> out;
  for (const auto& element : *it) {
    if (!element.is_string()) return std::string("capabilities array must contain strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Grant, revoke and clear: mode, parameters, the first node, then its Raft.
boost::asio::awaitable<Json> capability_method(const Json& request, Context context, std::string_view method,
                                               bool with_capabilities) {
  KYR_LOG_DEBUG(kAdminServiceTarget, fmt::format("Handling {} RPC", method));
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  if (!string_param(request, "module_name")) co_return error_reply("Missing 'module_name' parameter");
  if (with_capabilities) {
    auto caps = capabilities_param(request);
    if (auto* text = std::get_if<std::string>(&caps)) co_return error_reply(*text);
  }
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply(kNoNodes);
  co_return error_reply("Raft node not initialized");
}

}  // namespace

Reply propose_command(const Json& request, const AdminSession& session, Context context) {
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling proposeCommand RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  if (!request.is_object() || !request.contains("command")) co_return error_reply("Missing 'command' parameter");
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(request.at("command").dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    co_return error_reply(fmt::format("Invalid command format: {}", e.what()));
  }
  auto command = core::deserialize_kyr_command(value);
  if (!command) {
    const auto error = command.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to deserialize command: {}", error));
    co_return error_reply(fmt::format("Invalid command format: {}", error));
  }
  auto stamped = stamp_command_actor(std::move(*command), operator_actor(session.public_key));
  (void)stamped;
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  co_return error_reply("Raft node not initialized");
}

Reply query_trust_policies(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling queryTrustPolicies RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply(kNoNodes);
  co_return error_reply(fmt::format("Query failed: {}", kNoStorage));
}

Reply get_trust_policy(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling getTrustPolicy RPC");
  if (!context->mesh_cluster) co_return Json{{"error", kMeshModeRequired}, {"found", false}};
  if (!string_param(request, "key")) co_return Json{{"error", "Missing 'key' parameter"}, {"found", false}};
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply(kNoNodes);
  co_return Json{{"error", fmt::format("Query failed: {}", kNoStorage)}, {"found", false}};
}

Reply query_trust_audit_log(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling queryTrustAuditLog RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply(kNoNodes);
  co_return error_reply(fmt::format("Query failed: {}", kNoStorage));
}

Reply capability_grant(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  co_return co_await capability_method(request, std::move(context), "capabilityGrant", true);
}

Reply capability_revoke(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  co_return co_await capability_method(request, std::move(context), "capabilityRevoke", true);
}

Reply capability_clear(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  co_return co_await capability_method(request, std::move(context), "capabilityClear", false);
}

Reply get_node_labels(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  if (!context->mesh_cluster) co_return error_reply(kLabelsStandalone);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply("No mesh node available");
  auto record = node->record();
  co_return Json{{"labels", record.labels}, {"node_id", record.node_id}, {"success", true}};
}

namespace {

bool strings_object(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

bool strings_array(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

Reply set_node_labels(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  if (!context->mesh_cluster) co_return error_reply(kLabelsStandalone);
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply("No mesh node available");
  const auto it = request.find("labels");
  if (it == request.end()) co_return error_reply("Missing 'labels' object in request");
  if (!strings_object(*it)) co_return error_reply("Invalid 'labels' format: expected object with string values");
  co_return error_reply(core::mesh::MeshError::configuration(std::string(kNoStorage)).to_string());
}

Reply remove_node_labels(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  if (!context->mesh_cluster) co_return error_reply(kLabelsStandalone);
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply("No mesh node available");
  const auto it = request.find("keys");
  if (it == request.end()) co_return error_reply("Missing 'keys' array in request");
  if (!strings_array(*it)) co_return error_reply("Invalid 'keys' format: expected array of strings");
  co_return error_reply(core::mesh::MeshError::configuration(std::string(kNoStorage)).to_string());
}

Reply capability_list(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling capabilityList RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  const auto module_name = string_param(request, "module_name");
  if (!module_name) co_return error_reply("Missing 'module_name' parameter");
  std::string name = *module_name;
  std::optional<std::string> version;
  if (const auto at = module_name->find('@'); at != std::string::npos) {
    name = module_name->substr(0, at);
    version = module_name->substr(at + 1);
  }
  if (!context->registry) co_return error_reply("Failed to query registry: registry unavailable");
  auto listed = co_await context->registry->list_modules();
  if (!listed) {
    const auto error = listed.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to list modules: {}", error));
    co_return error_reply(fmt::format("Failed to query registry: {}", error));
  }
  const core::ModuleId* found = nullptr;
  for (const auto& id : *listed) {
    if (id.name == name && (!version || id.version == *version)) {
      found = &id;
      break;
    }
  }
  if (!found) co_return error_reply(fmt::format("Module '{}' not found in registry", version ? *module_name : name));
  auto caps = co_await context->registry->get_capabilities(*found);
  if (!caps) {
    const auto error = caps.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to get module capabilities: {}", error));
    co_return error_reply(fmt::format("Failed to query capabilities: {}", error));
  }
  if (!*caps) co_return error_reply(fmt::format("Module '{}' not found in registry", *module_name));
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply(kNoNodes);
  KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to query capability overrides: {}", kNoStorage));
  co_return error_reply(fmt::format("Failed to query overrides: {}", kNoStorage));
}

}  // namespace kyr::host::admin
