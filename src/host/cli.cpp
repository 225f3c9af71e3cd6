#include "host/cli.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/formats/utf8.hpp"
#include "host/text.hpp"
#include "host/version.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kName = "kyr-host";
constexpr std::string_view kAbout = "KYR Host - Orchestrates module runtimes and provides infrastructure";
constexpr std::string_view kLongAbout =
    "The KYR Host manages module execution environments (WASM, Process, Native) and provides core services "
    "(MessageBus, Registry, KV Store, Mesh coordination) for building distributed applications.";
constexpr std::string_view kUsage = "Usage: kyr-host [OPTIONS]";

enum class Kind { Mode, Path, Text, Addr, Seeds, Bool, Flag };

// Indices into the option table, which is in declaration order.
enum Index : std::size_t {
  kMode, kConfig, kEnvFile, kNodeId, kListenAddr, kSeeds, kDataDir, kLogLevel, kLogFormat, kEnableTls,
  kTlsCertPath, kTlsKeyPath, kTlsCaPath, kTracingEnabled, kTracingEndpoint, kTestMode, kStatusFile, kBootstrap,
  kMasterKeyFile, kBootstrapAdminKey, kOptionCount,
};

struct OptionInfo {
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  Kind kind;
  std::string_view env;  // empty: no fall-back variable
  std::string_view short_help;
  std::string_view long_help;  // lines separated by \n
};

constexpr std::array<OptionInfo, kOptionCount> kOptions = {{
    {"mode", "MODE", Kind::Mode, "KYR_MODE", "[DEPRECATED] Host mode - now auto-detected from seeds config",
     "Host mode (DEPRECATED): Mode is now automatically determined. Cluster mode is used if seed nodes are "
     "configured, otherwise standalone."},
    {"config", "PATH", Kind::Path, "", "TOML configuration file path",
     "Path to TOML configuration file. Settings can be overridden by environment variables and CLI arguments."},
    {"env-file", "PATH", Kind::Path, "", ".env file path",
     "Path to .env file for environment variables. If not specified, automatically loads from ./.env if present."},
    {"node-id", "NODE_ID", Kind::Text, "KYR_NODE_ID", "Unique node identifier",
     "Unique node identifier (DNS-compatible: lowercase letters, numbers, and hyphens only)"},
    {"listen-addr", "ADDR", Kind::Addr, "KYR_LISTEN_ADDR", "Listen address (e.g., 0.0.0.0:9000)",
     "Network address and port to bind for incoming connections (e.g., 0.0.0.0:9000)"},
    {"seeds", "SEEDS", Kind::Seeds, "KYR_SEEDS", "Seed nodes (node-id@addr:port, comma-separated)",
     "Comma-separated list of seed nodes for cluster discovery.\n"
     "Format: node-id@address:port (e.g., node-1@127.0.0.1:30001)\n"
     "For backwards compatibility, plain address:port is also accepted."},
    {"data-dir", "PATH", Kind::Path, "KYR_DATA_DIR", "Data directory path",
     "Directory for persistent storage (SQLite databases, module cache, etc.)"},
    {"log-level", "LEVEL", Kind::Text, "KYR_LOG_LEVEL", "Log level",
     "Logging verbosity: debug (most verbose), info, warn, error (least verbose)"},
    {"log-format", "FORMAT", Kind::Text, "KYR_LOG_FORMAT", "Log format (text or json)",
     "Log output format: text for human-readable, json for structured logging"},
    {"enable-tls", "ENABLE_TLS", Kind::Bool, "KYR_ENABLE_TLS", "Enable TLS",
     "Enable TLS encryption for inter-node communication (requires cert, key, and CA paths)"},
    {"tls-cert-path", "PATH", Kind::Path, "KYR_TLS_CERT_PATH", "TLS certificate path",
     "Path to TLS certificate file (required when TLS is enabled)"},
    {"tls-key-path", "PATH", Kind::Path, "KYR_TLS_KEY_PATH", "TLS private key path",
     "Path to TLS private key file (required when TLS is enabled)"},
    {"tls-ca-path", "PATH", Kind::Path, "KYR_TLS_CA_PATH", "CA certificate path",
     "Path to CA certificate for TLS verification (required when TLS is enabled)"},
    {"tracing-enabled", "TRACING_ENABLED", Kind::Bool, "KYR_TRACING_ENABLED", "Enable tracing",
     "Enable distributed tracing (OpenTelemetry)"},
    {"tracing-endpoint", "URL", Kind::Text, "KYR_TRACING_ENDPOINT", "Tracing endpoint",
     "OpenTelemetry collector endpoint (e.g., http://localhost:4317)"},
    {"test-mode", "", Kind::Flag, "", "Enable test mode",
     "Enable test mode with status file reporting for distributed testing (requires --status-file)"},
    {"status-file", "PATH", Kind::Path, "", "Status file path",
     "Path to status file for test mode (JSON format, updated every 1 second)"},
    {"bootstrap", "", Kind::Flag, "KYR_BOOTSTRAP", "Bootstrap the Raft cluster",
     "Bootstrap the Raft cluster. Only one node should have this flag. If not specified, the node with the lowest "
     "node-id will bootstrap."},
    // Text, not Path: the key loader takes only UTF-8 paths, so anything else is refused here.
    {"master-key-file", "PATH", Kind::Text, "", "Master key file path",
     "Path to the master key file (32 raw bytes or 64 hex characters; a relative path lies under the data "
     "directory). Wins over KYR_MASTER_KEY_FILE, master_key_file in the configuration file and KYR_MASTER_KEY."},
    {"bootstrap-admin-key", "KEY", Kind::Text, "KYR_BOOTSTRAP_ADMIN_KEY",
     "Public key allowed to become the first admin",
     "Ed25519 public key (64 hex characters) of the operator who becomes the first admin when connecting to an "
     "empty trust store. If not specified, an empty trust store makes nobody admin."},
}};

std::string option_syntax(const OptionInfo& o) {
  return o.value_name.empty() ? fmt::format("--{}", o.name) : fmt::format("--{} <{}>", o.name, o.value_name);
}

std::string_view possible_values(Kind kind) {
  switch (kind) {
    case Kind::Mode: return "standalone, mesh";
    case Kind::Bool: return "true, false";
    case Kind::Path:
    case Kind::Text:
    case Kind::Addr:
    case Kind::Seeds:
    case Kind::Flag: return "";
  }
  return "";
}

}  // namespace

struct CliDefinition::Option {
  const OptionInfo* info;
  std::optional<std::string> env_value;  // the fall-back variable as read by build_cli
};

CliDefinition::CliDefinition() = default;
CliDefinition::~CliDefinition() = default;
CliDefinition::CliDefinition(CliDefinition&&) noexcept = default;

CliDefinition build_cli(const Environment& env) {
  CliDefinition def;
  for (const auto& info : kOptions) {
    std::optional<std::string> value;
    if (!info.env.empty()) {
      value = env.raw(info.env);
      if (value && value->empty()) value.reset();
    }
    def.options_.push_back(CliDefinition::Option{&info, std::move(value)});
  }
  return def;
}

namespace {

std::string env_note(const CliDefinition::Option& o) {
  if (o.info->env.empty()) return {};
  return o.env_value ? fmt::format("[env: {}={}]", o.info->env, *o.env_value) : fmt::format("[env: {}]", o.info->env);
}

}  // namespace

std::string CliDefinition::short_help() const {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : options_) {
    std::string text(o.info->short_help);
    if (auto note = env_note(o); !note.empty()) text += " " + note;
    if (auto values = possible_values(o.info->kind); !values.empty()) text += fmt::format(" [values: {}]", values);
    rows.emplace_back(option_syntax(*o.info), std::move(text));
  }
  rows.emplace_back("-h, --help", "Print help (see more with '--help')");
  rows.emplace_back("-V, --version", "Print version");
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, kUsage);
  for (const auto& [left, right] : rows) out += fmt::format("  {:<{}}  {}\n", left, width, right);
  return out;
}

std::string CliDefinition::long_help() const {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kLongAbout, kUsage);
  const auto block = [&out](std::string_view left, std::string_view help, std::string_view extra) {
    out += fmt::format("  {}\n", left);
    std::size_t start = 0;
    while (start <= help.size()) {
      const auto nl = help.find('\n', start);
      out += fmt::format("          {}\n", help.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    if (!extra.empty()) out += fmt::format("\n          {}\n", extra);
    out += '\n';
  };
  for (const auto& o : options_) {
    std::string extra = env_note(o);
    if (auto values = possible_values(o.info->kind); !values.empty()) {
      extra += fmt::format("{}[values: {}]", extra.empty() ? "" : " ", values);
    }
    block(option_syntax(*o.info), o.info->long_help, extra);
  }
  block("-h, --help", "Print help (see a summary with '-h')", "");
  block("-V, --version", "Print version", "");
  out.pop_back();  // no blank line after the last block
  return out;
}

std::string CliDefinition::version_line() const { return fmt::format("{} {}\n", kName, version_text()); }

struct CliParser {
  const CliDefinition& def;
  Cli cli;
  std::array<bool, kOptionCount> seen{};

  static CliExit usage_error(std::string message) {
    return CliExit{2, {}, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
  }

  // Sets the option from one value; returns why the value was refused.
  std::optional<std::string> assign(std::size_t index, const std::string& value) {
    const auto& info = kOptions[index];
    if (info.kind != Kind::Path && !core::is_valid_utf8(value)) return "invalid UTF-8 was detected";
    const auto as_bool = [&](std::optional<bool>& target) -> std::optional<std::string> {
      if (value == "true") {
        target = true;
      } else if (value == "false") {
        target = false;
      } else {
        return "possible values: true, false";
      }
      return std::nullopt;
    };
    switch (static_cast<Index>(index)) {
      case kMode:
        if (value == "standalone") {
          cli.mode = HostMode::standalone;
        } else if (value == "mesh") {
          cli.mode = HostMode::mesh;
        } else {
          return "possible values: standalone, mesh";
        }
        return std::nullopt;
      case kConfig: cli.config = value; return std::nullopt;
      case kEnvFile: cli.env_file = value; return std::nullopt;
      case kNodeId: cli.node_id = value; return std::nullopt;
      case kListenAddr:
        cli.listen_addr = SocketAddr::parse(value);
        if (!cli.listen_addr) return "invalid socket address syntax";
        return std::nullopt;
      case kSeeds: {
        if (!cli.seeds) cli.seeds.emplace();
        // An empty value adds no piece, so `--seeds ""` leaves the configured seeds alone.
        if (value.empty()) return std::nullopt;
        std::size_t start = 0;
        while (true) {
          const auto comma = value.find(',', start);
          cli.seeds->push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        return std::nullopt;
      }
      case kDataDir: cli.data_dir = value; return std::nullopt;
      case kLogLevel: cli.log_level = value; return std::nullopt;
      case kLogFormat: cli.log_format = value; return std::nullopt;
      case kEnableTls: return as_bool(cli.enable_tls);
      case kTlsCertPath: cli.tls_cert_path = value; return std::nullopt;
      case kTlsKeyPath: cli.tls_key_path = value; return std::nullopt;
      case kTlsCaPath: cli.tls_ca_path = value; return std::nullopt;
      case kTracingEnabled: return as_bool(cli.tracing_enabled);
      case kTracingEndpoint: cli.tracing_endpoint = value; return std::nullopt;
      case kStatusFile: cli.status_file = value; return std::nullopt;
      case kMasterKeyFile: cli.master_key_file = value; return std::nullopt;
      case kBootstrapAdminKey:
        cli.bootstrap_admin_key = parse_public_key_hex(value);
        if (!cli.bootstrap_admin_key) return std::string(kPublicKeyHexReason);
        return std::nullopt;
      case kTestMode:
      case kBootstrap:
      case kOptionCount: break;  // flags take no value
    }
    return std::nullopt;
  }

  core::ResultOf<Cli, CliExit> run(std::span<const std::string> args) {
    bool positional_only = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (positional_only || arg.empty() || arg[0] != '-' || arg == "-") {
        return core::fail(usage_error(fmt::format("unexpected argument '{}' found", arg)));
      }
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      if (arg == "-h") return core::fail(CliExit{0, def.short_help(), {}});
      if (arg == "--help") return core::fail(CliExit{0, def.long_help(), {}});
      if (arg == "-V" || arg == "--version") return core::fail(CliExit{0, def.version_line(), {}});
      if (!arg.starts_with("--")) return core::fail(usage_error(fmt::format("unexpected argument '{}' found", arg)));

      const auto eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const auto it = std::find_if(kOptions.begin(), kOptions.end(), [&](const auto& o) { return o.name == name; });
      if (it == kOptions.end()) {
        return core::fail(usage_error(fmt::format("unexpected argument '--{}' found", name)));
      }
      const auto index = static_cast<std::size_t>(it - kOptions.begin());
      const auto& info = *it;
      if (seen[index] && index != kSeeds) {
        return core::fail(
            usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_syntax(info))));
      }
      seen[index] = true;
      if (info.kind == Kind::Flag) {
        if (eq != std::string::npos) {
          return core::fail(usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                    arg.substr(eq + 1), option_syntax(info))));
        }
        (index == kTestMode ? cli.test_mode : cli.bootstrap) = true;
        continue;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        value = args[++i];
      } else {
        return core::fail(usage_error(
            fmt::format("a value is required for '{}' but none was supplied", option_syntax(info))));
      }
      if (auto why = assign(index, value)) {
        return core::fail(
            usage_error(fmt::format("invalid value '{}' for '{}': {}", value, option_syntax(info), *why)));
      }
    }

    // Fall-back variables for the options not given.
    for (std::size_t index = 0; index < kOptionCount; ++index) {
      const auto& opt = def.options_[index];
      if (seen[index] || !opt.env_value) continue;
      const auto& info = kOptions[index];
      const std::string& value = *opt.env_value;
      std::optional<std::string> why;
      if (index == kBootstrap) {
        if (value == "true") {
          cli.bootstrap = true;
        } else if (value != "false") {
          why = "possible values: true, false";
        }
      } else {
        why = assign(index, value);
      }
      if (why) {
        return core::fail(usage_error(fmt::format("invalid value '{}' for '{}' (from environment variable {}): {}",
                                                  value, option_syntax(info), info.env, *why)));
      }
    }
    return std::move(cli);
  }
};

core::ResultOf<Cli, CliExit> parse_cli(const CliDefinition& definition, std::span<const std::string> args) {
  CliParser parser{definition, {}, {}};
  return parser.run(args);
}

bool cli_holds_option_of(const Cli& cli, std::string_view var) {
  const auto it = std::find_if(kOptions.begin(), kOptions.end(), [&](const auto& o) { return o.env == var; });
  if (var.empty() || it == kOptions.end()) return false;
  switch (static_cast<Index>(it - kOptions.begin())) {
    case kMode: return cli.mode.has_value();
    case kNodeId: return cli.node_id.has_value();
    case kListenAddr: return cli.listen_addr.has_value();
    case kSeeds: return cli.seeds && !cli.seeds->empty();
    case kDataDir: return cli.data_dir.has_value();
    case kLogLevel: return cli.log_level.has_value();
    case kLogFormat: return cli.log_format.has_value();
    case kEnableTls: return cli.enable_tls.has_value();
    case kTlsCertPath: return cli.tls_cert_path.has_value();
    case kTlsKeyPath: return cli.tls_key_path.has_value();
    case kTlsCaPath: return cli.tls_ca_path.has_value();
    case kTracingEnabled: return cli.tracing_enabled.has_value();
    case kTracingEndpoint: return cli.tracing_endpoint.has_value();
    case kBootstrap: return cli.bootstrap;
    case kBootstrapAdminKey: return cli.bootstrap_admin_key.has_value();
    case kConfig:
    case kEnvFile:
    case kTestMode:
    case kStatusFile:
    case kMasterKeyFile:
    case kOptionCount: return false;  // no fall-back variable
  }
  return false;
}

void apply_cli(HostConfig& c, const Cli& cli) {
  if (cli.node_id) c.node_id = *cli.node_id;
  if (cli.listen_addr) c.listen_addr = *cli.listen_addr;
  if (cli.seeds && !cli.seeds->empty()) c.seeds = *cli.seeds;
  if (cli.data_dir) {
    c.data_dir = *cli.data_dir;
    derive_data_dir_paths(c);
  }
  if (cli.log_level) c.log_level = *cli.log_level;
  if (cli.log_format) c.log_format = *cli.log_format;
  if (cli.enable_tls) c.enable_tls = *cli.enable_tls;
  if (cli.tls_cert_path) c.tls_cert_path = *cli.tls_cert_path;
  if (cli.tls_key_path) c.tls_key_path = *cli.tls_key_path;
  if (cli.tls_ca_path) c.tls_ca_path = *cli.tls_ca_path;
  if (cli.tracing_enabled) c.tracing_enabled = *cli.tracing_enabled;
  if (cli.tracing_endpoint) c.tracing_endpoint = *cli.tracing_endpoint;
  if (cli.test_mode) c.test_mode = true;
  if (cli.status_file) c.status_file = *cli.status_file;
  if (cli.bootstrap) c.bootstrap = true;
  if (cli.bootstrap_admin_key) c.bootstrap_admin_key = *cli.bootstrap_admin_key;
}

}  // namespace kyr::host
