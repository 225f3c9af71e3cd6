#include <gtest/gtest.h>

#include "core/registry/registry_records.hpp"

namespace kyr::core::registry {
namespace {

// Distinct values in every field, so that a dropped or swapped field shows; a
// replication factor of 0 must not become the storage record's default of 1.
TEST(RegistryRecordsTest, StorageMetadataCarriesEveryField) {
  const ModuleMetadata registry{
      .name = "auth",
      .version = "1.2.0",
      .description = "signs in",
      .author = "ops",
      .runtime = RuntimeType::Process,
      .health_check = "auth.ping",
      .tags = {"a", "b"},
      .ext = {{"k", {1, 2}}},
      .bundle_checksum = "c0ffee",
      .bundle_size = 42,
      .signing_key_fingerprint = "fp",
      .platforms = {"linux-x86_64"},
      .replication_factor = 0,
  };
  const StorageModuleMetadata expected{
      .name = "auth",
      .version = "1.2.0",
      .description = "signs in",
      .author = "ops",
      .runtime = RuntimeType::Process,
      .health_check = "auth.ping",
      .tags = {"a", "b"},
      .ext = {{"k", {1, 2}}},
      .bundle_checksum = "c0ffee",
      .bundle_size = 42,
      .signing_key_fingerprint = "fp",
      .platforms = {"linux-x86_64"},
      .replication_factor = 0,
  };
  EXPECT_EQ(storage_metadata(registry), expected);
}

}  // namespace
}  // namespace kyr::core::registry
