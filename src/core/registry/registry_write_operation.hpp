#pragma once
// The registry writes a worker hands to the control plane, as one compact JSON text
// each, and the two record texts a registration carries (capabilities, metadata).
// Writers give the exact texts the control plane reads; readers take hostile text
// (nesting bounded, every value checked for type and range).
#include <cstddef>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "core/registry/registry_records.hpp"

namespace kyr::core::registry {

struct WriteOperation {
  enum class Kind : std::uint8_t { Register, Unregister, UpdateHealth };
  Kind kind = Kind::Unregister;
  ModuleId module_id;
  std::string capabilities_json;  // Register
  std::string metadata_json;      // Register
  std::string status;             // UpdateHealth: HealthStatus::to_string()
  bool operator==(const WriteOperation&) const = default;

  static WriteOperation register_module(ModuleId id, std::string capabilities, std::string metadata);
  static WriteOperation unregister_module(ModuleId id);
  static WriteOperation update_health(ModuleId id, const HealthStatus& status);
};

// {"provides":[..],"requires":[..],"permissions":[..],"qos":{"max_latency":..,"delivery":".."},
//  "resources":{"max_memory":..,"max_cpu":..,"max_throughput":..}}. Errors: the JSON
// writer's text (a text that is not UTF-8).
[[nodiscard]] ResultOf<std::string, std::string> capabilities_json(const ModuleCapabilities& capabilities);
// The 13 keys of the registry record in declaration order, absent values null.
[[nodiscard]] ResultOf<std::string, std::string> registry_metadata_json(const ModuleMetadata& metadata);
// {"Unregister":{"module_id":{..}}} and the like; no whitespace.
[[nodiscard]] ResultOf<std::string, std::string> write_operation_json(const WriteOperation& operation);

// Readers; errors name what did not read.
[[nodiscard]] ResultOf<WriteOperation, std::string> read_write_operation(std::string_view text);
[[nodiscard]] ResultOf<ModuleCapabilities, std::string> read_capabilities_json(std::string_view text);
[[nodiscard]] ResultOf<ModuleMetadata, std::string> read_registry_metadata_json(std::string_view text);
// "healthy", "unknown", "degraded:<reason>", "unhealthy:<reason>"; none for anything else.
[[nodiscard]] std::optional<HealthStatus> parse_health_status(std::string_view text);

// Arrays and objects open at once that the readers accept.
inline constexpr std::size_t kWriteJsonDepthLimit = 32;

}  // namespace kyr::core::registry
