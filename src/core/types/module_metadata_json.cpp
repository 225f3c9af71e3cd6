#include "core/types/module_metadata_json.hpp"

#include <array>
#include <string>

#include "core/formats/record/standard_readers.hpp"
#include "core/types/record_json.hpp"

namespace kyr::core {

namespace {

constexpr std::array<std::string_view, kRuntimeTypeCount> kRuntimeNames = {"Native", "Wasm", "Process"};

}  // namespace

JsonRead<ModuleMetadata> deserialize_module_metadata(std::string_view text) {
  return record::from_json_text<ModuleMetadata>(text);
}

JsonRead<StorageModuleMetadata> deserialize_storage_module_metadata(std::string_view text) {
  return record::from_json_text<StorageModuleMetadata>(text);
}

JsonWrite<nlohmann::ordered_json> serialize_module_metadata(const ModuleMetadata& metadata) {
  return json_writing::guarded([&] { return json_writing::value_json(metadata); });
}

JsonWrite<nlohmann::ordered_json> serialize_storage_module_metadata(const StorageModuleMetadata& metadata) {
  return json_writing::guarded([&] { return json_writing::value_json(metadata); });
}

record::Status json_reading::read_optional_path(record::Deserializer& d, std::optional<std::filesystem::path>& out) {
  return record::read_option(
      d,
      [&]() -> record::Status {
        out.reset();
        return {};
      },
      [&](record::Deserializer& present) -> record::Status {
        std::string path;
        if (auto st = record::read_path(present, path); !st) return st;
        out = std::filesystem::path(std::move(path));
        return {};
      });
}

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<RuntimeType>::read(Deserializer& d, RuntimeType& out) {
  auto index = read_unit_enum(d, EnumShape{"RuntimeType", kRuntimeNames});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<RuntimeType>(*index);
  return {};
}

Status Reader<ModuleMetadata>::read(Deserializer& d, ModuleMetadata& out) { return json_reading::read_record(d, out); }

Status Reader<StorageModuleMetadata>::read(Deserializer& d, StorageModuleMetadata& out) {
  return json_reading::read_record(d, out);
}

}  // namespace kyr::core::record
