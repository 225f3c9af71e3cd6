#include "host/admin/admin_methods.hpp"

#include <array>
#include <utility>

#include "core/formats/encoding.hpp"
#include "core/formats/uuid.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_method_table.hpp"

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
  // The method table is the one list of methods; a handler outside it is never reached.
  if (find_admin_method_spec(name) == nullptr) return nullptr;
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

namespace {

std::string_view lifecycle_status_word(core::runtime::ModuleLifecycleState state) {
  using S = core::runtime::ModuleLifecycleState;
  switch (state) {
    case S::Loading:
    case S::Initializing: return "starting";
    case S::Ready: return "running";
    case S::Degraded: return "degraded";
    case S::ShuttingDown: return "stopping";
    case S::Stopped: return "stopped";
    case S::Failed: return "failed";
  }
  return "unknown";
}

core::runtime::RuntimeProvider* provider_for(const AdminContext& context, core::RuntimeType runtime) {
  switch (runtime) {
    case core::RuntimeType::Native: return context.native_runtime.get();
    case core::RuntimeType::Wasm: return context.wasm_provider.get();
    case core::RuntimeType::Process: return context.process_provider.get();
  }
  return nullptr;
}

}  // namespace

ModuleStateView module_state(const AdminContext& context, const core::ModuleId& id,
                             std::optional<core::RuntimeType> runtime, std::string_view health_word) {
  ModuleStateView view;
  view.status = health_word;
  std::optional<core::runtime::ModuleRuntimeStatus> status;
  if (runtime) {
    if (auto* provider = provider_for(context, *runtime)) status = provider->module_status(id);
  } else {
    for (const auto type : {core::RuntimeType::Native, core::RuntimeType::Wasm, core::RuntimeType::Process}) {
      if (auto* provider = provider_for(context, type); provider && !status) status = provider->module_status(id);
    }
  }
  if (!status) return view;
  view.status = lifecycle_status_word(status->state);
  view.state = core::runtime::lifecycle_state_name(status->state);
  view.restarts = status->restarts;
  view.memory_bytes = status->memory_bytes;
  view.last_error = status->last_error;
  if (!view.last_error) {
    // The latest report of a module that said it is not well.
    std::optional<std::chrono::system_clock::time_point> latest;
    for (auto& report : core::runtime::module_health_snapshot()) {
      if (report.module_id != id || report.status == core::runtime::ModuleHealthState::Healthy || !report.reason) {
        continue;
      }
      if (!latest || report.reported_at > *latest) {
        latest = report.reported_at;
        view.last_error = std::move(report.reason);
      }
    }
  }
  return view;
}

void put_module_state(Json& item, const ModuleStateView& view) {
  item["status"] = view.status;
  item["state"] = view.state ? Json(*view.state) : Json(nullptr);
  item["restarts"] = view.restarts;
  item["memory_bytes"] = view.memory_bytes ? Json(*view.memory_bytes) : Json(nullptr);
  item["last_error"] = view.last_error ? Json(*view.last_error) : Json(nullptr);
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
