#include "host/config_layering.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/formats/utf8.hpp"
#include "host/dotenv.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kTarget = "kyr_host::config";

template <class T, class U>
void take(T& field, std::optional<U>& member) {
  if (member) field = std::move(*member);
}

// The KYR_ settings that are lost when the environment layer is dropped: the ones it
// reads, less those the command line takes from the process environment itself.
// KYR_MASTER_KEY_FILE is left out: the key loader reads it directly.
std::vector<std::string> settings_lost_with_the_environment_layer(const Cli& cli, const Environment& env) {
  std::vector<std::string> lost;
  for (const auto name : env_layer_names()) {
    if (name == "KYR_MASTER_KEY_FILE" || !env.text(name) || cli_holds_option_of(cli, name)) continue;
    lost.emplace_back(name);
  }
  return lost;
}

void warn_about_dropped_environment_layer(const Cli& cli, const WarningSink& warn) {
  const Environment env = Environment::process();
  const auto lost = settings_lost_with_the_environment_layer(cli, env);
  if (lost.empty()) return;
  std::vector<std::string_view> missing;
  for (const std::string_view required : {"KYR_NODE_ID", "KYR_LISTEN_ADDR"}) {
    if (!env.text(required)) missing.push_back(required);
  }
  warn(fmt::format("{} {} not set, so the environment settings {} are ignored; set both KYR_NODE_ID and "
                   "KYR_LISTEN_ADDR to apply them",
                   fmt::join(missing, " and "), missing.size() == 1 ? "is" : "are", fmt::join(lost, ", ")));
}

bool same_optional_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_path(*a, *b);
}

}  // namespace

void apply_toml_config(HostConfig& c, TomlConfig t) {
  take(c.node_id, t.node_id);
  take(c.listen_addr, t.listen_addr);
  if (t.seeds) c.seeds = std::move(t.seeds);
  if (t.election_tick) c.election_tick = t.election_tick;
  if (t.heartbeat_interval_ms) c.heartbeat_interval_ms = t.heartbeat_interval_ms;
  take(c.transport_only_mode, t.transport_only_mode);
  if (t.bootstrap) c.bootstrap = t.bootstrap;
  if (t.data_dir) {
    c.data_dir = std::move(*t.data_dir);
    derive_data_dir_paths(c);
  }
  take(c.enable_persistence, t.enable_persistence);
  take(c.max_memory_bytes, t.max_memory_bytes);
  take(c.max_cpu_cores, t.max_cpu_cores);
  take(c.enable_tls, t.enable_tls);
  if (t.tls_cert_path) c.tls_cert_path = std::move(t.tls_cert_path);
  if (t.tls_key_path) c.tls_key_path = std::move(t.tls_key_path);
  if (t.tls_ca_path) c.tls_ca_path = std::move(t.tls_ca_path);
  take(c.require_signatures, t.require_signatures);
  if (t.master_key_file) c.master_key_file = std::move(t.master_key_file);
  take(c.max_kv_key_size, t.max_kv_key_size);
  take(c.max_kv_value_size, t.max_kv_value_size);
  take(c.log_level, t.log_level);
  take(c.log_format, t.log_format);
  take(c.tracing_enabled, t.tracing_enabled);
  if (t.tracing_endpoint) c.tracing_endpoint = std::move(t.tracing_endpoint);
  take(c.bootstrap_base_modules, t.bootstrap_base_modules);
  take(c.fail_on_bootstrap_error, t.fail_on_bootstrap_error);
  take(c.enable_rbac, t.enable_rbac);
  if (t.trust_store_path) c.trust_store_path = std::move(t.trust_store_path);
  if (t.audit_log_path) c.audit_log_path = std::move(t.audit_log_path);
  take(c.dev_mode, t.dev_mode);
  take(c.test_mode, t.test_mode);
  if (t.status_file) c.status_file = std::move(t.status_file);
  take(c.kv_write_rate_limit, t.kv_write_rate_limit);
  take(c.node_labels, t.node_labels);
  take(c.session_timeout_secs, t.session_timeout_secs);
  take(c.module_sources, t.module_sources);
  take(c.process_module_user, t.process_module_user);
  take(c.process_module_max_pids, t.process_module_max_pids);
  take(c.max_kv_keys_per_module, t.max_kv_keys_per_module);
  take(c.max_kv_bytes_per_module, t.max_kv_bytes_per_module);
  take(c.log_file_max_bytes, t.log_file_max_bytes);
  take(c.process_module_output_lines_per_sec, t.process_module_output_lines_per_sec);
  take(c.process_module_output_bytes_per_sec, t.process_module_output_bytes_per_sec);
}

void merge_config_layer(HostConfig& c, HostConfig layer) {
  const HostConfig d;
  auto& l = layer;
  if (l.node_id != d.node_id) c.node_id = std::move(l.node_id);
  if (l.listen_addr != d.listen_addr) c.listen_addr = l.listen_addr;
  if (l.seeds != d.seeds) c.seeds = std::move(l.seeds);
  if (l.election_tick != d.election_tick) c.election_tick = l.election_tick;
  if (l.heartbeat_interval_ms != d.heartbeat_interval_ms) c.heartbeat_interval_ms = l.heartbeat_interval_ms;
  if (l.transport_only_mode != d.transport_only_mode) c.transport_only_mode = l.transport_only_mode;
  if (l.bootstrap != d.bootstrap) c.bootstrap = l.bootstrap;
  if (!same_path(l.data_dir, d.data_dir)) {
    c.data_dir = std::move(l.data_dir);
    derive_data_dir_paths(c);
  }
  if (l.enable_persistence != d.enable_persistence) c.enable_persistence = l.enable_persistence;
  if (l.max_memory_bytes != d.max_memory_bytes) c.max_memory_bytes = l.max_memory_bytes;
  if (l.max_cpu_cores != d.max_cpu_cores) c.max_cpu_cores = l.max_cpu_cores;
  if (l.enable_tls != d.enable_tls) c.enable_tls = l.enable_tls;
  if (!same_optional_path(l.tls_cert_path, d.tls_cert_path)) c.tls_cert_path = std::move(l.tls_cert_path);
  if (!same_optional_path(l.tls_key_path, d.tls_key_path)) c.tls_key_path = std::move(l.tls_key_path);
  if (!same_optional_path(l.tls_ca_path, d.tls_ca_path)) c.tls_ca_path = std::move(l.tls_ca_path);
  if (l.require_signatures != d.require_signatures) c.require_signatures = l.require_signatures;
  if (l.log_level != d.log_level) c.log_level = std::move(l.log_level);
  if (l.log_format != d.log_format) c.log_format = std::move(l.log_format);
  if (l.tracing_enabled != d.tracing_enabled) c.tracing_enabled = l.tracing_enabled;
  if (l.tracing_endpoint != d.tracing_endpoint) c.tracing_endpoint = std::move(l.tracing_endpoint);
  if (l.bootstrap_base_modules != d.bootstrap_base_modules) c.bootstrap_base_modules = l.bootstrap_base_modules;
  if (l.fail_on_bootstrap_error != d.fail_on_bootstrap_error) c.fail_on_bootstrap_error = l.fail_on_bootstrap_error;
  if (l.enable_rbac != d.enable_rbac) c.enable_rbac = l.enable_rbac;
  if (!same_optional_path(l.trust_store_path, d.trust_store_path)) c.trust_store_path = std::move(l.trust_store_path);
  if (!same_optional_path(l.audit_log_path, d.audit_log_path)) c.audit_log_path = std::move(l.audit_log_path);
  if (l.dev_mode != d.dev_mode) c.dev_mode = l.dev_mode;
  if (l.test_mode != d.test_mode) c.test_mode = l.test_mode;
  if (!same_optional_path(l.status_file, d.status_file)) c.status_file = std::move(l.status_file);
  if (l.kv_write_rate_limit != d.kv_write_rate_limit) c.kv_write_rate_limit = l.kv_write_rate_limit;
  if (l.node_labels != d.node_labels) c.node_labels = std::move(l.node_labels);
  if (l.session_timeout_secs != d.session_timeout_secs) c.session_timeout_secs = l.session_timeout_secs;
  if (l.bootstrap_admin_key != d.bootstrap_admin_key) c.bootstrap_admin_key = std::move(l.bootstrap_admin_key);
  if (l.process_module_user != d.process_module_user) c.process_module_user = std::move(l.process_module_user);
  if (l.process_module_max_pids != d.process_module_max_pids) {
    c.process_module_max_pids = l.process_module_max_pids;
  }
  if (l.max_kv_keys_per_module != d.max_kv_keys_per_module) c.max_kv_keys_per_module = l.max_kv_keys_per_module;
  if (l.max_kv_bytes_per_module != d.max_kv_bytes_per_module) c.max_kv_bytes_per_module = l.max_kv_bytes_per_module;
  if (l.log_file_max_bytes != d.log_file_max_bytes) c.log_file_max_bytes = l.log_file_max_bytes;
  if (l.process_module_output_lines_per_sec != d.process_module_output_lines_per_sec) {
    c.process_module_output_lines_per_sec = l.process_module_output_lines_per_sec;
  }
  if (l.process_module_output_bytes_per_sec != d.process_module_output_bytes_per_sec) {
    c.process_module_output_bytes_per_sec = l.process_module_output_bytes_per_sec;
  }
}

EnvResult<HostConfig> load_env_file_config(const std::optional<std::filesystem::path>& given) {
  const std::filesystem::path path = given.value_or(".env");
  // Operator-given: links are followed, a FIFO or a file past 4 MiB is refused.
  auto text = core::read_file_bounded(path, kMaxConfigFileBytes, core::FollowLinks::Yes);
  if (!text) {
    const std::error_code code = text.error().code();
    if (code == std::errc::no_such_file_or_directory) {
      return core::fail(
          EnvConfigError::io(IoError(code, fmt::format("Configuration file not found: {}", path.native()))));
    }
    return core::fail(EnvConfigError::parse(
        fmt::format("Failed to load .env file from {}: {}", path.native(), text.error().reason())));
  }
  std::string_view body(*text);
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parsed = parse_dotenv(body);
  for (const auto& [name, value] : parsed.entries) {
    // A variable already set to UTF-8 text wins over the file.
    const char* current = std::getenv(name.c_str());
    if (current != nullptr && core::is_valid_utf8(current)) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  if (parsed.error) {
    return core::fail(
        EnvConfigError::parse(fmt::format("Failed to load .env file from {}: {}", path.native(), *parsed.error)));
  }
  return apply_env_overrides();
}

core::ResultOf<HostConfig, core::ErrorChain> load_host_config(const Cli& cli, const WarningSink& warn) {
  HostConfig config;

  // The option wins over the variable by taking its place; a .env file then leaves it.
  if (cli.master_key_file) ::setenv("KYR_MASTER_KEY_FILE", cli.master_key_file->c_str(), 1);

  if (cli.config) {
    KYR_LOG_INFO(kTarget, fmt::format("Loading configuration from: {}", cli.config->native()));
    auto toml = load_toml_config(*cli.config);
    if (!toml) {
      return core::fail(core::ErrorChain("Failed to load configuration")
                            .caused_by(fmt::format("Failed to load config file: {}", toml.error().to_string())));
    }
    apply_toml_config(config, std::move(*toml));
    KYR_LOG_DEBUG(kTarget, "Merged TOML configuration");
  }

  EnvResult<HostConfig> env_file_layer = HostConfig{};
  if (cli.env_file) {
    KYR_LOG_INFO(kTarget, fmt::format("Loading environment from: {}", cli.env_file->native()));
    env_file_layer = load_env_file_config(cli.env_file);
  } else {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(".env", ec))) {
      KYR_LOG_DEBUG(kTarget, "Auto-loading .env file from current directory");
      env_file_layer = load_env_file_config(std::nullopt);
    }
  }
  if (env_file_layer) {
    merge_config_layer(config, std::move(*env_file_layer));
    KYR_LOG_DEBUG(kTarget, "Merged .env configuration");
  } else if (const auto& e = env_file_layer.error(); e.kind() == EnvConfigError::Kind::MissingRequired) {
    KYR_LOG_DEBUG(kTarget, ".env file loaded but missing required variables");
  } else if (e.kind() == EnvConfigError::Kind::Io && e.io_error()->is_not_found()) {
    KYR_LOG_DEBUG(kTarget, "No .env file found, skipping");
  } else {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to load .env file: {}", e.to_string()));
    // Faults of the file itself; a refused variable recurs in the next layer and stops
    // the start-up with its own report.
    if (e.kind() == EnvConfigError::Kind::Io || e.kind() == EnvConfigError::Kind::Parse) {
      warn(fmt::format("Failed to load .env file: {}; the .env layer is dropped{}", e.to_string(),
                       e.kind() == EnvConfigError::Kind::Parse
                           ? " (entries before the fault stay in the process environment)"
                           : ""));
    }
  }

  auto env_layer = apply_env_overrides();
  if (env_layer) {
    merge_config_layer(config, std::move(*env_layer));
    KYR_LOG_DEBUG(kTarget, "Merged system environment variables");
  } else if (env_layer.error().kind() == EnvConfigError::Kind::MissingRequired) {
    KYR_LOG_DEBUG(kTarget, "Environment variables loaded but missing required variables");
    warn_about_dropped_environment_layer(cli, warn);
  } else {
    return core::fail(core::ErrorChain("Failed to load configuration")
                          .caused_by(fmt::format("Environment variable error: {}", env_layer.error().to_string())));
  }

  apply_cli(config, cli);
  return config;
}

}  // namespace kyr::host
