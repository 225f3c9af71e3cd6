#include "host/admin/admin_methods.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/formats/encoding.hpp"
#include "core/formats/uuid.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_method_table.hpp"
#include "host/sys/sys_module.hpp"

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

boost::asio::awaitable<ModuleServices> module_services(core::registry::ModuleRegistry& registry, core::ModuleId id) {
  ModuleServices out;
  if (auto caps = co_await registry.get_capabilities(id); caps && *caps) {
    out.provides = (*caps)->provides;
    out.requires_ = (*caps)->requires_;
  }
  if (auto health = co_await registry.get_health(id)) out.health = std::move(*health);
  co_return out;
}

namespace {

using core::runtime::ModuleLifecycleState;

core::runtime::RuntimeProvider* provider_for(const AdminContext& context, core::RuntimeType runtime) {
  switch (runtime) {
    case core::RuntimeType::Native: return context.native_runtime.get();
    case core::RuntimeType::Wasm: return context.wasm_provider.get();
    case core::RuntimeType::Process: return context.process_provider.get();
  }
  return nullptr;
}

// Whether the registry places the module on this node; a registry without placements,
// like a module without any, runs everywhere.
bool placed_here(const AdminContext& context, const core::ModuleId& id) {
  auto distributed = std::dynamic_pointer_cast<core::registry::DistributedRegistry>(context.registry);
  if (!distributed) return true;
  const auto placements = distributed->state().placements.get(id);
  if (!placements || placements->empty()) return true;
  return std::ranges::any_of(*placements, [&](const auto& p) { return p.node_id == context.node_id; });
}

// A module on another node, as the registry sees it.
std::string_view registry_state_name(const std::optional<core::registry::HealthStatus>& health) {
  using Kind = core::registry::HealthStatus::Kind;
  if (!health) return "UNKNOWN";
  switch (health->kind()) {
    case Kind::Healthy: return core::runtime::lifecycle_state_name(ModuleLifecycleState::Ready);
    case Kind::Degraded: return core::runtime::lifecycle_state_name(ModuleLifecycleState::Degraded);
    case Kind::Unhealthy: return core::runtime::lifecycle_state_name(ModuleLifecycleState::Failed);
    case Kind::Unknown: break;
  }
  return "UNKNOWN";
}

struct TimedError {
  std::string text;
  std::chrono::system_clock::time_point at{};
};

void keep_newest(std::optional<TimedError>& kept, std::string text, std::chrono::system_clock::time_point at) {
  if (!kept || at > kept->at) kept = TimedError{std::move(text), at};
}

// The latest report of a module that said it is not well.
void newest_health_report(std::optional<TimedError>& kept, const core::ModuleId& id) {
  for (auto& report : core::runtime::module_health_snapshot()) {
    if (report.module_id != id || report.status == core::runtime::ModuleHealthState::Healthy || !report.reason) {
      continue;
    }
    keep_newest(kept, std::move(*report.reason), report.reported_at);
  }
}

}  // namespace

ModuleStateView module_state(const AdminContext& context, const core::ModuleId& id,
                             std::optional<core::RuntimeType> runtime,
                             const std::optional<core::registry::HealthStatus>& health) {
  ModuleStateView view;
  const auto named = [&](ModuleLifecycleState state) {
    view.status = core::runtime::lifecycle_state_name(state);
    view.state = view.status;
  };
  // The host serves its built-in module itself for as long as it answers.
  if (id.instance == sys::kBuiltinModuleInstance) {
    named(ModuleLifecycleState::Ready);
    return view;
  }
  std::optional<core::runtime::ModuleRuntimeStatus> status;
  if (runtime) {
    if (auto* provider = provider_for(context, *runtime)) status = provider->module_status(id);
  } else {
    for (const auto type : {core::RuntimeType::Native, core::RuntimeType::Wasm, core::RuntimeType::Process}) {
      if (auto* provider = provider_for(context, type); provider && !status) status = provider->module_status(id);
    }
  }
  const auto failure = context.module_failures ? context.module_failures->find(id) : std::nullopt;
  std::optional<TimedError> error;
  if (failure) keep_newest(error, failure->error, failure->at);
  if (status) {
    const bool serving = status->state == ModuleLifecycleState::Ready || status->state == ModuleLifecycleState::Degraded;
    // A start that failed on a module its runtime still holds (left initialising).
    named(failure && failure->start_failed && !serving ? ModuleLifecycleState::Failed : status->state);
    view.restarts = status->restarts;
    view.memory_bytes = status->memory_bytes;
    if (status->last_error) {
      keep_newest(error, *status->last_error, status->last_error_at.value_or(std::chrono::system_clock::time_point{}));
    }
    newest_health_report(error, id);
  } else if (placed_here(context, id)) {
    // Meant to run here and held by no runtime: its start failed, or has not happened yet.
    named(failure && failure->start_failed ? ModuleLifecycleState::Failed : ModuleLifecycleState::Loading);
  } else {
    // `state` stays this node's own: a module another node runs has none here.
    view.status = registry_state_name(health);
    if (health && !health->reason().empty()) keep_newest(error, health->reason(), {});
  }
  if (error) view.last_error = std::move(error->text);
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
