#pragma once
// Readers of the manifest and of its section records over any record deserializer:
// the TOML reader (manifest_toml.hpp) runs them over a parsed document, and a reader
// of the manifest's stored JSON form can run the same ones over JSON.
//
// Shared rules (see core/formats/record/readers.hpp): keys compared exactly, keys
// that name no field skipped, required fields tested in declaration order after the
// table, the positional form accepted where a record has one, the first failure
// ending the reading with the key path down to the failing value.
#include "core/formats/record/readers.hpp"
#include "core/tarn/manifest.hpp"

namespace kyr::core::tarn {

using record::Deserializer;
using record::Status;

// The whole manifest: `schema_version` and `module` required (tested in that
// order after every key was read), absent sections at their defaults,
// `type_descriptions` left empty.
Status read_tarn_manifest(Deserializer& d, TarnManifest& out);

Status read_module_info(Deserializer& d, ModuleInfo& out);
Status read_capability_provisions(Deserializer& d, CapabilityProvisions& out);
// The untagged choice RequiresSectionHelper: the new form (lists of requirement
// records and of event names), else the old form (a list of service names).
Status parse_requires_section(Deserializer& d, RequiresSection& out);
Status read_service_definition(Deserializer& d, ServiceDefinition& out);
// A service's `methods` table: method name to MethodDefinition.
Status parse_method_definition(Deserializer& d, MethodMap& out);
Status read_method_definition(Deserializer& d, MethodDefinition& out);
Status read_event_definition(Deserializer& d, EventDefinition& out);
// The untagged choice DependencySpecHelper: a version text, or the table form.
Status read_dependency_spec(Deserializer& d, DependencySpec& out);
// The table form of a dependency (`version` required, `critical` optional).
Status parse_dependency_spec(Deserializer& d, DependencySpec& out);
Status read_config_field(Deserializer& d, ConfigField& out);
Status read_health_config(Deserializer& d, HealthConfig& out);
Status read_artifact_spec(Deserializer& d, ArtifactSpec& out);
// An artifact's `platforms` table: platform name to PlatformArtifact.
Status parse_platform_artifacts(Deserializer& d, PlatformArtifacts& out);
Status read_platform_artifact(Deserializer& d, PlatformArtifact& out);
Status read_asset_spec(Deserializer& d, AssetSpec& out);
Status read_manifest_metadata(Deserializer& d, ManifestMetadata& out);
Status read_watch_grants(Deserializer& d, WatchGrantsSection& out);
// Keyed form only; every key but `replicas` is a constraint whose value must be a
// string, tested once the whole table was read.
Status read_placement_spec(Deserializer& d, PlacementSpec& out);
Status read_sandbox_config(Deserializer& d, SandboxConfig& out);
// The `types` section (the type-language reader).
Status read_types_section(Deserializer& d, TypeDefinitions& out);

// The enumeration words: a string, or a table with the word as its one key.
Status read_runtime_target(Deserializer& d, RuntimeTarget& out);
Status read_data_classification(Deserializer& d, DataClassification& out);

}  // namespace kyr::core::tarn

namespace kyr::core::record {

// Default readers, so that lists and maps of these records read element by element.
#define KYR_TARN_READER(Type, fn)                                                     \
  template <>                                                                         \
  struct Reader<tarn::Type> {                                                         \
    static Status read(Deserializer& d, tarn::Type& out) { return tarn::fn(d, out); } \
  }
KYR_TARN_READER(ModuleInfo, read_module_info);
KYR_TARN_READER(CapabilityProvisions, read_capability_provisions);
KYR_TARN_READER(RequiresSection, parse_requires_section);
KYR_TARN_READER(ServiceDefinition, read_service_definition);
KYR_TARN_READER(MethodDefinition, read_method_definition);
KYR_TARN_READER(EventDefinition, read_event_definition);
KYR_TARN_READER(DependencySpec, read_dependency_spec);
KYR_TARN_READER(ConfigField, read_config_field);
KYR_TARN_READER(HealthConfig, read_health_config);
KYR_TARN_READER(ArtifactSpec, read_artifact_spec);
KYR_TARN_READER(PlatformArtifact, read_platform_artifact);
KYR_TARN_READER(AssetSpec, read_asset_spec);
KYR_TARN_READER(ManifestMetadata, read_manifest_metadata);
KYR_TARN_READER(WatchGrantsSection, read_watch_grants);
KYR_TARN_READER(PlacementSpec, read_placement_spec);
KYR_TARN_READER(SandboxConfig, read_sandbox_config);
#undef KYR_TARN_READER

template <>
struct Reader<tarn::RuntimeTarget> {
  static Status read(Deserializer& d, tarn::RuntimeTarget& out) { return tarn::read_runtime_target(d, out); }
};
template <>
struct Reader<tarn::DataClassification> {
  static Status read(Deserializer& d, tarn::DataClassification& out) { return tarn::read_data_classification(d, out); }
};

}  // namespace kyr::core::record
