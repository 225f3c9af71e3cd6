#pragma once
// KYR_MODULE_CONFIG_OVERRIDES: one JSON object of configuration keys and values that
// the native and process runtimes apply to every module they load.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/result.hpp"

namespace kyr::host {

inline constexpr std::string_view kModuleConfigOverridesVar = "KYR_MODULE_CONFIG_OVERRIDES";

using ModuleConfigOverrides = std::unordered_map<std::string, nlohmann::ordered_json>;

// The members of one JSON object (only blanks may follow it). Fails with the JSON
// reader's text, e.g. "invalid type: sequence, expected a map at line 1 column 2".
[[nodiscard]] core::ResultOf<ModuleConfigOverrides, std::string> parse_module_config_overrides(std::string_view text);

}  // namespace kyr::host
