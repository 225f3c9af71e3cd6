#pragma once
// The start-up step that prepares the admin server's security: RBAC on or off, the
// operator trust store, the cluster session secret, the audit log, the server record
// (not yet started), the start time and the checked master key.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/blocking_pool.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "host/admin/airlock_server.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"
#include "host/host_error.hpp"
#include "host/master_key.hpp"
#include "host/sys/session_secret.hpp"

namespace kyr::host {

struct AirlockSecurity {
  // socket path data_dir/kyr.sock and the session timeout; trust store and audit logger
  // only with RBAC. Listener, stop sender and task stay empty until the server starts.
  SharedAirlockServer server;
  // The next three only with RBAC.
  std::shared_ptr<core::rbac::TrustStore> trust_store;
  std::optional<SessionSecret> session_secret;
  std::shared_ptr<core::rbac::AuditLogger> audit_logger;
  std::chrono::system_clock::time_point started_at{};
  MasterKey master_key{};
};

// Every failure is HostError::OperationFailed with the step's text ("Failed to create
// trust store: {}", "Failed to load session secret: {}", "Failed to create audit
// logger: {}", "Master key error: {}", or the key file's permission text). The session
// secret is taken from the cluster's first node when a cluster is given. The master key
// file checked is the one load_master_key reads (KYR_MASTER_KEY_FILE first, a relative
// path under data_dir). Blocking file work on the calling thread; with `pool` and a
// cluster, the trust store opens on the pool while the cluster establishes the secret.
[[nodiscard]] boost::asio::awaitable<HostResult<AirlockSecurity>> setup_airlock_security(
    HostConfig config, std::shared_ptr<core::mesh::MeshCluster> cluster);
[[nodiscard]] boost::asio::awaitable<HostResult<AirlockSecurity>> setup_airlock_security(
    HostConfig config, std::shared_ptr<core::mesh::MeshCluster> cluster, Environment env,
    SessionSecretTimings timings = {}, core::BlockingPool* pool = nullptr);

// Fails (OperationFailed, the chmod hint) when the key file load_master_key reads grants
// any permission to group or others; a key not from a file, or a file that cannot be
// examined, passes.
[[nodiscard]] HostResult<void> check_master_key_file(const HostConfig& config, const Environment& env);

// The master key as start-up takes it: load_master_key, then check_master_key_file.
// Failures as setup_airlock_security reports them ("Master key error: {}" or the
// permission text). Called before anything is written, so a start that fails for want
// of a key leaves no trust store, session secret, audit log or pid file behind.
[[nodiscard]] HostResult<MasterKey> startup_master_key(const HostConfig& config, const Environment& env);

// "disabled" for 0, otherwise the whole minutes followed by "m" (90 -> "1m").
[[nodiscard]] std::string session_timeout_short_form(std::uint64_t seconds);

}  // namespace kyr::host
