#include "core/config/schema.hpp"

#include <limits>

#include "core/formats/json/parse.hpp"

namespace kyr::core::config {

using Json = nlohmann::ordered_json;

ConfigSchema build_config_schema(const std::unordered_map<std::string, tarn::ConfigField>& fields) {
  ConfigSchema schema;
  for (const auto& [key, f] : fields) {
    ConfigFieldSchema entry;
    entry.name = key;
    entry.field_type = f.type;
    if (f.allowed_values) {
      entry.allowed_values.emplace();
      for (const auto& v : *f.allowed_values) {
        if (v.is_string()) entry.allowed_values->push_back(v.get<std::string>());
      }
    }
    if (f.min && f.max) entry.range = std::make_pair(*f.min, *f.max);
    entry.default_value = f.default_value;
    entry.secret = f.secret.value_or(false);
    schema.emplace(key, std::move(entry));
  }
  return schema;
}

Json config_value_json(const ConfigValue& value) {
  switch (value.kind()) {
    case ConfigValue::Kind::U16: return std::get<std::uint16_t>(value.value);
    case ConfigValue::Kind::U32: return std::get<std::uint32_t>(value.value);
    case ConfigValue::Kind::String: return std::get<std::string>(value.value);
    case ConfigValue::Kind::Bool: return std::get<bool>(value.value);
    case ConfigValue::Kind::Map: {
      Json out = Json::object();
      for (const auto& [k, v] : std::get<ConfigValue::Map>(value.value)) out[k] = config_value_json(v);
      return out;
    }
  }
  return nullptr;
}

namespace {

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array:
    case Json::value_t::binary: return "array";
    case Json::value_t::object: return "object";
  }
  return "null";
}

struct IntegerType {
  std::string_view name;
  std::int64_t min;
  std::uint64_t max;
};

constexpr IntegerType kIntegerTypes[] = {
    {"u8", 0, 255},
    {"u64", 0, std::numeric_limits<std::uint64_t>::max()},
    {"i8", -128, 127},
    {"i16", -32768, 32767},
    {"i32", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
    {"i64", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
};

ResultOf<void, ConfigValidationError> check_type(const Json& v, const ConfigFieldSchema& entry, const std::string& key) {
  const auto& t = entry.field_type;
  const auto mismatch = [&] { return fail(ConfigValidationError::type_mismatch(key, t, kind_name(v))); };
  if (t == "string") return v.is_string() ? ResultOf<void, ConfigValidationError>{} : mismatch();
  if (t == "object") return v.is_object() ? ResultOf<void, ConfigValidationError>{} : mismatch();
  if (t == "bool") return v.is_boolean() ? ResultOf<void, ConfigValidationError>{} : mismatch();
  if (t == "u16" || t == "u32" || t == "f32" || t == "f64") {
    return v.is_number() ? ResultOf<void, ConfigValidationError>{} : mismatch();
  }
  if (t == "array") return v.is_array() ? ResultOf<void, ConfigValidationError>{} : mismatch();
  // The other integer types take the integers their type can hold.
  for (const auto& it : kIntegerTypes) {
    if (t != it.name) continue;
    if (!v.is_number_integer()) return mismatch();
    const auto clipped_max = static_cast<std::int64_t>(
        std::min<std::uint64_t>(it.max, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() <= it.max) return {};
      // Only reachable for types narrower than 64 bits, so the value fits i64.
      return fail(ConfigValidationError::out_of_range(key, static_cast<std::int64_t>(v.get<std::uint64_t>()), it.min,
                                                      clipped_max));
    }
    const auto n = v.get<std::int64_t>();
    if (n >= it.min && (n < 0 || static_cast<std::uint64_t>(n) <= it.max)) return {};
    return fail(ConfigValidationError::out_of_range(key, n, it.min, clipped_max));
  }
  return mismatch();
}

ResultOf<void, ConfigValidationError> check_plain_value(const Json& v, const ConfigFieldSchema& entry,
                                                        const std::string& key) {
  if (auto typed = check_type(v, entry, key); !typed) return typed;
  if (entry.range) {
    const bool fits = v.is_number_integer() &&
                      (!v.is_number_unsigned() ||
                       v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return fail(ConfigValidationError::validation_failed(key, "Range validation requires numeric value"));
    const auto n = v.get<std::int64_t>();
    const auto [lo, hi] = *entry.range;
    if (n < lo || n > hi) return fail(ConfigValidationError::out_of_range(key, n, lo, hi));
  }
  if (entry.allowed_values) {
    if (!v.is_string()) return fail(ConfigValidationError::validation_failed(key, "Enum validation requires string value"));
    const auto& s = v.get_ref<const std::string&>();
    const auto& allowed = *entry.allowed_values;
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
      return fail(ConfigValidationError::invalid_enum_value(key, s, allowed));
    }
  }
  return {};
}

// Every fault of a secret field hides its value: the texts reach registry callers.
ResultOf<void, ConfigValidationError> check_value(const Json& v, const ConfigFieldSchema& entry,
                                                  const std::string& key) {
  auto checked = check_plain_value(v, entry, key);
  if (!checked && entry.secret) return fail(std::move(checked.error()).redacted());
  return checked;
}

std::string node_key(const std::string& node, const std::string& key) { return "node." + node + "." + key; }

}  // namespace

ResultOf<void, ConfigValidationError> validate_config_value(const DeploymentConfig& deployment,
                                                            const ConfigSchema& schema) {
  for (const auto& [key, entry] : schema) {
    switch (entry.scope) {
      case ConfigScope::Cluster: {
        const auto it = deployment.cluster_config.find(key);
        if (it == deployment.cluster_config.end()) {
          if (entry.required) return fail(ConfigValidationError::required_field_missing(key));
          break;
        }
        if (auto ok = check_value(config_value_json(it->second), entry, key); !ok) return ok;
        break;
      }
      case ConfigScope::Instance: break;
      case ConfigScope::Node:
        for (const auto& [node, values] : deployment.node_config) {
          const auto it = values.find(key);
          if (it == values.end()) continue;
          if (auto ok = check_value(config_value_json(it->second), entry, node_key(node, key)); !ok) return ok;
        }
        break;
    }
  }
  if (schema.empty()) return {};
  for (const auto& [key, value] : deployment.cluster_config) {
    const auto it = schema.find(key);
    if (it != schema.end() && it->second.scope != ConfigScope::Cluster) {
      return fail(ConfigValidationError::scope_mismatch(key, it->second.scope, ConfigScope::Cluster));
    }
  }
  for (const auto& [node, values] : deployment.node_config) {
    for (const auto& [key, value] : values) {
      const auto it = schema.find(key);
      if (it != schema.end() && it->second.scope != ConfigScope::Node) {
        return fail(ConfigValidationError::scope_mismatch(node_key(node, key), it->second.scope, ConfigScope::Node));
      }
    }
  }
  return {};
}

boost::asio::awaitable<ResultOf<std::optional<Json>, ConfigValidationError>> read_config_value_from_kv(
    std::shared_ptr<services::KvStore> store, std::string key) {
  auto stored = co_await store->get(key);
  if (!stored) {
    co_return fail(ConfigValidationError::validation_failed(key, "KV store error: " + stored.error().to_string()));
  }
  if (!*stored) co_return std::optional<Json>{};
  const auto& bytes = **stored;
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) co_return fail(ConfigValidationError::json(parsed.error().to_string()));
  co_return std::optional<Json>(std::move(*parsed));
}

}  // namespace kyr::core::config
