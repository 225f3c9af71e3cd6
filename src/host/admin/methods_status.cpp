// getStatus, listModules, nodeStatus and createWebSession.
#include <fmt/format.h>

#include <chrono>

#include "core/log/log.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/rbac/session_token.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"
#include "host/version.hpp"

namespace kyr::host::admin {

namespace {

// Time since the host started; zero when the clock reads earlier than the start.
std::chrono::system_clock::duration uptime(const AdminContext& context) {
  const auto elapsed = std::chrono::system_clock::now() - context.started_at;
  return elapsed.count() < 0 ? std::chrono::system_clock::duration::zero() : elapsed;
}

}  // namespace

Reply get_status(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Getting runtime status");
  const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(uptime(*context)).count();
  std::size_t modules = 0;
  std::size_t failed = 0;
  std::size_t degraded = 0;
  if (context->registry) {
    if (auto listed = co_await context->registry->list_modules()) {
      modules = listed->size();
      for (const auto& id : *listed) {
        const auto view = module_state(*context, id, std::nullopt, std::nullopt);
        if (view.state == core::runtime::lifecycle_state_name(core::runtime::ModuleLifecycleState::Failed)) ++failed;
        if (view.state == core::runtime::lifecycle_state_name(core::runtime::ModuleLifecycleState::Degraded)) {
          ++degraded;
        }
      }
    }
  }
  // The bus itself has no failure state; the host's health is its modules': degraded
  // while any is failed or degraded, failed when every one of them is.
  std::string_view health = "healthy";
  if (modules > 0 && failed == modules) {
    health = "failed";
  } else if (failed > 0 || degraded > 0) {
    health = "degraded";
  }
  co_return Json{{"health", health},
                 {"message_bus_health", "healthy"},
                 {"mode", context->mesh_cluster ? "mesh" : "standalone"},
                 {"modules_degraded", degraded},
                 {"modules_failed", failed},
                 {"modules_loaded", modules},
                 {"node_id", context->node_id},
                 {"uptime_ms", up},
                 {"version", version_text()}};
}

namespace {

// The nodes the registry places the instance on, joined by ","; a registry without
// placements runs everything on this node. Empty for a mesh row without placements.
boost::asio::awaitable<std::string> placement_text(const AdminContext& context, const core::ModuleId& id) {
  if (!std::dynamic_pointer_cast<core::registry::DistributedRegistry>(context.registry)) co_return context.node_id;
  std::string out;
  if (auto nodes = co_await context.registry->placement_nodes(id)) {
    for (const auto& node : *nodes) {
      if (!out.empty()) out += ",";
      out += node;
    }
  }
  co_return out;
}

}  // namespace

Reply list_modules(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Listing modules");
  Json modules = Json::array();
  if (!context->registry) co_return Json{{"modules", std::move(modules)}};
  auto& registry = *context->registry;
  auto listed = co_await registry.list_modules();
  if (!listed) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to list modules: {}", listed.error().to_string()));
    co_return Json{{"modules", std::move(modules)}};
  }
  for (const auto& id : *listed) {
    std::string_view runtime = "unknown";
    std::optional<core::RuntimeType> type;
    if (auto metadata = co_await registry.get_module(id); metadata && *metadata) {
      type = (*metadata)->runtime;
      runtime = runtime_word(*type);
    }
    auto services = co_await module_services(registry, id);
    Json item{{"id", fmt::format("{}-{}", id.name, id.version)},
              {"instance", id.instance},
              {"name", id.name},
              {"node", nullptr},
              {"provides", std::move(services.provides)},
              {"requires", std::move(services.requires_)},
              {"runtime", runtime},
              {"version", id.version}};
    if (auto node = co_await placement_text(*context, id); !node.empty()) item["node"] = std::move(node);
    put_module_state(item, module_state(*context, id, type, services.health));
    modules.push_back(std::move(item));
  }
  co_return Json{{"modules", std::move(modules)}};
}

Reply node_status(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Getting node status");
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(uptime(*context)).count();
  if (!context->mesh_cluster) {
    co_return Json{{"healthy", true},          {"leader_id", nullptr},  {"node_id", context->node_id},
                   {"peers", Json::array()},   {"role", "Standalone"},  {"success", true},
                   {"uptime_seconds", up}};
  }
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply("Mesh cluster has no available nodes");
  auto leader = co_await node->get_leader_id();
  std::string_view role = "Unknown";
  Json peers = Json::array();
  if (const auto status = co_await node->raft_status()) {
    role = core::mesh::raft_server_state_name(status->state);
    for (const auto id : status->membership) {
      if (id != status->raft_id) peers.push_back(status->name_of(id));
    }
  }
  const bool is_leader = co_await node->is_leader();
  co_return Json{{"healthy", is_leader || leader.has_value()},
                 {"leader_id", leader ? Json(*leader) : Json(nullptr)},
                 {"node_id", context->node_id},
                 {"peers", std::move(peers)},
                 {"role", role},
                 {"success", true},
                 {"uptime_seconds", up}};
}

Reply create_web_session(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  KYR_LOG_DEBUG(kAdminServiceTarget, fmt::format("Creating web session token for user: {}", session.public_key));
  auto failed = [](std::string_view text) { return Json{{"error", text}, {"success", false}, {"token", nullptr}}; };
  if (!context->cluster_session_secret) {
    co_return failed("Session secret not configured - web authentication unavailable");
  }
  const std::string role(core::role_name(session.role));
  const std::int64_t configured = context->config ? context->config->session_token_expiry_secs : 3600;
  const auto lifetime = static_cast<std::uint64_t>(configured < 0 ? 0 : configured);
  auto token = core::rbac::create_web_session_token(session.public_key, role, *context->cluster_session_secret,
                                                    lifetime);
  if (!token) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to create web session token: {}", token.error()));
    co_return failed(fmt::format("Failed to create session token: {}", token.error()));
  }
  KYR_LOG_INFO(kAdminServiceTarget,
               fmt::format("Created web session token for user: {} (role: {})", session.public_key, role));
  co_return Json{{"error", nullptr}, {"success", true}, {"token", std::move(*token)}};
}

}  // namespace kyr::host::admin
