#pragma once
// The built-in module "sys": answers other modules' questions about this host (its
// registry, module health, configuration, this node) and checks web session tokens, on
// the message bus. One task serves its inbox, one request at a time.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async_rwlock.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/task.hpp"
#include "core/async/cancellation.hpp"
#include "core/errors/core_error.hpp"
#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "core/mesh/cluster/runtime_mesh.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/registry/module_registry.hpp"
#include "host/deploy/type_schemas.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"
#include "host/sys/docs_store.hpp"

namespace kyr::host::sys {

inline constexpr std::string_view kSysLogTarget = "kyr_host::sys::module";

// The 16-bit health values of replies: healthy 0, degraded 1, unhealthy 2.
enum class HealthState : std::uint16_t { Healthy = 0, Degraded = 1, Unhealthy = 2 };

// One registered module as the registry topics list it.
struct ModuleSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string node_id;
  std::vector<std::string> provides;
  std::vector<std::string> tags;
  std::uint16_t runtime = 0;
  std::uint16_t state = 2;

  bool operator==(const ModuleSummary&) const = default;
};

// The two lookups the health and registry topics share, each kept for `ttl`.
struct RegistryCache {
  struct HealthMap {
    std::map<std::string, HealthState> map;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
  };
  struct Summaries {
    std::optional<std::vector<ModuleSummary>> summaries;
    std::chrono::steady_clock::time_point refreshed_at{};
  };
  core::AsyncRwLock<HealthMap> health_map;
  core::AsyncRwLock<Summaries> module_summaries;
  const std::chrono::steady_clock::duration ttl = std::chrono::seconds(2);
};

// What one topic handler answers: a reply message, or an error text for the requester.
struct SysReply {
  std::string topic;
  std::vector<std::uint8_t> payload;
};
using SysResult = std::expected<SysReply, std::string>;

// The requesting module and what it may ask.
struct SysRequestContext {
  core::ModuleId identity;
  std::vector<std::string> permissions;  // the sender's `requires` list
  std::string request_id;                // random version-4 UUID
};

struct SysRequest {
  std::string topic;
  std::vector<std::uint8_t> payload;
  core::ModuleId sender;
};

class SysModule {
 public:
  SysModule(std::string node_id, std::shared_ptr<core::registry::ModuleRegistry> registry,
            std::shared_ptr<core::mesh::RuntimeMesh> mesh, std::shared_ptr<const HostConfig> config);

  // The trust store and the secret come together or not at all.
  SysModule& with_trust_store(std::shared_ptr<core::rbac::TrustStore> store, std::array<std::uint8_t, 32> secret);
  SysModule& with_endpoint_registry(std::shared_ptr<core::endpoints::InMemoryEndpointRegistry> registry);
  SysModule& with_schema_registry(std::shared_ptr<SchemaRegistry> registry);
  SysModule& with_docs_store(std::shared_ptr<ModuleDocsStore> store);

  std::string node_id;
  std::optional<std::array<std::uint8_t, 32>> session_secret;
  std::shared_ptr<core::registry::ModuleRegistry> registry;
  std::shared_ptr<core::mesh::RuntimeMesh> mesh;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<RegistryCache> caches = std::make_shared<RegistryCache>();
  std::shared_ptr<core::endpoints::InMemoryEndpointRegistry> endpoint_registry;
  std::shared_ptr<SchemaRegistry> schema_registry;
  std::shared_ptr<core::rbac::TrustStore> trust_store;
  std::shared_ptr<ModuleDocsStore> docs_store;
  // File work of the docs topic; without it that work runs on the loop's thread.
  core::BlockingPool* blocking_pool = nullptr;

  // Injectable for tests: the process environment (read at each call when unset), the
  // monotonic clock of the caches and the wall clock of replies (seconds, may be < 0).
  std::function<Environment()> environment = [] { return Environment::process(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::int64_t()> wall_now_secs;
};

inline constexpr std::string_view kBuiltinModuleInstance = "builtin";
// The module's identity: "sys", the host's build version, "builtin".
[[nodiscard]] core::ModuleId sys_module_id();
// Its capability record: the 31 provided topics, 5 ms, at-least-once.
[[nodiscard]] core::registry::ModuleCapabilities sys_module_capabilities();
[[nodiscard]] core::registry::ModuleMetadata sys_module_metadata();

// Everything register_sys_module needs besides the registry and the bus.
struct SysModuleParts {
  std::string node_id;
  std::shared_ptr<core::mesh::RuntimeMesh> mesh;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<core::rbac::TrustStore> trust_store;
  std::optional<std::array<std::uint8_t, 32>> session_secret;
  std::shared_ptr<core::endpoints::InMemoryEndpointRegistry> endpoint_registry;
  std::shared_ptr<SchemaRegistry> schema_registry;
  std::shared_ptr<ModuleDocsStore> docs_store;
  core::BlockingPool* blocking_pool = nullptr;
  // Set by tests before the module is shared.
  std::function<void(SysModule&)> customize;
};

// Registers the module, hands its inbox to the bus and starts its loop as a task with
// `token`; the task's handle is returned to the caller, who stops it at shutdown. It is
// record_sys_module, then serve_sys_module.
[[nodiscard]] boost::asio::awaitable<core::Result<core::TaskHandle>> register_sys_module(
    std::shared_ptr<core::registry::ModuleRegistry> registry, std::shared_ptr<core::message_bus::MessageBus> bus,
    SysModuleParts parts, core::CancellationToken token);
// The registry's half: a stale record removed, the module's record written.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> record_sys_module(
    std::shared_ptr<core::registry::ModuleRegistry> registry);
// The rest, once the record is written: the inbox to the bus, the loop started.
[[nodiscard]] boost::asio::awaitable<core::Result<core::TaskHandle>> serve_sys_module(
    std::shared_ptr<core::registry::ModuleRegistry> registry, std::shared_ptr<core::message_bus::MessageBus> bus,
    SysModuleParts parts, core::CancellationToken token);

// The module's loop started on this node, and the token that stops it.
struct SysModuleRun {
  core::TaskHandle task;
  core::CancellationToken token;
};

// Keeps the module answering on the cluster's leader only: every `period` it starts the
// module when this node leads and it does not run here, and stops it here when the node
// no longer leads, so requests go to the node that leads. `running` is the loop started
// before, if any. Ends, stopping the loop, when `token` is cancelled.
boost::asio::awaitable<void> follow_leadership(std::shared_ptr<core::registry::ModuleRegistry> registry,
                                               std::shared_ptr<core::message_bus::MessageBus> bus,
                                               SysModuleParts parts, std::optional<SysModuleRun> running,
                                               core::CancellationToken token, std::chrono::milliseconds period);

// Serves the inbox until it is closed or `token` is cancelled.
boost::asio::awaitable<void> run_sys_module(std::shared_ptr<core::registry::ModuleRegistry> registry,
                                            core::message_bus::HandlerReceiver inbox,
                                            std::shared_ptr<const SysModule> module, core::CancellationToken token);

// One request: dispatch by topic, the capability check, the topic's handler.
boost::asio::awaitable<SysResult> handle_sys_request(const SysModule& module, const SysRequest& request,
                                                     const SysRequestContext& context);

// The capability a topic needs; nullopt for a topic no family claims ("Unknown topic").
// Self and truststore topics need none and are not asked here.
[[nodiscard]] std::optional<std::string_view> required_capability(std::string_view topic);

// --- shared lookups (sys_lookups.cpp) ---
[[nodiscard]] std::uint64_t unix_now_secs(const SysModule& module);
[[nodiscard]] HealthState health_state(const core::registry::HealthStatus& status);
// The lifecycle code of a health state: Ready 2, Degraded 3, Failed 6.
[[nodiscard]] std::uint16_t state_code(HealthState state);
using HealthMap = std::map<std::string, HealthState>;
// The entry under a module id text; a listed module without one reads healthy.
[[nodiscard]] HealthState health_in(const HealthMap& map, const std::string& id);
// Errors: "Failed to list health: {}" (not cached).
boost::asio::awaitable<std::expected<HealthMap, std::string>> get_health_map(const SysModule& module);
// Errors: "Failed to list modules: {}", or the health map's.
boost::asio::awaitable<std::expected<std::vector<ModuleSummary>, std::string>> get_module_summaries(
    const SysModule& module);

// --- topic handlers ---
boost::asio::awaitable<SysResult> handle_self_topic(const SysModule& module, const SysRequest& request,
                                                    const SysRequestContext& context);
boost::asio::awaitable<SysResult> handle_health_get(const SysModule& module, const SysRequest& request);
boost::asio::awaitable<SysResult> handle_health_list(const SysModule& module, const SysRequest& request);
boost::asio::awaitable<SysResult> handle_registry_get(const SysModule& module, const SysRequest& request);
boost::asio::awaitable<SysResult> handle_registry_list(const SysModule& module, const SysRequest& request);
boost::asio::awaitable<SysResult> handle_registry_find(const SysModule& module, const SysRequest& request);
boost::asio::awaitable<SysResult> handle_registry_providers(const SysModule& module, const SysRequest& request);
SysResult handle_config_get(const SysModule& module, const SysRequest& request);
SysResult handle_config_list(const SysModule& module, const SysRequest& request);
boost::asio::awaitable<SysResult> handle_sys_metrics(const SysModule& module);
boost::asio::awaitable<SysResult> handle_cluster_topic(const SysModule& module, const SysRequest& request);
boost::asio::awaitable<SysResult> handle_endpoint_topic(const SysModule& module, const SysRequest& request);
SysResult handle_schema_type_get(const SysModule& module, const SysRequest& request);
SysResult handle_schema_type_list(const SysModule& module, const SysRequest& request);
SysResult handle_schema_module_get(const SysModule& module, const SysRequest& request);
SysResult handle_schema_service_get(const SysModule& module, const SysRequest& request);
SysResult handle_schema_service_list(const SysModule& module, const SysRequest& request);
// The type schemas of one module version, by type name.
[[nodiscard]] std::vector<std::shared_ptr<const TypeSchema>> list_type_schemas(const SchemaRegistry& registry,
                                                                               std::string_view module_name,
                                                                               std::string_view version);
SysResult validate_session(const SysModule& module, const SysRequest& request);

}  // namespace kyr::host::sys
