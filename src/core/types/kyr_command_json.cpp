#include "core/types/kyr_command_json.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/formats/uuid.hpp"
#include "core/types/deployment_config_json.hpp"
#include "core/types/json_writing.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"
#include "core/types/trust_records_json.hpp"

namespace kyr::core {

namespace {

using Json = nlohmann::ordered_json;
using record::Deserializer;
using record::EnumAccess;
using record::EnumShape;
using record::field;
using record::read_struct_variant;
using record::Status;
using record::StructOptions;

const std::array<std::string_view, KyrCommand::kVariantCount>& command_names() {
  static const auto names = [] {
    std::array<std::string_view, KyrCommand::kVariantCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = KyrCommand::variant_name(i);
    return out;
  }();
  return names;
}

constexpr std::array<std::string_view, 2> kBatchOpNames = {"Put", "Delete"};

StructOptions body_options(std::string_view variant) {
  return {.name = variant, .expecting = "struct variant KyrCommand::" + std::string(variant)};
}

// --- Bodies -----------------------------------------------------------------

Status read_body(EnumAccess& access, KyrCommand::RegisterModule& c) {
  return read_struct_variant(access, body_options("RegisterModule"), field("module_id", c.module_id),
                             field("node_id", c.node_id), field("metadata", c.metadata),
                             field("bundle_checksum", c.bundle_checksum), field("bundle_size", c.bundle_size),
                             field("target_nodes", c.target_nodes).or_default());
}

Status read_body(EnumAccess& access, KyrCommand::UpdateModuleState& c) {
  return read_struct_variant(access, body_options("UpdateModuleState"), field("module_id", c.module_id),
                             field("state", c.state));
}

Status read_body(EnumAccess& access, KyrCommand::RemoveModule& c) {
  return read_struct_variant(access, body_options("RemoveModule"), field("module_id", c.module_id));
}

Status read_body(EnumAccess& access, KyrCommand::BulkRegisterModules& c) {
  return read_struct_variant(access, body_options("BulkRegisterModules"), field("modules", c.modules),
                             field("node_id", c.node_id));
}

Status read_body(EnumAccess& access, KyrCommand::UpdateModule& c) {
  return read_struct_variant(access, body_options("UpdateModule"), field("module_id", c.module_id),
                             field("new_checksum", c.new_checksum), field("new_size", c.new_size),
                             field("new_metadata", c.new_metadata));
}

Status read_body(EnumAccess& access, KyrCommand::KvPut& c) {
  return read_struct_variant(access, body_options("KvPut"), field("module_id", c.module_id), field("key", c.key),
                             field("value", c.value), field("timestamp", c.timestamp));
}

Status read_body(EnumAccess& access, KyrCommand::KvPutWithTtl& c) {
  return read_struct_variant(access, body_options("KvPutWithTtl"), field("module_id", c.module_id), field("key", c.key),
                             field("value", c.value), field("timestamp", c.timestamp),
                             field("ttl_seconds", c.ttl_seconds));
}

Status read_body(EnumAccess& access, KyrCommand::KvDelete& c) {
  return read_struct_variant(access, body_options("KvDelete"), field("module_id", c.module_id), field("key", c.key));
}

Status read_body(EnumAccess& access, KyrCommand::KvCompareAndSwap& c) {
  return read_struct_variant(access, body_options("KvCompareAndSwap"), field("module_id", c.module_id),
                             field("key", c.key), field("expected", c.expected), field("new_value", c.new_value));
}

Status read_body(EnumAccess& access, KyrCommand::KvBatch& c) {
  return read_struct_variant(access, body_options("KvBatch"), field("module_id", c.module_id), field("ops", c.ops),
                             field("timestamp", c.timestamp));
}

Status read_body(EnumAccess& access, KyrCommand::RegisterModuleWithConfig& c) {
  return read_struct_variant(access, body_options("RegisterModuleWithConfig"), field("module_name", c.module_name),
                             field("module_version", c.module_version),
                             field("deployment_config", c.deployment_config));
}

Status read_body(EnumAccess& access, KyrCommand::UpdateModuleConfig& c) {
  return read_struct_variant(access, body_options("UpdateModuleConfig"), field("module_name", c.module_name),
                             field("module_version", c.module_version),
                             field("deployment_config", c.deployment_config));
}

Status read_body(EnumAccess& access, KyrCommand::AddTrustPolicy& c) {
  return read_struct_variant(access, body_options("AddTrustPolicy"), field("policy", c.policy));
}

Status read_body(EnumAccess& access, KyrCommand::UpdateTrustPolicy& c) {
  return read_struct_variant(access, body_options("UpdateTrustPolicy"), field("fingerprint", c.fingerprint),
                             field("name", c.name), field("tier", c.tier), field("on_revoke", c.on_revoke),
                             field("contact", c.contact), field("expires_at", c.expires_at), field("notes", c.notes));
}

Status read_body(EnumAccess& access, KyrCommand::RevokeTrustPolicy& c) {
  return read_struct_variant(access, body_options("RevokeTrustPolicy"), field("fingerprint", c.fingerprint),
                             field("revoked_by", c.revoked_by));
}

Status read_body(EnumAccess& access, KyrCommand::RegisterEventSubscription& c) {
  return read_struct_variant(access, body_options("RegisterEventSubscription"),
                             field("subscription_id", c.subscription_id).read_with(read_uuid_text),
                             field("metadata", c.metadata));
}

Status read_body(EnumAccess& access, KyrCommand::UnregisterEventSubscription& c) {
  return read_struct_variant(access, body_options("UnregisterEventSubscription"),
                             field("subscription_id", c.subscription_id).read_with(read_uuid_text));
}

Status read_body(EnumAccess& access, KyrCommand::AddOperator& c) {
  return read_struct_variant(access, body_options("AddOperator"), field("operator", c.operator_));
}

Status read_body(EnumAccess& access, KyrCommand::RemoveOperator& c) {
  return read_struct_variant(access, body_options("RemoveOperator"), field("fingerprint", c.fingerprint));
}

Status read_body(EnumAccess& access, KyrCommand::StorageRegisterModule& c) {
  return read_struct_variant(access, body_options("StorageRegisterModule"), field("metadata_json", c.metadata_json));
}

Status read_body(EnumAccess& access, KyrCommand::StorageUnregisterModule& c) {
  return read_struct_variant(access, body_options("StorageUnregisterModule"), field("name", c.name));
}

Status read_body(EnumAccess& access, KyrCommand::RegisterServiceProvider& c) {
  return read_struct_variant(access, body_options("RegisterServiceProvider"), field("service_name", c.service_name),
                             field("node_id", c.node_id), field("module_id", c.module_id),
                             field("endpoint", c.endpoint));
}

Status read_body(EnumAccess& access, KyrCommand::UnregisterServiceProvider& c) {
  return read_struct_variant(access, body_options("UnregisterServiceProvider"), field("service_name", c.service_name),
                             field("node_id", c.node_id));
}

Status read_body(EnumAccess& access, KyrCommand::ReplaceModulePlacement& c) {
  return read_struct_variant(access, body_options("ReplaceModulePlacement"), field("module_id", c.module_id),
                             field("failed_node_id", c.failed_node_id), field("new_node_id", c.new_node_id),
                             field("available_nodes", c.available_nodes));
}

Status read_body(EnumAccess& access, KyrCommand::MarkNodeFailed& c) {
  return read_struct_variant(access, body_options("MarkNodeFailed"), field("node_id", c.node_id),
                             field("reason", c.reason), field("detected_at", c.detected_at));
}

Status read_body(EnumAccess& access, KyrCommand::MarkNodeHealthy& c) {
  return read_struct_variant(access, body_options("MarkNodeHealthy"), field("node_id", c.node_id),
                             field("recovered_at", c.recovered_at));
}

Status read_body(EnumAccess& access, KyrCommand::AddAnnotation& c) {
  return read_struct_variant(access, body_options("AddAnnotation"), field("target_type", c.target_type),
                             field("target_id", c.target_id), field("kind", c.kind), field("content", c.content),
                             field("actor", c.actor));
}

Status read_body(EnumAccess& access, KyrCommand::UpdateAnnotation& c) {
  return read_struct_variant(access, body_options("UpdateAnnotation"), field("target_type", c.target_type),
                             field("target_id", c.target_id), field("kind", c.kind), field("content", c.content),
                             field("actor", c.actor));
}

Status read_body(EnumAccess& access, KyrCommand::RemoveAnnotation& c) {
  return read_struct_variant(access, body_options("RemoveAnnotation"), field("target_type", c.target_type),
                             field("target_id", c.target_id), field("kind", c.kind), field("actor", c.actor));
}

Status read_body(EnumAccess& access, KyrCommand::GrantCapabilities& c) {
  return read_struct_variant(access, body_options("GrantCapabilities"), field("module_name", c.module_name),
                             field("module_version", c.module_version), field("capabilities", c.capabilities),
                             field("expires_at", c.expires_at), field("actor", c.actor));
}

Status read_body(EnumAccess& access, KyrCommand::RevokeCapabilities& c) {
  return read_struct_variant(access, body_options("RevokeCapabilities"), field("module_name", c.module_name),
                             field("module_version", c.module_version), field("capabilities", c.capabilities),
                             field("actor", c.actor));
}

Status read_body(EnumAccess& access, KyrCommand::ClearCapabilityOverrides& c) {
  return read_struct_variant(access, body_options("ClearCapabilityOverrides"), field("module_name", c.module_name),
                             field("module_version", c.module_version), field("actor", c.actor));
}

template <std::size_t I>
Status read_variant(EnumAccess& access, KyrCommand& out) {
  std::variant_alternative_t<I, KyrCommand::Variant> body{};
  if (auto st = read_body(access, body); !st) return st;
  out.value.template emplace<I>(std::move(body));
  return {};
}

template <std::size_t... I>
constexpr auto make_variant_readers(std::index_sequence<I...>) {
  return std::array<Status (*)(EnumAccess&, KyrCommand&), sizeof...(I)>{&read_variant<I>...};
}

constexpr auto kVariantReaders = make_variant_readers(std::make_index_sequence<KyrCommand::kVariantCount>{});

// --- Writing ----------------------------------------------------------------

Json value_json(const std::string& v) { return v; }
Json value_json(std::uint64_t v) { return v; }
Json value_json(std::int64_t v) { return v; }
Json value_json(const Bytes& v) { return json_writing::byte_array(v); }
Json value_json(const std::vector<std::string>& v) { return v; }
Json value_json(const UuidBytes& v) { return Uuid(v).to_string(); }
Json value_json(const ModuleId& v) { return json_writing::module_id_json(v); }
Json value_json(const ModuleMetadata& v) { return json_writing::module_metadata_json(v); }
Json value_json(const DeploymentConfig& v) { return json_writing::deployment_config_json(v); }
Json value_json(const TrustPolicy& v) { return json_writing::trust_policy_json(v); }
Json value_json(const Operator& v) { return json_writing::operator_json(v); }
Json value_json(const SubscriptionMetadata& v) { return json_writing::subscription_metadata_json(v); }
Json value_json(const ActorContext& v) { return json_writing::actor_context_json(v); }
template <class T>
Json value_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return value_json(*v);
}

Json value_json(const std::vector<BulkModuleEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    Json entry = Json::object();
    entry["module_id"] = json_writing::module_id_json(e.module_id);
    entry["metadata"] = json_writing::module_metadata_json(e.metadata);
    entry["bundle_checksum"] = e.bundle_checksum;
    entry["bundle_size"] = e.bundle_size;
    out.push_back(std::move(entry));
  }
  return out;
}

Json value_json(const std::vector<KvBatchOp>& ops) {
  Json out = Json::array();
  for (const auto& op : ops) {
    if (const auto* put = std::get_if<KvBatchOp::Put>(&op.value)) {
      out.push_back(Json{{"Put", Json{{"key", put->key}, {"value", json_writing::byte_array(put->value)}}}});
    } else {
      out.push_back(Json{{"Delete", Json{{"key", std::get<KvBatchOp::Delete>(op.value).key}}}});
    }
  }
  return out;
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RegisterModule& c) {
  out["module_id"] = value_json(c.module_id);
  out["node_id"] = value_json(c.node_id);
  out["metadata"] = value_json(c.metadata);
  out["bundle_checksum"] = value_json(c.bundle_checksum);
  out["bundle_size"] = value_json(c.bundle_size);
  out["target_nodes"] = value_json(c.target_nodes);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::UpdateModuleState& c) {
  out["module_id"] = value_json(c.module_id);
  out["state"] = value_json(c.state);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RemoveModule& c) {
  out["module_id"] = value_json(c.module_id);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::BulkRegisterModules& c) {
  out["modules"] = value_json(c.modules);
  out["node_id"] = value_json(c.node_id);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::UpdateModule& c) {
  out["module_id"] = value_json(c.module_id);
  out["new_checksum"] = value_json(c.new_checksum);
  out["new_size"] = value_json(c.new_size);
  out["new_metadata"] = value_json(c.new_metadata);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::KvPut& c) {
  out["module_id"] = value_json(c.module_id);
  out["key"] = value_json(c.key);
  out["value"] = value_json(c.value);
  out["timestamp"] = value_json(c.timestamp);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::KvPutWithTtl& c) {
  out["module_id"] = value_json(c.module_id);
  out["key"] = value_json(c.key);
  out["value"] = value_json(c.value);
  out["timestamp"] = value_json(c.timestamp);
  out["ttl_seconds"] = value_json(c.ttl_seconds);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::KvDelete& c) {
  out["module_id"] = value_json(c.module_id);
  out["key"] = value_json(c.key);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::KvCompareAndSwap& c) {
  out["module_id"] = value_json(c.module_id);
  out["key"] = value_json(c.key);
  out["expected"] = value_json(c.expected);
  out["new_value"] = value_json(c.new_value);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::KvBatch& c) {
  out["module_id"] = value_json(c.module_id);
  out["ops"] = value_json(c.ops);
  out["timestamp"] = value_json(c.timestamp);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RegisterModuleWithConfig& c) {
  out["module_name"] = value_json(c.module_name);
  out["module_version"] = value_json(c.module_version);
  out["deployment_config"] = value_json(c.deployment_config);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::UpdateModuleConfig& c) {
  out["module_name"] = value_json(c.module_name);
  out["module_version"] = value_json(c.module_version);
  out["deployment_config"] = value_json(c.deployment_config);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::AddTrustPolicy& c) {
  out["policy"] = value_json(c.policy);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::UpdateTrustPolicy& c) {
  out["fingerprint"] = value_json(c.fingerprint);
  out["name"] = value_json(c.name);
  out["tier"] = value_json(c.tier);
  out["on_revoke"] = value_json(c.on_revoke);
  out["contact"] = value_json(c.contact);
  out["expires_at"] = value_json(c.expires_at);
  out["notes"] = value_json(c.notes);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RevokeTrustPolicy& c) {
  out["fingerprint"] = value_json(c.fingerprint);
  out["revoked_by"] = value_json(c.revoked_by);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RegisterEventSubscription& c) {
  out["subscription_id"] = value_json(c.subscription_id);
  out["metadata"] = value_json(c.metadata);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::UnregisterEventSubscription& c) {
  out["subscription_id"] = value_json(c.subscription_id);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::AddOperator& c) {
  out["operator"] = value_json(c.operator_);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RemoveOperator& c) {
  out["fingerprint"] = value_json(c.fingerprint);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::StorageRegisterModule& c) {
  out["metadata_json"] = value_json(c.metadata_json);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::StorageUnregisterModule& c) {
  out["name"] = value_json(c.name);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RegisterServiceProvider& c) {
  out["service_name"] = value_json(c.service_name);
  out["node_id"] = value_json(c.node_id);
  out["module_id"] = value_json(c.module_id);
  out["endpoint"] = value_json(c.endpoint);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::UnregisterServiceProvider& c) {
  out["service_name"] = value_json(c.service_name);
  out["node_id"] = value_json(c.node_id);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::ReplaceModulePlacement& c) {
  out["module_id"] = value_json(c.module_id);
  out["failed_node_id"] = value_json(c.failed_node_id);
  out["new_node_id"] = value_json(c.new_node_id);
  out["available_nodes"] = value_json(c.available_nodes);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::MarkNodeFailed& c) {
  out["node_id"] = value_json(c.node_id);
  out["reason"] = value_json(c.reason);
  out["detected_at"] = value_json(c.detected_at);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::MarkNodeHealthy& c) {
  out["node_id"] = value_json(c.node_id);
  out["recovered_at"] = value_json(c.recovered_at);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::AddAnnotation& c) {
  out["target_type"] = value_json(c.target_type);
  out["target_id"] = value_json(c.target_id);
  out["kind"] = value_json(c.kind);
  out["content"] = value_json(c.content);
  out["actor"] = value_json(c.actor);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::UpdateAnnotation& c) {
  out["target_type"] = value_json(c.target_type);
  out["target_id"] = value_json(c.target_id);
  out["kind"] = value_json(c.kind);
  out["content"] = value_json(c.content);
  out["actor"] = value_json(c.actor);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RemoveAnnotation& c) {
  out["target_type"] = value_json(c.target_type);
  out["target_id"] = value_json(c.target_id);
  out["kind"] = value_json(c.kind);
  out["actor"] = value_json(c.actor);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::GrantCapabilities& c) {
  out["module_name"] = value_json(c.module_name);
  out["module_version"] = value_json(c.module_version);
  out["capabilities"] = value_json(c.capabilities);
  out["expires_at"] = value_json(c.expires_at);
  out["actor"] = value_json(c.actor);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::RevokeCapabilities& c) {
  out["module_name"] = value_json(c.module_name);
  out["module_version"] = value_json(c.module_version);
  out["capabilities"] = value_json(c.capabilities);
  out["actor"] = value_json(c.actor);
}

void write_body(nlohmann::ordered_json& out, const KyrCommand::ClearCapabilityOverrides& c) {
  out["module_name"] = value_json(c.module_name);
  out["module_version"] = value_json(c.module_version);
  out["actor"] = value_json(c.actor);
}

}  // namespace

JsonRead<KyrCommand> deserialize_kyr_command(const nlohmann::ordered_json& value) {
  return record::from_json_value<KyrCommand>(value);
}

JsonWrite<nlohmann::ordered_json> serialize_kyr_command(const KyrCommand& command) {
  return json_writing::guarded([&] {
    Json body = Json::object();
    std::visit([&](const auto& variant) { write_body(body, variant); }, command.value);
    Json out = Json::object();
    out[std::string(command.name())] = std::move(body);
    return out;
  });
}

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<KyrCommand>::read(Deserializer& d, KyrCommand& out) {
  return read_enum(d, EnumShape{"KyrCommand", command_names()},
                   [&](std::size_t index, EnumAccess& access) { return kVariantReaders[index](access, out); });
}

Status Reader<KvBatchOp>::read(Deserializer& d, KvBatchOp& out) {
  return read_enum(d, EnumShape{"KvBatchOp", kBatchOpNames}, [&](std::size_t index, EnumAccess& access) -> Status {
    if (index == 0) {
      KvBatchOp::Put put;
      auto st = read_struct_variant(access, {.name = "Put", .expecting = "struct variant KvBatchOp::Put"},
                                    field("key", put.key), field("value", put.value));
      if (st) out.value = std::move(put);
      return st;
    }
    KvBatchOp::Delete del;
    auto st = read_struct_variant(access, {.name = "Delete", .expecting = "struct variant KvBatchOp::Delete"},
                                  field("key", del.key));
    if (st) out.value = std::move(del);
    return st;
  });
}

Status Reader<BulkModuleEntry>::read(Deserializer& d, BulkModuleEntry& out) {
  return read_struct(d, {.name = "BulkModuleEntry"}, field("module_id", out.module_id), field("metadata", out.metadata),
                     field("bundle_checksum", out.bundle_checksum), field("bundle_size", out.bundle_size));
}

}  // namespace kyr::core::record
