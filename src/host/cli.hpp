#pragma once
// The command line of kyr-host: 20 long options, 15 with a KYR_* fall-back variable,
// applied to HostConfig as the last configuration layer.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"
#include "host/socket_addr.hpp"

namespace kyr::host {

enum class HostMode { standalone, mesh };

// The parsed command line; an absent option is none (or false for the two flags).
struct Cli {
  std::optional<HostMode> mode;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> env_file;
  std::optional<std::string> node_id;
  std::optional<SocketAddr> listen_addr;
  std::optional<std::vector<std::string>> seeds;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> log_level;
  std::optional<std::string> log_format;
  std::optional<bool> enable_tls;
  std::optional<std::filesystem::path> tls_cert_path;
  std::optional<std::filesystem::path> tls_key_path;
  std::optional<std::filesystem::path> tls_ca_path;
  std::optional<bool> tracing_enabled;
  std::optional<std::string> tracing_endpoint;
  bool test_mode = false;
  std::optional<std::filesystem::path> status_file;
  bool bootstrap = false;
  // Names the master key file in place of KYR_MASTER_KEY_FILE.
  std::optional<std::filesystem::path> master_key_file;
  // Lower-case hex, checked when parsed.
  std::optional<std::string> bootstrap_admin_key;

  bool operator==(const Cli&) const = default;
};

// The command definition: name, version, descriptions, the options and the values of
// their fall-back variables as read when it was built.
class CliDefinition {
 public:
  struct Option;
  ~CliDefinition();
  CliDefinition(CliDefinition&&) noexcept;

  [[nodiscard]] std::string short_help() const;  // -h
  [[nodiscard]] std::string long_help() const;   // --help
  [[nodiscard]] std::string version_line() const;

 private:
  friend CliDefinition build_cli(const Environment& env);
  friend struct CliParser;
  CliDefinition();

  std::vector<Option> options_;
};

// Builds the definition, reading each fall-back variable from `env` once; a variable
// set to the empty text counts as not set.
[[nodiscard]] CliDefinition build_cli(const Environment& env);

// What the process does instead of running when the command line does not yield a Cli:
// help and version go to standard output with status 0, usage errors to standard error
// with status 2.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (argv[0] first). Options absent from the arguments take
// their fall-back variable's value, checked by the same rules.
[[nodiscard]] core::ResultOf<Cli, CliExit> parse_cli(const CliDefinition& definition,
                                                     std::span<const std::string> args);

// True when `var` is the fall-back variable of an option that `cli` holds, so that the
// command line sets that option's field whatever the environment layers do.
[[nodiscard]] bool cli_holds_option_of(const Cli& cli, std::string_view var);

// Lays the command line over the configuration: present options replace their fields,
// except that an empty seed list changes nothing and the flags only set true.
void apply_cli(HostConfig& config, const Cli& cli);

}  // namespace kyr::host
