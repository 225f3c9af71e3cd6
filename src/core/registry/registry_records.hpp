#pragma once
// Records that cross the module registry interface.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors/core_error.hpp"
#include "core/formats/semver.hpp"
#include "core/event_bus/delivery_guarantee.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/deployment_config.hpp"
#include "core/types/duration.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"
#include "core/types/runtime_type.hpp"
#include "core/types/storage_module_metadata.hpp"

namespace kyr::core::registry {

struct QosRequirements {
  std::optional<Duration> max_latency;
  DeliveryGuarantee delivery = DeliveryGuarantee::AtMostOnce;
  bool operator==(const QosRequirements&) const = default;
};

struct ResourceRequirements {
  std::optional<std::uint64_t> max_memory;
  std::optional<std::uint8_t> max_cpu;
  std::optional<std::uint32_t> max_throughput;
  bool operator==(const ResourceRequirements&) const = default;
};

// A module's capability declaration.
struct ModuleCapabilities {
  std::vector<std::string> provides;  // service and capability names, may hold wildcards
  // `requires` is a C++ keyword.
  std::vector<std::string> requires_;  // services the module needs
  std::vector<std::string> permissions;
  QosRequirements qos;
  ResourceRequirements resources;
  bool operator==(const ModuleCapabilities&) const = default;
};

struct ModuleRequirements {
  QosRequirements qos;
  ResourceRequirements resources;
  bool operator==(const ModuleRequirements&) const = default;
};

// The registry's own record of a module (not the stored ModuleMetadata). It has the
// fields of `StorageModuleMetadata` but its own default replication factor.
struct ModuleMetadata {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  RuntimeType runtime = RuntimeType::Native;
  std::optional<std::string> health_check;
  std::vector<std::string> tags;
  ExtMap ext;
  std::optional<std::string> bundle_checksum;
  std::optional<std::uint64_t> bundle_size;
  std::optional<std::string> signing_key_fingerprint;
  std::vector<std::string> platforms;
  std::uint32_t replication_factor = 0;
  bool operator==(const ModuleMetadata&) const = default;
};

// The same module as the storage view records it: every field carried unchanged.
[[nodiscard]] StorageModuleMetadata storage_metadata(const ModuleMetadata& metadata);

class HealthStatus {
 public:
  enum class Kind : std::uint8_t { Healthy, Degraded, Unhealthy, Unknown };

  HealthStatus() = default;  // Unknown
  static HealthStatus healthy() { return {Kind::Healthy, {}}; }
  static HealthStatus degraded(std::string reason) { return {Kind::Degraded, std::move(reason)}; }
  static HealthStatus unhealthy(std::string reason) { return {Kind::Unhealthy, std::move(reason)}; }
  static HealthStatus unknown() { return {Kind::Unknown, {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The reason of Degraded and Unhealthy; empty for the others.
  [[nodiscard]] const std::string& reason() const { return reason_; }
  // "healthy", "degraded:<reason>", "unhealthy:<reason>" or "unknown".
  [[nodiscard]] std::string to_string() const;

  bool operator==(const HealthStatus&) const = default;

 private:
  HealthStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_ = Kind::Unknown;
  std::string reason_;
};

struct ProviderNode {
  ModuleId module_id;
  std::string node_id;
  bool is_local = false;
  bool operator==(const ProviderNode&) const = default;
};

// Sticky routing: the instance a session was bound to.
struct RoutingSession {
  std::string target_instance;  // name@version/instance
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

struct ModuleRegistered {
  ModuleId module_id;
  ModuleCapabilities capabilities;
  bool operator==(const ModuleRegistered&) const = default;
};
struct ModuleUnregistered {
  ModuleId module_id;
  bool operator==(const ModuleUnregistered&) const = default;
};
struct HealthChanged {
  ModuleId module_id;
  HealthStatus status;
  bool operator==(const HealthChanged&) const = default;
};
using RegistryEvent = std::variant<ModuleRegistered, ModuleUnregistered, HealthChanged>;

// Called synchronously by the registry, from the task that made the change, after the
// change is complete. Must not block and must not call back into the registry and wait.
class RegistryListener {
 public:
  virtual ~RegistryListener() = default;
  virtual void on_registry_event(RegistryEvent event) = 0;
};

// One required service of a module's manifest; `fallback` is honoured by find_provider only.
using ServiceRequirement = tarn::ServiceRequirement;

// The provider chosen for one required service.
struct ProviderSelection {
  ModuleId module_id;
  semver::Version version;
  float score = 1.0F;
  bool operator==(const ProviderSelection&) const = default;
};

using ProviderSelections = std::unordered_map<std::string, ProviderSelection>;

// A deployment of one module version as the registry keeps it.
struct DeploymentRecord {
  std::string module_name;
  std::string module_version;
  DeploymentConfig deployment_config;
  std::chrono::system_clock::time_point registered_at;
  std::chrono::system_clock::time_point last_updated;
  bool operator==(const DeploymentRecord&) const = default;
};

// A deployment key "name:version": exactly one ':' (either side may be empty).
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_deployment_key(std::string_view key);
// "Invalid module_key format '{}': expected 'name:version'" as a Registry error.
[[nodiscard]] CoreError invalid_deployment_key(std::string_view key);
// A manifest extension value as compact JSON text in bytes; empty when the value
// cannot be written (invalid UTF-8 in a text).
[[nodiscard]] std::vector<std::uint8_t> extension_json_bytes(const nlohmann::ordered_json& value);

}  // namespace kyr::core::registry
