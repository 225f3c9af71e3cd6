#pragma once
// What the admin request handler works with: copies of the host's identity and start
// time and shared handles of its parts, built once at start-up and shared by every
// request.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async/blocking_pool.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/registry/module_registry.hpp"
#include "core/runtime/runtime_provider.hpp"
#include "core/security/trust_store.hpp"
#include "host/deploy/module_failures.hpp"
#include "host/host_config.hpp"
#include "host/sys/session_secret.hpp"

namespace kyr::host {

class HostRuntime;
class BundleCache;
class BundleClient;

struct AdminContext {
  std::filesystem::path data_dir;
  std::string node_id;
  // Absent with RBAC off.
  std::optional<SessionSecret> cluster_session_secret;
  std::chrono::system_clock::time_point started_at{};
  std::shared_ptr<core::registry::ModuleRegistry> registry;
  std::shared_ptr<core::message_bus::AsyncMessageBus> message_bus;
  // The host's own bus, for the host's events.
  std::shared_ptr<core::EventBusService> event_bus;
  std::shared_ptr<core::runtime::RuntimeProvider> native_runtime;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<core::runtime::RuntimeProvider> process_provider;
  std::shared_ptr<core::runtime::RuntimeProvider> wasm_provider;
  std::shared_ptr<core::rbac::AuditLogger> audit_logger;
  // The operator trust store of the admin server record; absent with RBAC off.
  std::shared_ptr<core::rbac::TrustStore> trust_store;
  std::shared_ptr<core::mesh::MeshCluster> mesh_cluster;
  // The signing-key store; absent when it could not be had.
  std::shared_ptr<core::security::SigningKeyTrustStore> signing_key_trust_store;
  // The host's pool for file work (bundle unpacking and checks); owned by the host's run
  // time, which outlives every request. Null: registerModule cannot load bundles.
  core::BlockingPool* blocking_pool = nullptr;
  // Where a registered bundle is kept so the module can be loaded again after a restart.
  std::shared_ptr<BundleCache> bundle_cache;
  // Asks the peers whether they hold a bundle; null without a mesh.
  std::shared_ptr<BundleClient> bundle_client;
  // The host's record of failed module starts and errors, for status reports.
  std::shared_ptr<ModuleFailures> module_failures;
  // The host itself, for the roads that take the whole host (a module directory loads
  // as modules.toml loads it). Weak: the host owns the admin server that holds this.
  std::weak_ptr<HostRuntime> host;
};

// Builds the context from the host object (briefly locking its admin server record to
// read the operator trust store). Never fails.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<AdminContext>> make_admin_context(
    std::shared_ptr<HostRuntime> host);

}  // namespace kyr::host
