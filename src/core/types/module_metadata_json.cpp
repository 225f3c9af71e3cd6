#include "core/types/module_metadata_json.hpp"

#include <array>
#include <string>

#include "core/formats/record/standard_readers.hpp"
#include "core/types/json_writing.hpp"
#include "core/types/module_records_json.hpp"

namespace kyr::core {

namespace {

using record::Deserializer;
using record::Status;

constexpr std::array<std::string_view, kRuntimeTypeCount> kRuntimeNames = {"Native", "Wasm", "Process"};

Status read_optional_path(Deserializer& d, std::optional<std::filesystem::path>& out) {
  return record::read_option(
      d,
      [&]() -> Status {
        out.reset();
        return {};
      },
      [&](Deserializer& present) -> Status {
        std::string path;
        if (auto st = record::read_path(present, path); !st) return st;
        out = std::filesystem::path(std::move(path));
        return {};
      });
}

using json_writing::Json;
using json_writing::optional_json;

Json ext_json(const ExtMap& ext) { return json_writing::sorted_object(ext, json_writing::byte_array); }

Json storage_module_metadata_json(const StorageModuleMetadata& m) {
  Json out = Json::object();
  out["name"] = m.name;
  out["version"] = m.version;
  out["description"] = m.description;
  out["author"] = m.author;
  out["runtime"] = runtime_type_name(m.runtime);
  out["health_check"] = optional_json(m.health_check);
  out["tags"] = m.tags;
  out["ext"] = ext_json(m.ext);
  out["bundle_checksum"] = optional_json(m.bundle_checksum);
  out["bundle_size"] = optional_json(m.bundle_size);
  out["signing_key_fingerprint"] = optional_json(m.signing_key_fingerprint);
  out["platforms"] = m.platforms;
  out["replication_factor"] = m.replication_factor;
  return out;
}

}  // namespace

JsonRead<ModuleMetadata> deserialize_module_metadata(std::string_view text) {
  return record::from_json_text<ModuleMetadata>(text);
}

JsonRead<StorageModuleMetadata> deserialize_storage_module_metadata(std::string_view text) {
  return record::from_json_text<StorageModuleMetadata>(text);
}

JsonWrite<nlohmann::ordered_json> serialize_module_metadata(const ModuleMetadata& metadata) {
  return json_writing::guarded([&] { return json_writing::module_metadata_json(metadata); });
}

JsonWrite<nlohmann::ordered_json> serialize_storage_module_metadata(const StorageModuleMetadata& metadata) {
  return json_writing::guarded([&] { return storage_module_metadata_json(metadata); });
}

Json json_writing::module_metadata_json(const ModuleMetadata& m) {
  Json out = Json::object();
  out["name"] = m.name;
  out["version"] = m.version;
  out["runtime_type"] = runtime_type_name(m.runtime_type);
  out["config"] = module_config_json(m.config);
  out["provides_services"] = m.provides_services;
  out["dependencies"] = m.dependencies;
  out["replication_factor"] = m.replication_factor;
  out["wasm_path"] = m.wasm_path ? Json(m.wasm_path->string()) : Json(nullptr);
  out["placement_constraints"] = placement_constraints_json(m.placement_constraints);
  out["platforms"] = m.platforms;
  out["bundle_checksum"] = optional_json(m.bundle_checksum);
  out["bundle_size"] = optional_json(m.bundle_size);
  out["signing_key_fingerprint"] = optional_json(m.signing_key_fingerprint);
  out["ext"] = ext_json(m.ext);
  return out;
}

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<RuntimeType>::read(Deserializer& d, RuntimeType& out) {
  auto index = read_unit_enum(d, EnumShape{"RuntimeType", kRuntimeNames});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<RuntimeType>(*index);
  return {};
}

Status Reader<ModuleMetadata>::read(Deserializer& d, ModuleMetadata& out) {
  return read_struct(d, {.name = "ModuleMetadata"}, field("name", out.name), field("version", out.version),
                     field("runtime_type", out.runtime_type), field("config", out.config),
                     field("provides_services", out.provides_services).or_default(),
                     field("dependencies", out.dependencies).or_default(),
                     field("replication_factor", out.replication_factor).or_default(),
                     field("wasm_path", out.wasm_path).read_with(read_optional_path).or_default(),
                     field("placement_constraints", out.placement_constraints).or_default(),
                     field("platforms", out.platforms).or_default(),
                     field("bundle_checksum", out.bundle_checksum).or_default(),
                     field("bundle_size", out.bundle_size).or_default(),
                     field("signing_key_fingerprint", out.signing_key_fingerprint).or_default(),
                     field("ext", out.ext).or_default());
}

// `health_check` may be left out of the object but must hold its place (possibly
// null) in the array form; `tags` is required in both.
Status Reader<StorageModuleMetadata>::read(Deserializer& d, StorageModuleMetadata& out) {
  return read_struct(d, {.name = "ModuleMetadata"}, field("name", out.name), field("version", out.version),
                     field("description", out.description), field("author", out.author),
                     field("runtime", out.runtime), field("health_check", out.health_check),
                     field("tags", out.tags), field("ext", out.ext).or_default(),
                     field("bundle_checksum", out.bundle_checksum).or_default(),
                     field("bundle_size", out.bundle_size).or_default(),
                     field("signing_key_fingerprint", out.signing_key_fingerprint).or_default(),
                     field("platforms", out.platforms).or_default(),
                     field("replication_factor", out.replication_factor).or_value(1));
}

}  // namespace kyr::core::record
