#include "core/registry/registry_records.hpp"

#include <tuple>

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

}  // namespace kyr::core::registry
