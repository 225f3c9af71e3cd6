#include "core/config/config_resolver.hpp"

#include <fmt/format.h>

#include "core/config/runtime_resolver.hpp"
#include "core/log/log.hpp"

namespace kyr::core::config {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "kyr_core::config::runtime_resolver";

struct Source {
  std::string_view label;
  std::string_view text;
};

constexpr Source kEnvironment{"environment", "Config resolved from environment variable"};
constexpr Source kCliOverride{"cli-override", "Config resolved from CLI override"};
constexpr Source kInstanceRuntime{"instance-runtime", "Config resolved from instance runtime"};
constexpr Source kNodeRuntime{"node-runtime", "Config resolved from node runtime"};
constexpr Source kClusterRuntime{"cluster-runtime", "Config resolved from cluster runtime"};
constexpr Source kDeployment{"deployment", "Config resolved from deployment"};
constexpr Source kSchemaDefault{"schema-default", "Config resolved from schema default"};

const ConfigValue* find_value(const std::unordered_map<std::string, ConfigValue>& table, const std::string& key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// A node-scoped field looks only at its node's table when the deployment has one for
// this node; a miss there does not fall back to the cluster values.
const ConfigValue* deployment_value(const DeploymentConfig& deployment, const ConfigFieldSchema& field,
                                    const std::string& key, const std::string& node_id) {
  if (field.scope == ConfigScope::Node && !deployment.node_config.empty()) {
    const auto node = deployment.node_config.find(node_id);
    if (node != deployment.node_config.end()) return find_value(node->second, key);
  }
  return find_value(deployment.cluster_config, key);
}

}  // namespace

boost::asio::awaitable<ResultOf<Json, ConfigValidationError>> resolve_config(RuntimeConfigResolver resolver,
                                                                            ModuleId module_id) {
  const std::string module_key = fmt::format("{}:{}", module_id.name, module_id.version);
  const std::string display = module_id.to_string();

  auto schema = co_await resolver.registry->config_schema(module_key);
  if (!schema) co_return fail(ConfigValidationError::validation_failed("schema", "Registry error: " + schema.error()));
  if (!*schema) {
    co_return fail(ConfigValidationError::validation_failed("schema", "Schema not found for module " + module_key));
  }
  const auto deployment = co_await resolver.registry->deployment_config(module_key);

  Json result = Json::object();
  for (const auto& [key, field] : **schema) {
    std::optional<Json> value;
    const Source* source = nullptr;

    auto from_env = parse_env_config_value(module_id.name, key, field.field_type, field.secret);
    if (!from_env) co_return fail(std::move(from_env.error()));
    if (*from_env) {
      value = std::move(**from_env);
      source = &kEnvironment;
    }

    if (!value && !resolver.cli_overrides.empty()) {
      const auto it = resolver.cli_overrides.find(fmt::format("{}:{}", module_id.name, key));
      if (it != resolver.cli_overrides.end()) {
        value = it->second;
        source = &kCliOverride;
      }
    }

    if (!value) {
      std::string kv_key;
      const Source* kv_source = nullptr;
      switch (field.scope) {
        case ConfigScope::Instance:
          kv_key = fmt::format("/config/{}/instance/{}", module_key, key);
          kv_source = &kInstanceRuntime;
          break;
        case ConfigScope::Node:
          kv_key = fmt::format("/config/{}/{}/{}", resolver.node_id, module_key, key);
          kv_source = &kNodeRuntime;
          break;
        case ConfigScope::Cluster:
          kv_key = fmt::format("/config/{}/cluster/{}", module_key, key);
          kv_source = &kClusterRuntime;
          break;
      }
      auto stored = co_await read_config_value_from_kv(resolver.kv_store, kv_key);
      if (!stored) co_return fail(std::move(stored.error()));
      if (*stored) {
        value = std::move(**stored);
        source = kv_source;
      }
    }

    if (!value && deployment) {
      if (const auto* found = deployment_value(*deployment, field, key, resolver.node_id)) {
        value = config_value_json(*found);
        source = &kDeployment;
      }
    }

    if (!value && field.default_value) {
      value = *field.default_value;
      source = &kSchemaDefault;
    }

    if (!value) {
      if (field.required) co_return fail(ConfigValidationError::required_field_missing(key));
      continue;
    }

    result[key] = std::move(*value);
    if (source == &kNodeRuntime) {
      KYR_LOG_DEBUG(kTarget, source->text,
                    {{"module", display}, {"key", key}, {"source", source->label}, {"node", resolver.node_id}});
    } else {
      KYR_LOG_DEBUG(kTarget, source->text, {{"module", display}, {"key", key}, {"source", source->label}});
    }
  }
  co_return result;
}

}  // namespace kyr::core::config
