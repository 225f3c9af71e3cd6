#pragma once
// JSON forms of the registry's `ModuleMetadata` (14 fields) and the storage
// view's `StorageModuleMetadata` (13 fields). Both call themselves
// "struct ModuleMetadata" in errors; they differ in fields and defaults.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/formats/record/readers.hpp"
#include "core/types/json_form.hpp"
#include "core/types/module_metadata.hpp"
#include "core/types/runtime_type.hpp"
#include "core/types/storage_module_metadata.hpp"

namespace kyr::core {

JsonRead<ModuleMetadata> deserialize_module_metadata(std::string_view text);
template <ParsedJson J>
JsonRead<ModuleMetadata> deserialize_module_metadata(const J& value) {
  return record::from_json_value<ModuleMetadata>(value);
}

// The canonical stored form: all 14 keys in declaration order, absent values null.
JsonWrite<nlohmann::ordered_json> serialize_module_metadata(const ModuleMetadata& metadata);

JsonRead<StorageModuleMetadata> deserialize_storage_module_metadata(std::string_view text);

// All 13 keys in declaration order, absent values null.
JsonWrite<nlohmann::ordered_json> serialize_storage_module_metadata(const StorageModuleMetadata& metadata);

}  // namespace kyr::core

namespace kyr::core::record {

// The variant name, or a one-member object {"Wasm": null}.
template <>
struct Reader<RuntimeType> {
  static Status read(Deserializer& d, RuntimeType& out);
};
template <>
struct Reader<ModuleMetadata> {
  static Status read(Deserializer& d, ModuleMetadata& out);
};
template <>
struct Reader<StorageModuleMetadata> {
  static Status read(Deserializer& d, StorageModuleMetadata& out);
};

}  // namespace kyr::core::record
