#pragma once
// The TOML configuration file named by --config: one optional member per key; a present
// key replaces its HostConfig field when the file is laid over the defaults.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "host/env_config_error.hpp"
#include "host/host_config.hpp"
#include "host/socket_addr.hpp"

namespace kyr::host {

struct TomlConfig {
  std::optional<std::string> node_id;
  std::optional<SocketAddr> listen_addr;
  std::optional<std::vector<std::string>> seeds;
  std::optional<std::uint64_t> election_tick;
  std::optional<std::uint32_t> heartbeat_interval_ms;
  std::optional<bool> transport_only_mode;
  std::optional<bool> bootstrap;
  std::optional<std::filesystem::path> data_dir;
  std::optional<bool> enable_persistence;
  std::optional<std::uint64_t> max_memory_bytes;
  std::optional<std::uint32_t> max_cpu_cores;
  std::optional<bool> enable_tls;
  std::optional<std::filesystem::path> tls_cert_path;
  std::optional<std::filesystem::path> tls_key_path;
  std::optional<std::filesystem::path> tls_ca_path;
  std::optional<bool> require_signatures;
  std::optional<std::filesystem::path> master_key_file;
  std::optional<std::uint64_t> max_kv_key_size;
  std::optional<std::uint64_t> max_kv_value_size;
  std::optional<std::string> log_level;
  std::optional<std::string> log_format;
  std::optional<bool> tracing_enabled;
  std::optional<std::string> tracing_endpoint;
  std::optional<bool> bootstrap_base_modules;
  std::optional<bool> fail_on_bootstrap_error;
  std::optional<bool> enable_rbac;  // also read under the name rbac_enabled
  std::optional<std::filesystem::path> trust_store_path;
  std::optional<std::filesystem::path> audit_log_path;
  std::optional<DevModeConfig> dev_mode;
  std::optional<bool> test_mode;
  std::optional<std::filesystem::path> status_file;
  std::optional<std::uint32_t> kv_write_rate_limit;
  std::optional<std::map<std::string, std::string>> node_labels;
  std::optional<std::uint64_t> session_timeout_secs;
  std::optional<std::vector<ModuleSource>> module_sources;
  std::optional<std::string> process_module_user;
  std::optional<std::uint32_t> process_module_max_pids;
  std::optional<std::uint64_t> max_kv_keys_per_module;
  std::optional<std::uint64_t> max_kv_bytes_per_module;
  std::optional<std::uint64_t> log_file_max_bytes;
  std::optional<std::uint64_t> process_module_output_lines_per_sec;
  std::optional<std::uint64_t> process_module_output_bytes_per_sec;

  bool operator==(const TomlConfig&) const = default;
};

// Reads the file (one blocking read) and maps its root table onto TomlConfig. Fails with
// Io when the file cannot be read as UTF-8 text ("Failed to read TOML file {}: {}"), with
// Parse for every other fault ("Failed to parse TOML file {}: {}", the reader's
// description with the position of the fault).
[[nodiscard]] core::ResultOf<TomlConfig, EnvConfigError> load_toml_config(std::filesystem::path path);

}  // namespace kyr::host
