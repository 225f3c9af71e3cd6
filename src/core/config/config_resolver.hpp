#pragma once
// A module's effective configuration at load: each schema field takes its value from the
// first source that has one (environment, command-line override, runtime key/value
// store by the field's scope, deployment configuration, schema default).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/common/result.hpp"
#include "core/config/config_validation_error.hpp"
#include "core/config/schema.hpp"
#include "core/services/kv_store.hpp"
#include "core/types/deployment_config.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::config {

// The registry's two lookups the resolver needs. The registry lives above this area, so
// the runtimes hand it in through this narrow view (see runtime/registry_config_source).
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The schema stored under the module key; the error is the registry's display text.
  virtual boost::asio::awaitable<ResultOf<std::optional<ConfigSchema>, std::string>> config_schema(
      std::string module_key) = 0;
  // The deployment values under the module key; none when absent or when the lookup fails.
  virtual boost::asio::awaitable<std::optional<DeploymentConfig>> deployment_config(std::string module_key) = 0;
};

struct RuntimeConfigResolver {
  // "default" when the runtime has no node id.
  std::string node_id = "default";
  std::shared_ptr<ConfigSource> registry;
  std::shared_ptr<services::KvStore> kv_store;
  // Keyed "{module name}:{field key}"; a copy taken out of the runtime's lock.
  std::unordered_map<std::string, nlohmann::ordered_json> cli_overrides;
};

// The object of resolved values, one member per field that got one. Reads only; each
// taken value is logged at DEBUG with its source.
[[nodiscard]] boost::asio::awaitable<ResultOf<nlohmann::ordered_json, ConfigValidationError>> resolve_config(
    RuntimeConfigResolver resolver, ModuleId module_id);

}  // namespace kyr::core::config
