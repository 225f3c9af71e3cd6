#include "core/registry/registry_records.hpp"

#include <tuple>

#include <fmt/format.h>

#include "core/types/record_fields.hpp"

namespace kyr::core::registry {

StorageModuleMetadata storage_metadata(const ModuleMetadata& metadata) {
  // A field added to either record and not to this conversion fails to compile.
  static_assert(std::tuple_size_v<decltype(fields::RecordFields<StorageModuleMetadata>::list)> == 13);
  const auto& [name, version, description, author, runtime, health_check, tags, ext, bundle_checksum, bundle_size,
               signing_key_fingerprint, platforms, replication_factor] = metadata;
  return StorageModuleMetadata{
      .name = name,
      .version = version,
      .description = description,
      .author = author,
      .runtime = runtime,
      .health_check = health_check,
      .tags = tags,
      .ext = ext,
      .bundle_checksum = bundle_checksum,
      .bundle_size = bundle_size,
      .signing_key_fingerprint = signing_key_fingerprint,
      .platforms = platforms,
      .replication_factor = replication_factor,
  };
}

std::string HealthStatus::to_string() const {
  switch (kind_) {
    case Kind::Healthy:
      return "healthy";
    case Kind::Degraded:
      return "degraded:" + reason_;
    case Kind::Unhealthy:
      return "unhealthy:" + reason_;
    case Kind::Unknown:
      return "unknown";
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> parse_deployment_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || key.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

CoreError invalid_deployment_key(std::string_view key) {
  return CoreError::registry(fmt::format("Invalid module_key format '{}': expected 'name:version'", key));
}

std::vector<std::uint8_t> extension_json_bytes(const nlohmann::ordered_json& value) {
  try {
    const std::string text = value.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace kyr::core::registry
