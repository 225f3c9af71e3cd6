#include "host/admin/admin_methods.hpp"

#include <array>
#include <utility>

#include "core/formats/encoding.hpp"
#include "core/formats/uuid.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "host/admin/admin_method_handlers.hpp"

namespace kyr::host {

namespace {

using Entry = std::pair<std::string_view, AdminMethodHandler>;

constexpr std::array<Entry, 32> kMethods{{
    {"getStatus", &admin::get_status},
    {"listModules", &admin::list_modules},
    {"registerModule", &admin::register_module},
    {"getModuleInfo", &admin::get_module_info},
    {"unregisterModule", &admin::unregister_module},
    {"registerDeployment", &admin::register_deployment},
    {"trustAdd", &admin::trust_add},
    {"trustRemove", &admin::trust_remove},
    {"trustUpdate", &admin::trust_update},
    {"trustList", &admin::trust_list},
    {"nodeStatus", &admin::node_status},
    {"createWebSession", &admin::create_web_session},
    {"sendMessage", &admin::send_message},
    {"nodeJoin", &admin::node_join},
    {"nodeLeave", &admin::node_leave},
    {"clusterInfo", &admin::cluster_info},
    {"clusterHealth", &admin::cluster_health},
    {"clusterValidate", &admin::cluster_validate},
    {"proposeCommand", &admin::propose_command},
    {"queryTrustPolicies", &admin::query_trust_policies},
    {"getTrustPolicy", &admin::get_trust_policy},
    {"queryTrustAuditLog", &admin::query_trust_audit_log},
    {"addNode", &admin::add_node},
    {"removeNode", &admin::remove_node},
    {"clusterMetrics", &admin::cluster_metrics},
    {"capabilityGrant", &admin::capability_grant},
    {"capabilityRevoke", &admin::capability_revoke},
    {"capabilityClear", &admin::capability_clear},
    {"getNodeLabels", &admin::get_node_labels},
    {"setNodeLabels", &admin::set_node_labels},
    {"removeNodeLabels", &admin::remove_node_labels},
    {"capabilityList", &admin::capability_list},
}};

}  // namespace

AdminMethodHandler find_admin_method(std::string_view name) {
  for (const auto& [method, handler] : kMethods) {
    if (method == name) return handler;
  }
  return nullptr;
}

namespace admin {

Json error_reply(std::string_view text) { return Json{{"error", text}, {"success", false}}; }

Json success_reply() { return Json{{"error", nullptr}, {"success", true}}; }

std::optional<std::string> string_param(const Json& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view runtime_word(core::RuntimeType type) {
  switch (type) {
    case core::RuntimeType::Native: return "native";
    case core::RuntimeType::Wasm: return "wasm";
    case core::RuntimeType::Process: return "process";
  }
  return "unknown";
}

std::string_view health_word(const core::registry::HealthStatus& status) {
  using Kind = core::registry::HealthStatus::Kind;
  switch (status.kind()) {
    case Kind::Healthy: return "running";
    case Kind::Degraded: return "degraded";
    case Kind::Unhealthy: return "unhealthy";
    case Kind::Unknown: break;
  }
  return "unknown";
}

boost::asio::awaitable<ModuleServices> module_services(core::registry::ModuleRegistry& registry, core::ModuleId id) {
  ModuleServices out;
  if (auto caps = co_await registry.get_capabilities(id); caps && *caps) {
    out.provides = (*caps)->provides;
    out.requires_ = (*caps)->requires_;
  }
  if (auto health = co_await registry.get_health(id)) out.status = health_word(*health);
  co_return out;
}

boost::asio::awaitable<core::ModuleId> registered_module_id(core::registry::ModuleRegistry& registry,
                                                            std::string name, std::string version) {
  auto listed = co_await registry.list_modules();
  if (listed) {
    for (auto& id : *listed) {
      if (id.name == name && id.version == version) co_return std::move(id);
    }
  }
  co_return core::ModuleId{std::move(name), std::move(version), core::Uuid::new_v4().to_string()};
}

}  // namespace admin
}  // namespace kyr::host
