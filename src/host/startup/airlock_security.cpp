#include "host/startup/airlock_security.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kyr_host";

// Long enough to mean "never" in practice, short enough that a deadline computed from it
// still fits the clocks' nanosecond counts.
constexpr std::uint64_t kLongestSessionSecs = 100ULL * 365 * 24 * 3600;

std::chrono::seconds session_timeout_of(const HostConfig& config) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(config.session_timeout_secs, kLongestSessionSecs)));
}

HostError failed(std::string text) { return HostError::operation_failed(std::move(text)); }

}  // namespace

// A file that cannot be examined (it vanished after the key was read) is not checked.
HostResult<void> check_master_key_file(const HostConfig& config, const Environment& env) {
  const auto path = master_key_file_path(config, env);
  if (!path) return {};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return {};
  const unsigned mode = st.st_mode & 0777;
  if ((mode & 077) == 0) return {};
  const std::string shown = path->string();
  return core::fail(failed(fmt::format(
      "master.key at '{}' has mode {:04o} \u2014 must be 0600 or stricter. Fix with: chmod 600 {}", shown, mode, shown)));
}

HostResult<MasterKey> startup_master_key(const HostConfig& config, const Environment& env) {
  auto key = load_master_key(config, env);
  if (!key) return core::fail(failed(fmt::format("Master key error: {}", key.error().to_string())));
  if (auto checked = check_master_key_file(config, env); !checked) return core::fail(std::move(checked.error()));
  return *key;
}

std::string session_timeout_short_form(std::uint64_t seconds) {
  if (seconds == 0) return "disabled";
  return fmt::format("{}m", seconds / 60);
}

asio::awaitable<HostResult<AirlockSecurity>> setup_airlock_security(HostConfig config,
                                                                    std::shared_ptr<core::mesh::MeshCluster> cluster) {
  return setup_airlock_security(std::move(config), std::move(cluster), Environment::process());
}

asio::awaitable<HostResult<AirlockSecurity>> setup_airlock_security(HostConfig config,
                                                                    std::shared_ptr<core::mesh::MeshCluster> cluster,
                                                                    Environment env, SessionSecretTimings timings,
                                                                    core::BlockingPool* pool) {
  AirlockSecurity out;
  AirlockServer record;
  record.socket_path = config.data_dir / "kyr.sock";
  record.session_timeout = session_timeout_of(config);
  const std::uint64_t secs = config.session_timeout_secs;
  const std::string short_form = session_timeout_short_form(secs);

  // The key first: a host that cannot start for want of it leaves no trust store,
  // session secret or audit log behind.
  auto key = startup_master_key(config, env);
  if (!key) co_return core::fail(std::move(key.error()));
  out.master_key = *key;

  if (!config.enable_rbac) {
    KYR_LOG_WARN(kTarget, "RBAC disabled - Divarur grants Admin to all authenticated clients (INSECURE)");
    KYR_LOG_INFO(kTarget, fmt::format("Session timeout: {}s ({})", secs, short_form));
  } else {
    fs::path trust_path;
    if (config.trust_store_path) {
      trust_path = *config.trust_store_path;
    } else {
      trust_path = config.data_dir / "trust_store.toml";
      KYR_LOG_INFO(kTarget, fmt::format("RBAC enabled but trust_store_path not configured, using default: {}",
                                        trust_path.string()));
    }
    fs::path audit_path;
    if (config.audit_log_path) {
      audit_path = *config.audit_log_path;
    } else {
      audit_path = config.data_dir / "audit.jsonl";
      KYR_LOG_INFO(kTarget, fmt::format("RBAC enabled but audit_log_path not configured, using default: {}",
                                        audit_path.string()));
    }

    // Only the configured bootstrap key may become the first Admin of an empty store;
    // without one an empty store makes nobody Admin. Keys meet the store in lower case.
    core::rbac::TrustStoreOptions store_options;
    if (config.bootstrap_admin_key) {
      std::string key = *config.bootstrap_admin_key;
      std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      store_options.bootstrap_admin_key = std::move(key);
    }
    std::shared_ptr<core::mesh::RuntimeMesh> node;
    if (cluster) node = co_await cluster->first_node();
    // A new store is written and synced: on the pool while the node establishes the
    // secret (a Raft write). Without a node the secret is a file beside the store, whose
    // directory the store's opening makes: one after the other.
    auto open_store = [trust_path, store_options = std::move(store_options)]() mutable {
      return core::rbac::TrustStore::open(trust_path, std::move(store_options));
    };
    using Opened = decltype(open_store());
    std::optional<core::BlockingFuture<Opened>> store_job;
    std::optional<Opened> store;
    if (pool != nullptr && node) {
      store_job.emplace(core::start_blocking(*pool, std::move(open_store)));
    } else {
      store.emplace(open_store());
    }
    auto secret = co_await establish_session_secret(config.data_dir, std::move(node), timings);
    if (store_job) {
      auto joined = co_await store_job->get();
      if (!joined) {
        co_return core::fail(failed(fmt::format("Failed to create trust store: {}", joined.error().to_string())));
      }
      store.emplace(std::move(*joined));
    }
    if (!*store) {
      co_return core::fail(failed(fmt::format("Failed to create trust store: {}", store->error().to_string())));
    }
    out.trust_store = std::make_shared<core::rbac::TrustStore>(std::move(**store));

    if (!secret) co_return core::fail(failed(fmt::format("Failed to load session secret: {}", secret.error())));
    out.session_secret = *secret;

    // Creates the file 0600 when missing and sets the audit-log-size gauge.
    auto audit = core::rbac::AuditLogger::open(audit_path);
    if (!audit) {
      co_return core::fail(failed(fmt::format("Failed to create audit logger: {}", audit.error().to_string())));
    }
    out.audit_logger = std::move(*audit);

    record.trust_store = out.trust_store;
    record.audit_logger = out.audit_logger;
    KYR_LOG_INFO(kTarget, "Divarur server initialized with RBAC enforcement enabled by default");
    KYR_LOG_INFO(kTarget, fmt::format("  Trust store: {}", trust_path.string()));
    KYR_LOG_INFO(kTarget, fmt::format("  Audit log: {}", audit_path.string()));
    KYR_LOG_INFO(kTarget, fmt::format("  Session timeout: {}s ({})", secs, short_form));
  }
  out.server = std::make_shared<core::AsyncMutex<AirlockServer>>(std::move(record));

  out.started_at = std::chrono::system_clock::now();
  co_return out;
}

}  // namespace kyr::host
