#include "core/config/config_validation_error.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::core::config {

std::string_view scope_name(ConfigScope scope) {
  switch (scope) {
    case ConfigScope::Cluster: return "Cluster";
    case ConfigScope::Instance: return "Instance";
    case ConfigScope::Node: return "Node";
  }
  return {};
}

using E = ConfigValidationError;

E E::validation_failed(std::string key, std::string message) {
  E e(Kind::ValidationFailed);
  e.key_ = std::move(key);
  e.text_ = std::move(message);
  return e;
}
E E::required_field_missing(std::string key) {
  E e(Kind::RequiredFieldMissing);
  e.key_ = std::move(key);
  return e;
}
E E::type_mismatch(std::string key, std::string expected, std::string actual) {
  E e(Kind::TypeMismatch);
  e.key_ = std::move(key);
  e.text_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}
E E::out_of_range(std::string key, std::int64_t value, std::int64_t min, std::int64_t max) {
  E e(Kind::OutOfRange);
  e.key_ = std::move(key);
  e.value_ = value;
  e.min_ = min;
  e.max_ = max;
  return e;
}
E E::invalid_enum_value(std::string key, std::string value, std::vector<std::string> allowed) {
  E e(Kind::InvalidEnumValue);
  e.key_ = std::move(key);
  e.text_ = std::move(value);
  e.allowed_ = std::move(allowed);
  return e;
}
E E::scope_mismatch(std::string key, ConfigScope field_scope, ConfigScope attempted) {
  E e(Kind::ScopeMismatch);
  e.key_ = std::move(key);
  e.field_scope_ = field_scope;
  e.attempted_ = attempted;
  return e;
}
E E::unknown_key(std::string key) {
  E e(Kind::UnknownKey);
  e.key_ = std::move(key);
  return e;
}
E E::toml(std::string reader_error) {
  E e(Kind::Toml);
  e.text_ = std::move(reader_error);
  return e;
}
E E::json(std::string reader_error) {
  E e(Kind::Json);
  e.text_ = std::move(reader_error);
  return e;
}
E E::yaml(std::string message) {
  E e(Kind::Yaml);
  e.text_ = std::move(message);
  return e;
}
E E::env_var_not_defined(std::string name) {
  E e(Kind::EnvVarNotDefined);
  e.text_ = std::move(name);
  return e;
}
E E::invalid_module_id(std::string identifier, std::string reason) {
  E e(Kind::InvalidModuleId);
  e.key_ = std::move(identifier);
  e.text_ = std::move(reason);
  return e;
}

E E::redacted() && {
  switch (kind_) {
    case Kind::OutOfRange:
      value_ = 0;
      value_redacted_ = true;
      break;
    case Kind::InvalidEnumValue: text_ = kRedacted; break;
    case Kind::ValidationFailed:
    case Kind::RequiredFieldMissing:
    case Kind::TypeMismatch:
    case Kind::ScopeMismatch:
    case Kind::UnknownKey:
    case Kind::Toml:
    case Kind::Json:
    case Kind::Yaml:
    case Kind::EnvVarNotDefined:
    case Kind::InvalidModuleId: break;
  }
  return std::move(*this);
}

std::string E::to_string() const {
  switch (kind_) {
    case Kind::ValidationFailed: return fmt::format("Configuration validation failed for key '{}': {}", key_, text_);
    case Kind::RequiredFieldMissing: return fmt::format("Required configuration field '{}' is missing", key_);
    case Kind::TypeMismatch: return fmt::format("Type mismatch for key '{}': expected {}, got {}", key_, text_, actual_);
    case Kind::OutOfRange: {
      const std::string value = value_redacted_ ? std::string(kRedacted) : std::to_string(value_);
      return fmt::format("Value {} out of range [{}, {}] for key '{}'", value, min_, max_, key_);
    }
    case Kind::InvalidEnumValue:
      return fmt::format("Invalid enum value '{}' for key '{}', allowed: {}", text_, key_, debug_list(allowed_));
    case Kind::ScopeMismatch:
      return fmt::format("Scope mismatch for key '{}': field has scope {}, attempted {}", key_,
                         scope_name(field_scope_), scope_name(attempted_));
    case Kind::UnknownKey: return fmt::format("Unknown configuration key '{}'", key_);
    case Kind::Toml: return fmt::format("Failed to parse TOML: {}", text_);
    case Kind::Json: return fmt::format("Failed to serialize/deserialize JSON: {}", text_);
    case Kind::Yaml: return fmt::format("Failed to parse deployment YAML: {}", text_);
    case Kind::EnvVarNotDefined: return fmt::format("Environment variable '{}' is not defined", text_);
    case Kind::InvalidModuleId: return fmt::format("Invalid module identifier '{}': {}", key_, text_);
  }
  return {};
}

}  // namespace kyr::core::config
