/*
 * Parses the override text with the shared JSON record reader and flattens its structured error
 * into a plain string.
 */
#include "host/startup/config_overrides.hpp"

#include "core/formats/record/json_text.hpp"

namespace kyr::host {

core::ResultOf<ModuleConfigOverrides, std::string> parse_module_config_overrides(std::string_view text) {
  auto overrides = core::record::from_json_text<ModuleConfigOverrides>(text);
  if (!overrides) return core::fail(overrides.error().to_string());
  return std::move(*overrides);
}

}  // namespace kyr::host
