#pragma once
// The field list of every command and of every record a command carries, written
// once. The binary codec, the JSON reader and the JSON writer all walk these lists,
// so a field added here is read and written in every form. The order of a list is
// the order of the binary form and of the JSON array form and must not change; the
// name is the field's JSON key.
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "core/formats/record/readers.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/storage_module_metadata.hpp"
#include "core/types/trust_records_json.hpp"

namespace kyr::core::fields {

template <class R, class V>
struct Field {
  std::string_view name;
  V R::*member;
  // Absent from the JSON object, or left off the end of the array form: the value a
  // default-constructed record holds. Otherwise absence is an error (an optional
  // field: none, though the array form still needs it).
  bool defaulted = false;
  // Reads the JSON value in place of the value type's own reader.
  record::Status (*json_reader)(record::Deserializer&, V&) = nullptr;

  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr Field read_with(record::Status (*reader)(record::Deserializer&, V&)) const {
    Field f = *this;
    f.json_reader = reader;
    return f;
  }
};

template <class R, class V>
constexpr Field<R, V> field(std::string_view name, V R::*member) {
  return {name, member};
}

// Specialised once per record: `name` (how the record calls itself in reading errors
// and, for a command, its variant name) and `list`, a tuple of `Field`s.
template <class R>
struct RecordFields;

template <class R>
concept Described = requires {
  { RecordFields<R>::name } -> std::convertible_to<std::string_view>;
  RecordFields<R>::list;
};

// References to the record's fields in list order (const when the record is).
template <class R>
  requires Described<std::remove_const_t<R>>
auto members(R& r) {
  return std::apply([&r](const auto&... f) { return std::tie(r.*f.member...); },
                    RecordFields<std::remove_const_t<R>>::list);
}

#define KYR_RECORD(Type, Name, ...)                         \
  template <>                                               \
  struct RecordFields<Type> {                               \
    using R = Type;                                         \
    static constexpr std::string_view name = Name;          \
    static constexpr auto list = std::tuple{__VA_ARGS__};   \
  };
// A field whose JSON key is its member's name.
#define KYR_FIELD(member) field(#member, &R::member)

KYR_RECORD(ModuleId, "ModuleId", KYR_FIELD(name), KYR_FIELD(version), KYR_FIELD(instance))
KYR_RECORD(ModuleConfig, "ModuleConfig", KYR_FIELD(settings).or_default(), KYR_FIELD(sections).or_default())
KYR_RECORD(ModuleMetadata, "ModuleMetadata", KYR_FIELD(name), KYR_FIELD(version), KYR_FIELD(runtime_type),
           KYR_FIELD(config), KYR_FIELD(provides_services).or_default(), KYR_FIELD(dependencies).or_default(),
           KYR_FIELD(replication_factor).or_default(), KYR_FIELD(wasm_path).or_default(),
           KYR_FIELD(placement_constraints).or_default(), KYR_FIELD(platforms).or_default(),
           KYR_FIELD(bundle_checksum).or_default(), KYR_FIELD(bundle_size).or_default(),
           KYR_FIELD(signing_key_fingerprint).or_default(), KYR_FIELD(ext).or_default())
// Calls itself like the 14-field record in reading errors. `health_check` may be left
// out of the object but must hold its place (possibly null) in the array form.
KYR_RECORD(StorageModuleMetadata, "ModuleMetadata", KYR_FIELD(name), KYR_FIELD(version), KYR_FIELD(description),
           KYR_FIELD(author), KYR_FIELD(runtime), KYR_FIELD(health_check), KYR_FIELD(tags),
           KYR_FIELD(ext).or_default(), KYR_FIELD(bundle_checksum).or_default(),
           KYR_FIELD(bundle_size).or_default(), KYR_FIELD(signing_key_fingerprint).or_default(),
           KYR_FIELD(platforms).or_default(), KYR_FIELD(replication_factor).or_default())
KYR_RECORD(DeploymentConfig, "DeploymentConfig", KYR_FIELD(module_name), KYR_FIELD(module_version),
           KYR_FIELD(replicas).read_with(record::read_usize), KYR_FIELD(placement_constraints),
           KYR_FIELD(cluster_config), KYR_FIELD(node_config))
KYR_RECORD(TrustPolicy, "TrustPolicy", KYR_FIELD(fingerprint), KYR_FIELD(public_key), KYR_FIELD(name),
           KYR_FIELD(tier), KYR_FIELD(on_revoke), KYR_FIELD(contact), KYR_FIELD(added_at), KYR_FIELD(added_by),
           KYR_FIELD(expires_at), KYR_FIELD(notes), KYR_FIELD(revoked), KYR_FIELD(revoked_at),
           KYR_FIELD(revoked_by))
KYR_RECORD(SubscriptionMetadata, "SubscriptionMetadata", KYR_FIELD(id), KYR_FIELD(module_id),
           KYR_FIELD(topic_pattern), KYR_FIELD(node_id), KYR_FIELD(created_at))
KYR_RECORD(Operator, "Operator", KYR_FIELD(fingerprint), KYR_FIELD(name), KYR_FIELD(public_key_pem),
           KYR_FIELD(capabilities), KYR_FIELD(created_at), KYR_FIELD(updated_at))
KYR_RECORD(ActorContext, "ActorContext", KYR_FIELD(fingerprint), KYR_FIELD(name), KYR_FIELD(source_addr))
KYR_RECORD(BulkModuleEntry, "BulkModuleEntry", KYR_FIELD(module_id), KYR_FIELD(metadata), KYR_FIELD(bundle_checksum),
           KYR_FIELD(bundle_size))
KYR_RECORD(KvBatchOp::Put, "Put", KYR_FIELD(key), KYR_FIELD(value))
KYR_RECORD(KvBatchOp::Delete, "Delete", KYR_FIELD(key))

// The commands; each name is the command's variant name.
KYR_RECORD(commands::RegisterModule, "RegisterModule", KYR_FIELD(module_id), KYR_FIELD(node_id),
           KYR_FIELD(metadata), KYR_FIELD(bundle_checksum), KYR_FIELD(bundle_size),
           KYR_FIELD(target_nodes).or_default())
KYR_RECORD(commands::UpdateModuleState, "UpdateModuleState", KYR_FIELD(module_id), KYR_FIELD(state))
KYR_RECORD(commands::RemoveModule, "RemoveModule", KYR_FIELD(module_id))
KYR_RECORD(commands::BulkRegisterModules, "BulkRegisterModules", KYR_FIELD(modules), KYR_FIELD(node_id))
KYR_RECORD(commands::UpdateModule, "UpdateModule", KYR_FIELD(module_id), KYR_FIELD(new_checksum),
           KYR_FIELD(new_size), KYR_FIELD(new_metadata))
KYR_RECORD(commands::KvPut, "KvPut", KYR_FIELD(module_id), KYR_FIELD(key), KYR_FIELD(value), KYR_FIELD(timestamp))
KYR_RECORD(commands::KvPutWithTtl, "KvPutWithTtl", KYR_FIELD(module_id), KYR_FIELD(key), KYR_FIELD(value),
           KYR_FIELD(timestamp), KYR_FIELD(ttl_seconds))
KYR_RECORD(commands::KvDelete, "KvDelete", KYR_FIELD(module_id), KYR_FIELD(key))
KYR_RECORD(commands::KvCompareAndSwap, "KvCompareAndSwap", KYR_FIELD(module_id), KYR_FIELD(key),
           KYR_FIELD(expected), KYR_FIELD(new_value))
KYR_RECORD(commands::KvBatch, "KvBatch", KYR_FIELD(module_id), KYR_FIELD(ops), KYR_FIELD(timestamp))
KYR_RECORD(commands::RegisterModuleWithConfig, "RegisterModuleWithConfig", KYR_FIELD(module_name),
           KYR_FIELD(module_version), KYR_FIELD(deployment_config))
KYR_RECORD(commands::UpdateModuleConfig, "UpdateModuleConfig", KYR_FIELD(module_name), KYR_FIELD(module_version),
           KYR_FIELD(deployment_config))
KYR_RECORD(commands::AddTrustPolicy, "AddTrustPolicy", KYR_FIELD(policy))
KYR_RECORD(commands::UpdateTrustPolicy, "UpdateTrustPolicy", KYR_FIELD(fingerprint), KYR_FIELD(name),
           KYR_FIELD(tier).read_with(read_trust_tier_name), KYR_FIELD(on_revoke).read_with(read_on_revoke_name),
           KYR_FIELD(contact), KYR_FIELD(expires_at), KYR_FIELD(notes))
KYR_RECORD(commands::RevokeTrustPolicy, "RevokeTrustPolicy", KYR_FIELD(fingerprint), KYR_FIELD(revoked_by))
KYR_RECORD(commands::RegisterEventSubscription, "RegisterEventSubscription", KYR_FIELD(subscription_id),
           KYR_FIELD(metadata))
KYR_RECORD(commands::UnregisterEventSubscription, "UnregisterEventSubscription", KYR_FIELD(subscription_id))
KYR_RECORD(commands::AddOperator, "AddOperator", field("operator", &R::operator_))
KYR_RECORD(commands::RemoveOperator, "RemoveOperator", KYR_FIELD(fingerprint))
KYR_RECORD(commands::StorageRegisterModule, "StorageRegisterModule", KYR_FIELD(metadata_json))
KYR_RECORD(commands::StorageUnregisterModule, "StorageUnregisterModule", KYR_FIELD(name))
KYR_RECORD(commands::RegisterServiceProvider, "RegisterServiceProvider", KYR_FIELD(service_name),
           KYR_FIELD(node_id), KYR_FIELD(module_id), KYR_FIELD(endpoint))
KYR_RECORD(commands::UnregisterServiceProvider, "UnregisterServiceProvider", KYR_FIELD(service_name),
           KYR_FIELD(node_id))
KYR_RECORD(commands::ReplaceModulePlacement, "ReplaceModulePlacement", KYR_FIELD(module_id),
           KYR_FIELD(failed_node_id), KYR_FIELD(new_node_id), KYR_FIELD(available_nodes))
KYR_RECORD(commands::MarkNodeFailed, "MarkNodeFailed", KYR_FIELD(node_id), KYR_FIELD(reason), KYR_FIELD(detected_at))
KYR_RECORD(commands::MarkNodeHealthy, "MarkNodeHealthy", KYR_FIELD(node_id), KYR_FIELD(recovered_at))
KYR_RECORD(commands::AddAnnotation, "AddAnnotation", KYR_FIELD(target_type), KYR_FIELD(target_id), KYR_FIELD(kind),
           KYR_FIELD(content), KYR_FIELD(actor))
KYR_RECORD(commands::UpdateAnnotation, "UpdateAnnotation", KYR_FIELD(target_type), KYR_FIELD(target_id),
           KYR_FIELD(kind), KYR_FIELD(content), KYR_FIELD(actor))
KYR_RECORD(commands::RemoveAnnotation, "RemoveAnnotation", KYR_FIELD(target_type), KYR_FIELD(target_id),
           KYR_FIELD(kind), KYR_FIELD(actor))
KYR_RECORD(commands::GrantCapabilities, "GrantCapabilities", KYR_FIELD(module_name), KYR_FIELD(module_version),
           KYR_FIELD(capabilities), KYR_FIELD(expires_at), KYR_FIELD(actor))
KYR_RECORD(commands::RevokeCapabilities, "RevokeCapabilities", KYR_FIELD(module_name), KYR_FIELD(module_version),
           KYR_FIELD(capabilities), KYR_FIELD(actor))
KYR_RECORD(commands::ClearCapabilityOverrides, "ClearCapabilityOverrides", KYR_FIELD(module_name),
           KYR_FIELD(module_version), KYR_FIELD(actor))

#undef KYR_FIELD
#undef KYR_RECORD

// The variant names of a union of described records, in variant order.
template <class Variant>
struct VariantNames;
template <class... Alternatives>
struct VariantNames<std::variant<Alternatives...>> {
  static constexpr std::array<std::string_view, sizeof...(Alternatives)> value{RecordFields<Alternatives>::name...};
};

}  // namespace kyr::core::fields
