/*
 * Loads the node's TOML configuration in stages: bounded read, UTF-8 check, TOML parse, then
 * reading the document into a TomlConfig. Each stage runs only if the one before it succeeded, and
 * failures come back as an I/O or a parse error that names the file. The small read_ functions
 * adapt single value types to the record reader, which calls them through read_with for the fields
 * that need them.
 */
#include "host/toml_config.hpp"

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/formats/record/readers.hpp"
#include "core/formats/record/standard_readers.hpp"
#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::host {

namespace {

using core::record::Deserializer;
using core::record::Error;
using core::record::Status;
using core::record::field;

// A string holding an IP socket address; errors expect "socket address".
class SocketAddrVisitor final : public core::record::Visitor {
 public:
  // Keeps a reference, so the target must outlive the visitor. It is written only after the whole
  // address has parsed.
  explicit SocketAddrVisitor(SocketAddr& out) : out_(out) {}
  [[nodiscard]] std::string expecting() const override { return "socket address"; }
  Status visit_str(std::string_view v) override {
    auto parsed = SocketAddr::parse(v);
    if (!parsed) return std::unexpected(Error::custom("invalid socket address syntax"));
    out_ = *parsed;
    return {};
  }

 private:
  SocketAddr& out_;
};

// Like the other optional readers here, it reads into a local and assigns only on success, so a
// failed read leaves out as it was.
Status read_optional_path(Deserializer& d, std::optional<std::filesystem::path>& out) {
  std::string p;
  auto st = core::record::read_path(d, p);
  if (st) out = std::move(p);
  return st;
}

Status read_socket_addr(Deserializer& d, std::optional<SocketAddr>& out) {
  SocketAddr a;
  SocketAddrVisitor v(a);
  auto st = d.deserialize_str(v);
  if (st) out = a;
  return st;
}

Status read_usize(Deserializer& d, std::optional<std::uint64_t>& out) {
  std::uint64_t v = 0;
  auto st = core::record::read_usize(d, v);
  if (st) out = v;
  return st;
}

// A dev_mode table without debounce_ms still yields a DevModeConfig, with the value 500.
Status read_dev_mode(Deserializer& d, std::optional<DevModeConfig>& out) {
  DevModeConfig dev;
  auto st = core::record::read_struct(d, {.name = "DevModeConfig"},
                                      field("debounce_ms", dev.debounce_ms).or_value(500));
  if (st) out = dev;
  return st;
}

Status read_module_source(Deserializer& d, ModuleSource& out) {
  // `index` may be left off the positional form, so it gets a declared default.
  return core::record::read_struct(d, {.name = "ModuleSource"}, field("name", out.name), field("url", out.url),
                                   field("index", out.index).or_default());
}

// One bad element fails the whole list: its error ends the reading and out is not assigned, so a
// partial list is never seen.
Status read_module_sources(Deserializer& d, std::optional<std::vector<ModuleSource>>& out) {
  std::vector<ModuleSource> sources;
  auto st = core::record::read_seq(d, [&](Deserializer& element) -> Status {
    ModuleSource s;
    if (auto r = read_module_source(element, s); !r) return r;
    sources.push_back(std::move(s));
    return {};
  });
  if (st) out = std::move(sources);
  return st;
}

Status read_toml_config(Deserializer& d, TomlConfig& t) {
  // `rbac_enabled` is another name of `enable_rbac`; keys come in ascending order, so
  // `enable_rbac` has been read when `rbac_enabled` arrives.
  // The value is kept aside: the record reading resets an absent `enable_rbac` at its end.
  std::optional<bool> rbac_enabled;
  // Receives the keys that match no field below. All but rbac_enabled are skipped without an
  // error, so a misspelled key does not stop the load.
  const auto alias = [&t, &rbac_enabled](std::string_view key, Deserializer& value) -> Status {
    if (key != "rbac_enabled") return value.deserialize_ignored_any();
    // Setting both names is refused even if their values agree, and the error names enable_rbac
    // whichever spelling the operator thinks of as the extra one.
    if (t.enable_rbac) return std::unexpected(Error::duplicate_field("enable_rbac"));
    return core::record::read(value, rbac_enabled);
  };
  // Fields without read_with are read by the type of their member. A new setting has to be listed
  // here, or its key goes to the alias handler and is ignored.
  auto st = core::record::read_struct(
      d, {.name = "TomlConfig", .positional = false, .rest = alias},
      field("node_id", t.node_id), field("listen_addr", t.listen_addr).read_with(read_socket_addr),
      field("seeds", t.seeds), field("election_tick", t.election_tick),
      field("heartbeat_interval_ms", t.heartbeat_interval_ms), field("transport_only_mode", t.transport_only_mode),
      field("bootstrap", t.bootstrap), field("data_dir", t.data_dir).read_with(read_optional_path),
      field("enable_persistence", t.enable_persistence), field("max_memory_bytes", t.max_memory_bytes),
      field("max_cpu_cores", t.max_cpu_cores), field("enable_tls", t.enable_tls),
      field("tls_cert_path", t.tls_cert_path).read_with(read_optional_path),
      field("tls_key_path", t.tls_key_path).read_with(read_optional_path),
      field("tls_ca_path", t.tls_ca_path).read_with(read_optional_path),
      field("require_signatures", t.require_signatures),
      field("master_key_file", t.master_key_file).read_with(read_optional_path),
      field("max_kv_key_size", t.max_kv_key_size).read_with(read_usize),
      field("max_kv_value_size", t.max_kv_value_size).read_with(read_usize), field("log_level", t.log_level),
      field("log_format", t.log_format), field("tracing_enabled", t.tracing_enabled),
      field("tracing_endpoint", t.tracing_endpoint), field("bootstrap_base_modules", t.bootstrap_base_modules),
      field("fail_on_bootstrap_error", t.fail_on_bootstrap_error), field("enable_rbac", t.enable_rbac),
      field("trust_store_path", t.trust_store_path).read_with(read_optional_path),
      field("audit_log_path", t.audit_log_path).read_with(read_optional_path),
      field("dev_mode", t.dev_mode).read_with(read_dev_mode), field("test_mode", t.test_mode),
      field("status_file", t.status_file).read_with(read_optional_path),
      field("kv_write_rate_limit", t.kv_write_rate_limit), field("node_labels", t.node_labels),
      field("session_timeout_secs", t.session_timeout_secs),
      field("module_sources", t.module_sources).read_with(read_module_sources),
      field("process_module_user", t.process_module_user),
      field("process_module_max_pids", t.process_module_max_pids),
      field("max_kv_keys_per_module", t.max_kv_keys_per_module).read_with(read_usize),
      field("max_kv_bytes_per_module", t.max_kv_bytes_per_module).read_with(read_usize),
      field("log_file_max_bytes", t.log_file_max_bytes),
      field("process_module_output_lines_per_sec", t.process_module_output_lines_per_sec),
      field("process_module_output_bytes_per_sec", t.process_module_output_bytes_per_sec));
  // Must stay after read_struct, which would otherwise clear the value again. With only
  // rbac_enabled = true in the file, enable_rbac is empty up to this line and true after it.
  if (st && rbac_enabled) t.enable_rbac = rbac_enabled;
  return st;
}

}  // namespace

core::ResultOf<TomlConfig, EnvConfigError> load_toml_config(std::filesystem::path path) {
  // The path as the operator gave it, kept as text for all the error messages below.
  const std::string shown = path.native();
  // Operator-given: links are followed, a FIFO or a file past 4 MiB is refused.
  auto text = core::read_file_bounded(path, kMaxConfigFileBytes, core::FollowLinks::Yes);
  if (!text) {
    const std::error_code code = text.error().code();
    return core::fail(
        EnvConfigError::io(IoError(code, fmt::format("Failed to read TOML file {}: {}", shown, text.error().reason()))));
  }
  // Checked before parsing, so bad bytes are reported as a read failure (illegal_byte_sequence)
  // and not as a TOML syntax error.
  if (!core::is_valid_utf8(*text)) {
    return core::fail(EnvConfigError::io(IoError(std::make_error_code(std::errc::illegal_byte_sequence),
                                                 fmt::format("Failed to read TOML file {}: stream did not contain "
                                                             "valid UTF-8",
                                                             shown))));
  }
  // Shared by the syntax stage and the record stage, so both kinds of mistake reach the operator
  // with the same prefix.
  const auto parse_error = [&](const std::string& description) {
    // The reader's description ends with a line end; the message is one text.
    std::string_view d(description);
    while (d.ends_with('\n')) d.remove_suffix(1);
    return core::fail(EnvConfigError::parse(fmt::format("Failed to parse TOML file {}: {}", shown, d)));
  };
  auto document = core::toml::parse(*text, {.version = core::toml::TomlVersion::V1_1});
  if (!document) return parse_error(document.error().to_string());
  TomlConfig config;
  // config may be partly filled when this fails, but it is a local and is returned only after a
  // complete read.
  if (auto st = core::record::read_toml(*document, [&](Deserializer& d) { return read_toml_config(d, config); });
      !st) {
    return parse_error(core::record::to_toml_error(st.error(), *text).to_string());
  }
  return config;
}

}  // namespace kyr::host
