#pragma once
// HostConfig: the effective configuration of the host process, built once at start-up by
// laying the configuration sources over the built-in defaults, then handed to start-up.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "host/socket_addr.hpp"

namespace kyr::host {

// Largest configuration file (config.toml, .env) the host reads.
inline constexpr std::uint64_t kMaxConfigFileBytes = 4 << 20;

struct DevModeConfig {
  std::uint64_t debounce_ms = 500;  // debounce of the development-mode file watcher

  bool operator==(const DevModeConfig&) const = default;
};

struct ModuleSource {
  std::string name;
  std::string url;
  std::optional<std::string> index;

  bool operator==(const ModuleSource&) const = default;
};

// Field order is significant: it is the order of the debug form and of the cache text.
// A default-constructed record holds exactly the built-in defaults; its derived paths
// stay empty until a layer assigns `data_dir`.
struct HostConfig {
  std::string node_id = "node-1";
  SocketAddr listen_addr = SocketAddr::v4(127, 0, 0, 1, 11753);
  std::optional<std::vector<std::string>> seeds;
  std::optional<std::uint64_t> election_tick;
  std::optional<std::uint32_t> heartbeat_interval_ms = 250;
  bool transport_only_mode = false;
  std::optional<bool> bootstrap;  // absent: the node with the lowest id bootstraps
  std::filesystem::path data_dir;
  bool enable_persistence = true;
  // Derived from data_dir by derive_data_dir_paths.
  std::filesystem::path socket_path;
  std::filesystem::path pid_file;
  std::filesystem::path logs_dir;
  std::filesystem::path trust_dir;
  std::filesystem::path tmp_dir;
  std::filesystem::path state_dir;
  std::filesystem::path registry_db;
  std::filesystem::path mesh_db;
  std::filesystem::path modules_dir;
  std::uint64_t max_memory_bytes = 1073741824;
  std::uint32_t max_cpu_cores = 0;
  bool enable_tls = true;
  std::optional<std::filesystem::path> tls_cert_path;
  std::optional<std::filesystem::path> tls_key_path;
  std::optional<std::filesystem::path> tls_ca_path;
  std::optional<std::filesystem::path> master_key_file;
  std::uint64_t max_kv_key_size = 1024;
  std::uint64_t max_kv_value_size = 1048576;
  bool require_signatures = true;
  std::string log_level = "info";
  std::string log_format = "text";
  bool tracing_enabled = false;
  std::optional<std::string> tracing_endpoint;
  bool bootstrap_base_modules = true;
  bool fail_on_bootstrap_error = false;
  bool enable_rbac = true;
  std::optional<std::filesystem::path> trust_store_path;
  std::optional<std::filesystem::path> audit_log_path;
  DevModeConfig dev_mode;
  bool test_mode = false;
  std::optional<std::filesystem::path> status_file;
  std::uint32_t kv_write_rate_limit = 100;
  // Ordered by name so that the debug form and the cache text are reproducible.
  std::map<std::string, std::string> node_labels;
  std::uint64_t session_timeout_secs = 900;
  std::int64_t session_token_expiry_secs = 3600;
  std::vector<ModuleSource> module_sources;
  // The user process modules run as when the host runs as root.
  std::string process_module_user = "nobody";
  // Processes one process module may have at once.
  std::uint32_t process_module_max_pids = 256;
  // The public key (64 lower-case hex digits) that may become the first Admin of an
  // empty trust store. Unset: no key becomes Admin by connecting. Not part of the
  // debug form or the cache text.
  std::optional<std::string> bootstrap_admin_key;
  // Each module's key/value store: live keys, and bytes of keys plus values. Read from
  // the TOML file only; not part of the debug form or the cache text.
  std::uint64_t max_kv_keys_per_module = 100000;
  std::uint64_t max_kv_bytes_per_module = 268435456;
  // The log file's size before it is moved aside (0: never), and what of its process
  // modules' standard output and error the host logs per module and second (0: all).
  // Not part of the debug form or the cache text.
  std::uint64_t log_file_max_bytes = 67108864;
  std::uint64_t process_module_output_lines_per_sec = 1000;
  std::uint64_t process_module_output_bytes_per_sec = 1048576;

  bool operator==(const HostConfig&) const = default;
};

// Sets the nine derived paths from the current data_dir (state_dir first, then the two
// databases under it), replacing what they held. Touches no file.
void derive_data_dir_paths(HostConfig& config);

// HostConfig { node_id: "node-1", listen_addr: 127.0.0.1:11753, seeds: None, ... }
[[nodiscard]] std::string debug_string(const HostConfig& config);

class ConfigCacheError {
 public:
  explicit ConfigCacheError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& to_string() const { return message_; }

 private:
  std::string message_;
};

// The configuration cache text: a pretty-printed JSON object (two-space indent, no final
// line end) of the 36 fields other than the derived paths, absent optionals as null.
// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
[[nodiscard]] core::ResultOf<std::string, ConfigCacheError> config_cache_json(const HostConfig& config);

// Paths compared by component as the layering needs it: a trailing separator, doubled
// separators and inner "." components make no difference.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kyr::host
