#pragma once
// One configuration value as the configuration topics report it.
#include <optional>
#include <string>
#include <string_view>

#include "host/sys/sys_module.hpp"

namespace kyr::host::sys {

struct ConfigValue {
  enum class Source { Environment, HostConfig };
  std::string key;
  std::string value;  // empty when withheld
  Source source = Source::Environment;
  bool secret = false;

  bool operator==(const ConfigValue&) const = default;
};

// Whether the name holds "SECRET", "PASSWORD", "KEY" or "TOKEN", in any letter case.
[[nodiscard]] bool is_secret_key(std::string_view key);
// Names starting "KYR_" only: from the environment (withheld when secret), else one of
// the ten known keys from the configuration; nothing otherwise.
[[nodiscard]] std::optional<ConfigValue> get_config_value(const SysModule& module, std::string_view key);

}  // namespace kyr::host::sys
