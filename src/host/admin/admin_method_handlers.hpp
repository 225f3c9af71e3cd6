#pragma once
// The handlers behind find_admin_method, one per admin method, and the small helpers
// they share. Each answers with its reply object and never throws.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/registry/module_registry.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/admin_session.hpp"
#include "host/deploy/bundle_registration.hpp"

namespace kyr::host::admin {

using Json = nlohmann::json;
using Reply = boost::asio::awaitable<Json>;
using Context = std::shared_ptr<AdminContext>;

inline constexpr std::string_view kMeshModeRequired =
    "Operation requires mesh mode - node is running in standalone mode";

// {"error": text, "success": false}
[[nodiscard]] Json error_reply(std::string_view text);
// {"error": null, "success": true}
[[nodiscard]] Json success_reply();
// The member as a string, or nothing when it is absent or of another kind (also when
// the request is no object).
[[nodiscard]] std::optional<std::string> string_param(const Json& request, std::string_view key);

// "native", "wasm", "process".
[[nodiscard]] std::string_view runtime_word(core::RuntimeType type);

// A module's service lists (empty without a capability record or when it cannot be
// read) and its registry health (none when that cannot be read).
struct ModuleServices {
  Json provides = Json::array();
  Json requires_ = Json::array();
  std::optional<core::registry::HealthStatus> health;
};
boost::asio::awaitable<ModuleServices> module_services(core::registry::ModuleRegistry& registry, core::ModuleId id);

// What replies show of a module's life, in one vocabulary: the lifecycle state's name
// ("LOADING", "INITIALIZING", "READY", "DEGRADED", "SHUTTING_DOWN", "STOPPED", "FAILED"),
// from the runtime holding the module, else from the host's record of a failed start,
// else from the registry; "UNKNOWN" when none of them can tell.
struct ModuleStateView {
  std::string_view status = "UNKNOWN";
  // The state on this node, the same name; none for a module another node runs, or
  // whose state is unknown.
  std::optional<std::string_view> state;
  std::uint32_t restarts = 0;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> last_error;
};
// The state of `id` (the runtime of `runtime` is asked when known, else each); `health`
// speaks for a module that runs on another node.
[[nodiscard]] ModuleStateView module_state(const AdminContext& context, const core::ModuleId& id,
                                           std::optional<core::RuntimeType> runtime,
                                           const std::optional<core::registry::HealthStatus>& health);
// The member form: "status" and "state" (both the state's name, "state" null when
// unknown), "restarts", "memory_bytes", "last_error".
void put_module_state(Json& item, const ModuleStateView& view);

// The registered module of that name and version (whatever its instance), or an id with a
// fresh instance when none is registered (or the listing fails), for the registry to refuse.
boost::asio::awaitable<core::ModuleId> registered_module_id(core::registry::ModuleRegistry& registry,
                                                            std::string name, std::string version);


// status
Reply get_status(const Json& request, const AdminSession& session, Context context);
Reply list_modules(const Json& request, const AdminSession& session, Context context);
Reply node_status(const Json& request, const AdminSession& session, Context context);
Reply create_web_session(const Json& request, const AdminSession& session, Context context);
// modules
Reply register_module(const Json& request, const AdminSession& session, Context context);
Reply get_module_info(const Json& request, const AdminSession& session, Context context);
Reply unregister_module(const Json& request, const AdminSession& session, Context context);
Reply register_deployment(const Json& request, const AdminSession& session, Context context);
// trust store
Reply trust_add(const Json& request, const AdminSession& session, Context context);
Reply trust_remove(const Json& request, const AdminSession& session, Context context);
Reply trust_update(const Json& request, const AdminSession& session, Context context);
Reply trust_list(const Json& request, const AdminSession& session, Context context);
// messages
Reply send_message(const Json& request, const AdminSession& session, Context context);
// methods that need the mesh
Reply node_join(const Json& request, const AdminSession& session, Context context);
Reply node_leave(const Json& request, const AdminSession& session, Context context);
Reply cluster_info(const Json& request, const AdminSession& session, Context context);
Reply cluster_health(const Json& request, const AdminSession& session, Context context);
Reply cluster_validate(const Json& request, const AdminSession& session, Context context);
Reply propose_command(const Json& request, const AdminSession& session, Context context);
Reply query_trust_policies(const Json& request, const AdminSession& session, Context context);
Reply get_trust_policy(const Json& request, const AdminSession& session, Context context);
Reply query_trust_audit_log(const Json& request, const AdminSession& session, Context context);
Reply add_node(const Json& request, const AdminSession& session, Context context);
Reply remove_node(const Json& request, const AdminSession& session, Context context);
Reply cluster_metrics(const Json& request, const AdminSession& session, Context context);
Reply capability_grant(const Json& request, const AdminSession& session, Context context);
Reply capability_revoke(const Json& request, const AdminSession& session, Context context);
Reply capability_clear(const Json& request, const AdminSession& session, Context context);
Reply get_node_labels(const Json& request, const AdminSession& session, Context context);
Reply set_node_labels(const Json& request, const AdminSession& session, Context context);
Reply remove_node_labels(const Json& request, const AdminSession& session, Context context);
Reply capability_list(const Json& request, const AdminSession& session, Context context);

}  // namespace kyr::host::admin
