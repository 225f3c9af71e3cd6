#pragma once
// ConfigValidationError: the error of module configuration handling (validation of
// deployment values, values from the environment and from the key/value store).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kyr::core::config {

// Shown in error texts in place of the value of a secret field.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Where a configuration field may be set.
enum class ConfigScope : std::uint8_t { Cluster = 0, Instance = 1, Node = 2 };

// "Cluster", "Instance", "Node".
[[nodiscard]] std::string_view scope_name(ConfigScope scope);

class ConfigValidationError {
 public:
  // The order is for reading only: nothing stores, sends or compares these values,
  // and to_string() takes the kinds in the same order.
  enum class Kind : std::uint8_t {
    ValidationFailed,
    RequiredFieldMissing,
    TypeMismatch,
    OutOfRange,
    InvalidEnumValue,
    ScopeMismatch,
    UnknownKey,
    Toml,
    Json,
    Yaml,
    EnvVarNotDefined,
    InvalidModuleId,
  };

  static ConfigValidationError validation_failed(std::string key, std::string message);
  static ConfigValidationError required_field_missing(std::string key);
  static ConfigValidationError type_mismatch(std::string key, std::string expected, std::string actual);
  static ConfigValidationError out_of_range(std::string key, std::int64_t value, std::int64_t min, std::int64_t max);
  static ConfigValidationError invalid_enum_value(std::string key, std::string value, std::vector<std::string> allowed);
  static ConfigValidationError scope_mismatch(std::string key, ConfigScope field_scope, ConfigScope attempted);
  static ConfigValidationError unknown_key(std::string key);
  // The reader errors are kept as their display texts.
  static ConfigValidationError toml(std::string reader_error);
  static ConfigValidationError json(std::string reader_error);
  static ConfigValidationError yaml(std::string message);
  static ConfigValidationError env_var_not_defined(std::string name);
  static ConfigValidationError invalid_module_id(std::string identifier, std::string reason);

  // The same error with the offending value replaced by kRedacted (OutOfRange,
  // InvalidEnumValue); the other variants carry no value. The value is not kept.
  [[nodiscard]] ConfigValidationError redacted() &&;

  [[nodiscard]] Kind kind() const { return kind_; }
  // The key the variant names (empty for the variants without one).
  [[nodiscard]] const std::string& key() const { return key_; }
  // ValidationFailed: the message; TypeMismatch: the expected type; InvalidEnumValue:
  // the value; Toml, Json, Yaml: the text; EnvVarNotDefined: the name;
  // InvalidModuleId: the reason.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string to_string() const;

 private:
  explicit ConfigValidationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string key_;
  std::string text_;
  std::string actual_;  // TypeMismatch
  std::int64_t value_ = 0, min_ = 0, max_ = 0;  // OutOfRange
  bool value_redacted_ = false;  // OutOfRange
  std::vector<std::string> allowed_;  // InvalidEnumValue
  ConfigScope field_scope_ = ConfigScope::Cluster, attempted_ = ConfigScope::Cluster;  // ScopeMismatch
};

}  // namespace kyr::core::config
