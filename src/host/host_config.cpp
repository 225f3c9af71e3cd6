#include "host/host_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/formats/debug_format.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::host {

using core::debug_quote;

void derive_data_dir_paths(HostConfig& c) {
  c.socket_path = c.data_dir / "kyr.sock";
  c.pid_file = c.data_dir / "kyr.pid";
  c.logs_dir = c.data_dir / "logs";
  c.trust_dir = c.data_dir / "trust";
  c.tmp_dir = c.data_dir / "tmp";
  c.state_dir = c.data_dir / "data";
  c.registry_db = c.state_dir / "registry.db";
  c.mesh_db = c.state_dir / "mesh.db";
  c.modules_dir = c.data_dir / "modules";
}

namespace {

std::string dbg(const std::string& s) { return debug_quote(s); }
std::string dbg(const std::filesystem::path& p) { return debug_quote(p.native()); }
std::string dbg(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string dbg(T v) {
  return fmt::format("{}", v);
}
std::string dbg(const SocketAddr& a) { return a.to_string(); }
std::string dbg(const std::vector<std::string>& v) { return core::debug_list(v); }
template <class T>
std::string dbg(const std::optional<T>& v) {
  return v ? "Some(" + dbg(*v) + ")" : std::string("None");
}
std::string dbg(const DevModeConfig& d) { return fmt::format("DevModeConfig {{ debounce_ms: {} }}", d.debounce_ms); }
std::string dbg(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += first ? "" : ", ";
    first = false;
    out += dbg(k) + ": " + dbg(v);
  }
  return out + "}";
}
std::string dbg(const std::vector<ModuleSource>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("ModuleSource {{ name: {}, url: {}, index: {} }}", dbg(sources[i].name), dbg(sources[i].url),
                       dbg(sources[i].index));
  }
  return out + "]";
}

}  // namespace

std::string debug_string(const HostConfig& c) {
  std::string out = "HostConfig {";
  bool first = true;
  const auto field = [&](std::string_view name, const std::string& value) {
    out += first ? " " : ", ";
    first = false;
    out += name;
    out += ": ";
    out += value;
  };
  field("node_id", dbg(c.node_id));
  field("listen_addr", dbg(c.listen_addr));
  field("seeds", dbg(c.seeds));
  field("election_tick", dbg(c.election_tick));
  field("heartbeat_interval_ms", dbg(c.heartbeat_interval_ms));
  field("transport_only_mode", dbg(c.transport_only_mode));
  field("bootstrap", dbg(c.bootstrap));
  field("data_dir", dbg(c.data_dir));
  field("enable_persistence", dbg(c.enable_persistence));
  field("socket_path", dbg(c.socket_path));
  field("pid_file", dbg(c.pid_file));
  field("logs_dir", dbg(c.logs_dir));
  field("trust_dir", dbg(c.trust_dir));
  field("tmp_dir", dbg(c.tmp_dir));
  field("state_dir", dbg(c.state_dir));
  field("registry_db", dbg(c.registry_db));
  field("mesh_db", dbg(c.mesh_db));
  field("modules_dir", dbg(c.modules_dir));
  field("max_memory_bytes", dbg(c.max_memory_bytes));
  field("max_cpu_cores", dbg(c.max_cpu_cores));
  field("enable_tls", dbg(c.enable_tls));
  field("tls_cert_path", dbg(c.tls_cert_path));
  field("tls_key_path", dbg(c.tls_key_path));
  field("tls_ca_path", dbg(c.tls_ca_path));
  field("master_key_file", dbg(c.master_key_file));
  field("max_kv_key_size", dbg(c.max_kv_key_size));
  field("max_kv_value_size", dbg(c.max_kv_value_size));
  field("require_signatures", dbg(c.require_signatures));
  field("log_level", dbg(c.log_level));
  field("log_format", dbg(c.log_format));
  field("tracing_enabled", dbg(c.tracing_enabled));
  field("tracing_endpoint", dbg(c.tracing_endpoint));
  field("bootstrap_base_modules", dbg(c.bootstrap_base_modules));
  field("fail_on_bootstrap_error", dbg(c.fail_on_bootstrap_error));
  field("enable_rbac", dbg(c.enable_rbac));
  field("trust_store_path", dbg(c.trust_store_path));
  field("audit_log_path", dbg(c.audit_log_path));
  field("dev_mode", dbg(c.dev_mode));
  field("test_mode", dbg(c.test_mode));
  field("status_file", dbg(c.status_file));
  field("kv_write_rate_limit", dbg(c.kv_write_rate_limit));
  field("node_labels", dbg(c.node_labels));
  field("session_timeout_secs", dbg(c.session_timeout_secs));
  field("session_token_expiry_secs", dbg(c.session_token_expiry_secs));
  field("module_sources", dbg(c.module_sources));
  field("process_module_user", dbg(c.process_module_user));
  field("process_module_max_pids", dbg(c.process_module_max_pids));
  return out + " }";
}

namespace {

using Json = nlohmann::ordered_json;

struct InvalidPath {};

Json path_json(const std::filesystem::path& p) {
  if (!core::is_valid_utf8(p.native())) throw InvalidPath{};
  return p.native();
}
template <class T, class F>
Json optional_json(const std::optional<T>& v, F&& convert) {
  return v ? convert(*v) : Json(nullptr);
}
Json optional_path(const std::optional<std::filesystem::path>& p) { return optional_json(p, path_json); }

}  // namespace

core::ResultOf<std::string, ConfigCacheError> config_cache_json(const HostConfig& c) {
  try {
    Json j = Json::object();
    j["node_id"] = c.node_id;
    j["listen_addr"] = c.listen_addr.to_string();
    j["seeds"] = optional_json(c.seeds, [](const auto& v) { return Json(v); });
    j["election_tick"] = optional_json(c.election_tick, [](auto v) { return Json(v); });
    j["heartbeat_interval_ms"] = optional_json(c.heartbeat_interval_ms, [](auto v) { return Json(v); });
    j["transport_only_mode"] = c.transport_only_mode;
    j["bootstrap"] = optional_json(c.bootstrap, [](bool v) { return Json(v); });
    j["data_dir"] = path_json(c.data_dir);
    j["enable_persistence"] = c.enable_persistence;
    j["max_memory_bytes"] = c.max_memory_bytes;
    j["max_cpu_cores"] = c.max_cpu_cores;
    j["enable_tls"] = c.enable_tls;
    j["tls_cert_path"] = optional_path(c.tls_cert_path);
    j["tls_key_path"] = optional_path(c.tls_key_path);
    j["tls_ca_path"] = optional_path(c.tls_ca_path);
    j["master_key_file"] = optional_path(c.master_key_file);
    j["max_kv_key_size"] = c.max_kv_key_size;
    j["max_kv_value_size"] = c.max_kv_value_size;
    j["require_signatures"] = c.require_signatures;
    j["log_level"] = c.log_level;
    j["log_format"] = c.log_format;
    j["tracing_enabled"] = c.tracing_enabled;
    j["tracing_endpoint"] = optional_json(c.tracing_endpoint, [](const auto& v) { return Json(v); });
    j["bootstrap_base_modules"] = c.bootstrap_base_modules;
    j["fail_on_bootstrap_error"] = c.fail_on_bootstrap_error;
    j["enable_rbac"] = c.enable_rbac;
    j["trust_store_path"] = optional_path(c.trust_store_path);
    j["audit_log_path"] = optional_path(c.audit_log_path);
    j["dev_mode"] = Json{{"debounce_ms", c.dev_mode.debounce_ms}};
    j["test_mode"] = c.test_mode;
    j["status_file"] = optional_path(c.status_file);
    j["kv_write_rate_limit"] = c.kv_write_rate_limit;
    Json labels = Json::object();
    for (const auto& [k, v] : c.node_labels) labels[k] = v;
    j["node_labels"] = std::move(labels);
    j["session_timeout_secs"] = c.session_timeout_secs;
    j["session_token_expiry_secs"] = c.session_token_expiry_secs;
    Json sources = Json::array();
    for (const auto& s : c.module_sources) {
      Json o = Json::object();
      o["name"] = s.name;
      o["url"] = s.url;
      o["index"] = s.index ? Json(*s.index) : Json(nullptr);
      sources.push_back(std::move(o));
    }
    j["module_sources"] = std::move(sources);
    j["process_module_user"] = c.process_module_user;
    j["process_module_max_pids"] = c.process_module_max_pids;
    return j.dump(2);
  } catch (const InvalidPath&) {
    return core::fail(ConfigCacheError("path contains invalid UTF-8 characters"));
  } catch (const nlohmann::json::exception& e) {
    // A text that is not UTF-8; the layers only admit UTF-8 texts, so this is a bug.
    return core::fail(ConfigCacheError(e.what()));
  }
}

namespace {

std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  std::string_view rest(p);
  if (!rest.empty() && rest.front() == '/') out.emplace_back("/");
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    // "." counts only as the first component of a relative path.
    if (piece == "." && !(first && out.empty())) continue;
    first = false;
    out.push_back(piece);
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace kyr::host
