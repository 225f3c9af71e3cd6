#include "host/env_config.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/formats/utf8.hpp"
#include "host/node_labels.hpp"
#include "host/text.hpp"

namespace kyr::host {

namespace asio_ip = boost::asio::ip;

namespace {

constexpr std::array<std::string_view, 40> kKnownNames = {
    "KYR_NODE_ID",
    "KYR_LISTEN_ADDR",
    "KYR_SEEDS",
    "KYR_ELECTION_TICK",
    "KYR_HEARTBEAT_INTERVAL_MS",
    "KYR_BOOTSTRAP",
    "KYR_DATA_DIR",
    "KYR_ENABLE_PERSISTENCE",
    "KYR_MAX_MEMORY_BYTES",
    "KYR_MAX_CPU_CORES",
    "KYR_ENABLE_TLS",
    "KYR_TLS_CERT_PATH",
    "KYR_TLS_KEY_PATH",
    "KYR_TLS_CA_PATH",
    "KYR_REQUIRE_SIGNATURES",
    "KYR_LOG_LEVEL",
    "KYR_LOG_FORMAT",
    "KYR_TRACING_ENABLED",
    "KYR_TRACING_ENDPOINT",
    "KYR_BOOTSTRAP_BASE_MODULES",
    "KYR_FAIL_ON_BOOTSTRAP_ERROR",
    "KYR_ENABLE_RBAC",
    "KYR_TRUST_STORE_PATH",
    "KYR_AUDIT_LOG_PATH",
    "KYR_DEV_MODE_DEBOUNCE_MS",
    "KYR_NODE_LABELS",
    "KYR_SESSION_TIMEOUT",
    "KYR_MASTER_KEY_FILE",
    "KYR_BOOTSTRAP_ADMIN_KEY",
    "KYR_LOG_FILE_MAX_BYTES",
    "KYR_PROCESS_MODULE_OUTPUT_LINES_PER_SEC",
    "KYR_PROCESS_MODULE_OUTPUT_BYTES_PER_SEC",
    "KYR_MASTER_KEY",
    "KYR_BUILD_NUMBER",
    "KYR_GIT_DESCRIBE",
    "KYR_VERSION",
    // Read elsewhere in the host: the fall-back of --mode, the start-up's module
    // configuration overrides, the log filter directives and the number of WebAssembly
    // engine threads.
    "KYR_MODE",
    "KYR_MODULE_CONFIG_OVERRIDES",
    "KYR_LOG_FILTER",
    "KYR_WASM_ENGINE_THREADS",
};
// The known names up to KYR_PROCESS_MODULE_OUTPUT_BYTES_PER_SEC are the ones the
// environment layer reads.
constexpr std::size_t kEnvLayerCount = 32;

constexpr std::string_view kModuleVarPrefix = "KYR_MODULE_";
constexpr std::string_view kBoolReason = "Invalid boolean value. Expected: true/false, 1/0, yes/no, on/off, t/f, y/n";

// KYR_MODULE_<module>_<key>, both parts non-empty.
bool is_module_config_var(std::string_view name) {
  if (!name.starts_with(kModuleVarPrefix)) return false;
  const auto rest = name.substr(kModuleVarPrefix.size());
  const auto sep = rest.find('_', 1);
  return !rest.empty() && sep != std::string_view::npos && sep + 1 < rest.size();
}

EnvResult<void> check_names(const Environment& env) {
  for (const auto& [name, value] : env.vars()) {
    if (!name.starts_with("KYR_")) continue;
    // Names that are not UTF-8 text cannot be any of ours.
    if (!core::is_valid_utf8(name)) continue;
    if (std::find(kKnownNames.begin(), kKnownNames.end(), name) != kKnownNames.end()) continue;
    if (is_module_config_var(name)) continue;
    std::string_view best = kKnownNames.front();
    std::size_t best_distance = edit_distance(name, best);
    for (auto known : kKnownNames) {
      const auto d = edit_distance(name, known);
      if (d < best_distance) {
        best = known;
        best_distance = d;
      }
    }
    return core::fail(EnvConfigError::unknown_variable(name, std::string(best)));
  }
  return {};
}

template <class Target, class T>
EnvResult<void> assign(Target& target, EnvResult<T> parsed) {
  if (!parsed) return core::fail(std::move(parsed.error()));
  target = std::move(*parsed);
  return {};
}

// One optional variable of the environment layer: how its text sets the
// configuration, or why the text is refused. `var` is the step's name, for errors.
struct EnvStep {
  std::string_view name;
  EnvResult<void> (*apply)(HostConfig& c, std::string_view var, const std::string& text);
};

// A step that stores the text as it stands.
template <auto Member>
EnvResult<void> set_text(HostConfig& c, std::string_view, const std::string& text) {
  c.*Member = text;
  return {};
}

// A step that stores what `Parse(text, var)` makes of the text.
template <auto Member, auto Parse>
EnvResult<void> set_parsed(HostConfig& c, std::string_view var, const std::string& text) {
  return assign(c.*Member, Parse(text, var));
}

// Applied in this order after the two required variables; the first refusal ends it.
constexpr EnvStep kEnvSteps[] = {
    {"KYR_SEEDS",
     [](HostConfig& c, std::string_view, const std::string& text) -> EnvResult<void> {
       c.seeds = parse_comma_list(text);
       return {};
     }},
    {"KYR_ELECTION_TICK", set_parsed<&HostConfig::election_tick, parse_u64>},
    {"KYR_HEARTBEAT_INTERVAL_MS", set_parsed<&HostConfig::heartbeat_interval_ms, parse_u32>},
    {"KYR_BOOTSTRAP", set_parsed<&HostConfig::bootstrap, parse_bool>},
    {"KYR_DATA_DIR",
     [](HostConfig& c, std::string_view, const std::string& text) -> EnvResult<void> {
       c.data_dir = text;
       derive_data_dir_paths(c);
       return {};
     }},
    {"KYR_ENABLE_PERSISTENCE", set_parsed<&HostConfig::enable_persistence, parse_bool>},
    {"KYR_MAX_MEMORY_BYTES", set_parsed<&HostConfig::max_memory_bytes, parse_u64>},
    {"KYR_MAX_CPU_CORES", set_parsed<&HostConfig::max_cpu_cores, parse_u32>},
    {"KYR_ENABLE_TLS", set_parsed<&HostConfig::enable_tls, parse_bool>},
    {"KYR_TLS_CERT_PATH", set_text<&HostConfig::tls_cert_path>},
    {"KYR_TLS_KEY_PATH", set_text<&HostConfig::tls_key_path>},
    {"KYR_TLS_CA_PATH", set_text<&HostConfig::tls_ca_path>},
    {"KYR_REQUIRE_SIGNATURES", set_parsed<&HostConfig::require_signatures, parse_bool>},
    {"KYR_LOG_LEVEL", set_text<&HostConfig::log_level>},
    {"KYR_LOG_FORMAT", set_text<&HostConfig::log_format>},
    {"KYR_TRACING_ENABLED", set_parsed<&HostConfig::tracing_enabled, parse_bool>},
    {"KYR_TRACING_ENDPOINT", set_text<&HostConfig::tracing_endpoint>},
    {"KYR_BOOTSTRAP_BASE_MODULES", set_parsed<&HostConfig::bootstrap_base_modules, parse_bool>},
    {"KYR_FAIL_ON_BOOTSTRAP_ERROR", set_parsed<&HostConfig::fail_on_bootstrap_error, parse_bool>},
    {"KYR_ENABLE_RBAC", set_parsed<&HostConfig::enable_rbac, parse_bool>},
    {"KYR_TRUST_STORE_PATH", set_text<&HostConfig::trust_store_path>},
    {"KYR_AUDIT_LOG_PATH", set_text<&HostConfig::audit_log_path>},
    {"KYR_DEV_MODE_DEBOUNCE_MS",
     [](HostConfig& c, std::string_view var, const std::string& text) {
       return assign(c.dev_mode.debounce_ms, parse_u64(text, var));
     }},
    {"KYR_NODE_LABELS",
     [](HostConfig& c, std::string_view, const std::string& text) {
       return assign(c.node_labels, parse_node_labels(text));
     }},
    {"KYR_SESSION_TIMEOUT",
     [](HostConfig& c, std::string_view, const std::string& text) {
       return assign(c.session_timeout_secs, parse_duration(text));
     }},
    {"KYR_MASTER_KEY_FILE", set_text<&HostConfig::master_key_file>},
    {"KYR_BOOTSTRAP_ADMIN_KEY",
     [](HostConfig& c, std::string_view var, const std::string& text) -> EnvResult<void> {
       auto key = parse_public_key_hex(text);
       if (!key) {
         return core::fail(EnvConfigError::invalid_value(std::string(var), text, std::string(kPublicKeyHexReason)));
       }
       c.bootstrap_admin_key = std::move(*key);
       return {};
     }},
    {"KYR_LOG_FILE_MAX_BYTES", set_parsed<&HostConfig::log_file_max_bytes, parse_u64>},
    {"KYR_PROCESS_MODULE_OUTPUT_LINES_PER_SEC", set_parsed<&HostConfig::process_module_output_lines_per_sec, parse_u64>},
    {"KYR_PROCESS_MODULE_OUTPUT_BYTES_PER_SEC", set_parsed<&HostConfig::process_module_output_bytes_per_sec, parse_u64>},
};

// The steps are exactly the known names the layer reads, in their order.
static_assert([] {
  if (std::size(kEnvSteps) + 2 != kEnvLayerCount) return false;
  for (std::size_t i = 0; i < std::size(kEnvSteps); ++i) {
    if (kEnvSteps[i].name != kKnownNames[i + 2]) return false;
  }
  return true;
}());

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::span<const std::string_view> known_env_names() { return kKnownNames; }

std::span<const std::string_view> env_layer_names() { return std::span(kKnownNames).first(kEnvLayerCount); }

core::ResultOf<std::vector<asio_ip::address>, std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return core::fail(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::vector<asio_ip::address> out;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio_ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio_ip::make_address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio_ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio_ip::make_address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeaddrinfo(list);
  return out;
}

EnvResult<SocketAddr> parse_socket_addr(std::string_view text, const Resolver& resolve) {
  constexpr std::string_view kVar = "KYR_LISTEN_ADDR";
  const auto refuse = [&](std::string reason) {
    return core::fail(EnvConfigError::invalid_value(std::string(kVar), std::string(text), std::move(reason)));
  };
  if (auto standard = SocketAddr::parse(text)) return *standard;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse("Socket address must be in format 'host:port'");
  std::uint64_t port = 0;
  if (auto err = parse_unsigned(text.substr(colon + 1), 65535, port)) {
    return refuse(fmt::format("Invalid port number: {}", *err));
  }
  const std::string host(text.substr(0, colon));
  // A bare IPv4 or IPv6 address; a scope id is only taken in the bracketed form.
  if (host.find('%') == std::string::npos) {
    boost::system::error_code ec;
    const auto literal = asio_ip::make_address(host, ec);
    if (!ec) return SocketAddr{literal, static_cast<std::uint16_t>(port)};
  }
  // "localhost" is the loopback interface: listening on every interface instead would
  // expose the node to the network when the operator asked for a local address.
  if (host == "localhost") return SocketAddr::v4(127, 0, 0, 1, static_cast<std::uint16_t>(port));
  auto found = resolve(host);
  if (!found) return refuse(fmt::format("Could not resolve host '{}': {}", host, found.error()));
  if (found->empty()) return refuse("Could not resolve address");
  return SocketAddr{found->front(), static_cast<std::uint16_t>(port)};
}

EnvResult<std::uint64_t> parse_u64(std::string_view text, std::string_view var) {
  std::uint64_t v = 0;
  if (auto err = parse_unsigned(text, UINT64_MAX, v)) {
    return core::fail(
        EnvConfigError::invalid_value(std::string(var), std::string(text), fmt::format("Invalid u64 integer: {}", *err)));
  }
  return v;
}

EnvResult<std::uint32_t> parse_u32(std::string_view text, std::string_view var) {
  std::uint64_t v = 0;
  if (auto err = parse_unsigned(text, UINT32_MAX, v)) {
    return core::fail(
        EnvConfigError::invalid_value(std::string(var), std::string(text), fmt::format("Invalid u32 integer: {}", *err)));
  }
  return static_cast<std::uint32_t>(v);
}

EnvResult<bool> parse_bool(std::string_view text, std::string_view var) {
  // Full Unicode lower-casing maps no non-ASCII character onto the letters of these
  // words, so lower-casing ASCII is enough.
  const auto word = lower_ascii(text);
  for (auto t : {"true", "1", "yes", "on", "t", "y"}) {
    if (word == t) return true;
  }
  for (auto f : {"false", "0", "no", "off", "f", "n"}) {
    if (word == f) return false;
  }
  return core::fail(EnvConfigError::invalid_value(std::string(var), std::string(text), std::string(kBoolReason)));
}

EnvResult<std::map<std::string, std::string>> parse_node_labels(std::string_view text) {
  constexpr std::string_view kVar = "KYR_NODE_LABELS";
  const auto refuse = [&](std::string reason) {
    return core::fail(EnvConfigError::invalid_value(std::string(kVar), std::string(text), std::move(reason)));
  };
  std::map<std::string, std::string> labels;
  if (trim(text).empty()) return labels;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) {
      return refuse(fmt::format(
          "Invalid label format '{}'. Expected 'key=value'. Full format: 'key1=value1,key2=value2'", piece));
    }
    const auto key = trim(piece.substr(0, eq));
    const auto value = trim(piece.substr(eq + 1));
    if (key.empty()) return refuse("Label key cannot be empty");
    if (key.starts_with(kReservedLabelPrefix)) {
      return refuse(fmt::format(
          "Label key '{}' uses reserved prefix '{}'. This prefix is reserved for platform-managed labels (e.g., "
          "{}platform). Use a custom prefix instead.",
          key, kReservedLabelPrefix, kReservedLabelPrefix));
    }
    labels[std::string(key)] = std::string(value);
  }
  return labels;
}

EnvResult<std::uint64_t> parse_duration(std::string_view raw) {
  constexpr std::string_view kVar = "KYR_SESSION_TIMEOUT";
  const auto text = trim(raw);
  const auto refuse = [&](std::string reason) {
    return core::fail(EnvConfigError::invalid_value(std::string(kVar), std::string(text), std::move(reason)));
  };
  if (text.empty()) return refuse("Duration cannot be empty");
  if (text.front() == '-') return refuse("Duration cannot be negative");
  std::uint64_t n = 0;
  if (!parse_unsigned(text, UINT64_MAX, n)) return n;
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return refuse("Invalid duration format. Use: 30, 30s, 15m, 1h");
  }
  if (auto err = parse_unsigned(text.substr(0, text.size() - 1), UINT64_MAX, n)) {
    return refuse(fmt::format("Invalid duration number: {}", *err));
  }
  if (n > UINT64_MAX / unit) return refuse("Invalid duration number: number too large to fit in target type");
  return n * unit;
}

std::vector<std::string> parse_comma_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

EnvResult<HostConfig> apply_env_overrides() { return apply_env_overrides(Environment::process(), system_resolve); }

EnvResult<HostConfig> apply_env_overrides(const Environment& env, const Resolver& resolve) {
  HostConfig c;
  auto node_id = env.text("KYR_NODE_ID");
  if (!node_id) return core::fail(EnvConfigError::missing_required("KYR_NODE_ID"));
  auto listen = env.text("KYR_LISTEN_ADDR");
  if (!listen) return core::fail(EnvConfigError::missing_required("KYR_LISTEN_ADDR"));
  if (auto names = check_names(env); !names) return core::fail(std::move(names.error()));

  c.node_id = std::move(*node_id);
  auto addr = parse_socket_addr(*listen, resolve);
  if (!addr) return core::fail(std::move(addr.error()));
  c.listen_addr = *addr;

  for (const auto& step : kEnvSteps) {
    // Absent (or not UTF-8) leaves the value the configuration already has.
    auto text = env.text(step.name);
    if (!text) continue;
    if (auto applied = step.apply(c, step.name, *text); !applied) return core::fail(std::move(applied.error()));
  }
  return c;
}

}  // namespace kyr::host
