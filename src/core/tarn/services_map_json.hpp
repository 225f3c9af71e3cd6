#pragma once
// The JSON copy of a manifest's `services` section that module registration keeps
// in the module's metadata under "tarn_services": compact, members in a fixed order,
// unset optional members left out (never null).
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/common/result.hpp"
#include "core/tarn/manifest.hpp"

namespace kyr::core::tarn {

class ServicesJsonError {
 public:
  enum class Kind {
    // A text of the map is not UTF-8, so it has no JSON string form.
    InvalidUtf8,
  };

  explicit ServicesJsonError(Kind k, std::string detail) : kind(k), detail_(std::move(detail)) {}

  Kind kind;
  [[nodiscard]] std::string to_string() const;

 private:
  std::string detail_;
};

// {"name":{"description":...,"timeout_ms":...,"permissions":[...],
// ["data_classification":...,]["rate_limit_per_minute":...,]"input":...,"output":...,
// "errors":[...][,"methods":{"m":{"description","input","output","errors"[,"timeout_ms"]}}]}}
// Services and methods come in the maps' own order.
[[nodiscard]] ResultOf<std::string, ServicesJsonError> serialize_services_json(
    const std::unordered_map<std::string, ServiceDefinition>& services);

// The same map as a JSON value (texts not yet checked for UTF-8); the manifest's
// JSON writer embeds it.
[[nodiscard]] nlohmann::ordered_json services_json_value(
    const std::unordered_map<std::string, ServiceDefinition>& services);

}  // namespace kyr::core::tarn
