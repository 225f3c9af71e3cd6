#pragma once
// The one command a cluster replicates. Each alternative's position in
// `Variant` is its variant index in the log; the order and the field order of
// every alternative fix the stored format and must not change. The field lists
// that every written form follows are in record_fields.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types/actor_context.hpp"
#include "core/types/deployment_config.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"
#include "core/types/operator.hpp"
#include "core/types/subscription_metadata.hpp"
#include "core/types/trust_policy.hpp"
#include "core/types/uuid_bytes.hpp"

namespace kyr::core {

using Bytes = std::vector<std::uint8_t>;

// One module of `BulkRegisterModules`.
struct BulkModuleEntry {
  ModuleId module_id;
  ModuleMetadata metadata;
  std::string bundle_checksum;
  std::uint64_t bundle_size = 0;

  bool operator==(const BulkModuleEntry&) const = default;
};

// One operation of `KvBatch`.
struct KvBatchOp {
  struct Put {
    std::string key;
    Bytes value;
    bool operator==(const Put&) const = default;
  };
  struct Delete {
    std::string key;
    bool operator==(const Delete&) const = default;
  };

  std::variant<Put, Delete> value;

  bool operator==(const KvBatchOp&) const = default;
};

// The alternatives of `KyrCommand`, defined outside it so that they are
// complete (and default-constructible) where the union is declared.
namespace commands {

struct RegisterModule {
  ModuleId module_id;
  std::string node_id;
  ModuleMetadata metadata;
  std::string bundle_checksum;  // BLAKE3 checksum text of the bundle
  std::uint64_t bundle_size = 0;
  std::vector<std::string> target_nodes;
  bool operator==(const RegisterModule&) const = default;
};
struct UpdateModuleState {
  ModuleId module_id;
  std::string state;
  bool operator==(const UpdateModuleState&) const = default;
};
struct RemoveModule {
  ModuleId module_id;
  bool operator==(const RemoveModule&) const = default;
};
struct BulkRegisterModules {
  std::vector<BulkModuleEntry> modules;
  std::string node_id;
  bool operator==(const BulkRegisterModules&) const = default;
};
struct UpdateModule {
  ModuleId module_id;
  std::string new_checksum;
  std::uint64_t new_size = 0;
  ModuleMetadata new_metadata;
  bool operator==(const UpdateModule&) const = default;
};
// `module_id` of the key/value commands is the module's name text.
struct KvPut {
  std::string module_id;
  std::string key;
  Bytes value;
  std::int64_t timestamp = 0;
  bool operator==(const KvPut&) const = default;
};
struct KvPutWithTtl {
  std::string module_id;
  std::string key;
  Bytes value;
  std::int64_t timestamp = 0;
  std::uint64_t ttl_seconds = 0;
  bool operator==(const KvPutWithTtl&) const = default;
};
struct KvDelete {
  std::string module_id;
  std::string key;
  bool operator==(const KvDelete&) const = default;
};
// An absent `expected` differs from a present empty one.
struct KvCompareAndSwap {
  std::string module_id;
  std::string key;
  std::optional<Bytes> expected;
  Bytes new_value;
  bool operator==(const KvCompareAndSwap&) const = default;
};
struct KvBatch {
  std::string module_id;
  std::vector<KvBatchOp> ops;
  std::int64_t timestamp = 0;
  bool operator==(const KvBatch&) const = default;
};
struct RegisterModuleWithConfig {
  std::string module_name;
  std::string module_version;
  DeploymentConfig deployment_config;
  bool operator==(const RegisterModuleWithConfig&) const = default;
};
struct UpdateModuleConfig {
  std::string module_name;
  std::string module_version;
  DeploymentConfig deployment_config;
  bool operator==(const UpdateModuleConfig&) const = default;
};
struct AddTrustPolicy {
  TrustPolicy policy;
  bool operator==(const AddTrustPolicy&) const = default;
};
// `tier` and `on_revoke` are kept as text; the JSON reader admits only the names of
// `TrustTier` and `OnRevokePolicy`.
struct UpdateTrustPolicy {
  std::string fingerprint;
  std::optional<std::string> name;
  std::optional<std::string> tier;
  std::optional<std::string> on_revoke;
  std::optional<std::string> contact;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> notes;
  bool operator==(const UpdateTrustPolicy&) const = default;
};
struct RevokeTrustPolicy {
  std::string fingerprint;
  std::string revoked_by;
  bool operator==(const RevokeTrustPolicy&) const = default;
};
struct RegisterEventSubscription {
  UuidBytes subscription_id{};
  SubscriptionMetadata metadata;
  bool operator==(const RegisterEventSubscription&) const = default;
};
struct UnregisterEventSubscription {
  UuidBytes subscription_id{};
  bool operator==(const UnregisterEventSubscription&) const = default;
};
struct AddOperator {
  Operator operator_;  // `operator` in the command's JSON form
  bool operator==(const AddOperator&) const = default;
};
struct RemoveOperator {
  std::string fingerprint;
  bool operator==(const RemoveOperator&) const = default;
};
// A `StorageModuleMetadata` as JSON text, stored unchanged.
struct StorageRegisterModule {
  std::string metadata_json;
  bool operator==(const StorageRegisterModule&) const = default;
};
struct StorageUnregisterModule {
  std::string name;
  bool operator==(const StorageUnregisterModule&) const = default;
};
struct RegisterServiceProvider {
  std::string service_name;
  std::string node_id;
  std::string module_id;
  std::string endpoint;
  bool operator==(const RegisterServiceProvider&) const = default;
};
struct UnregisterServiceProvider {
  std::string service_name;
  std::string node_id;
  bool operator==(const UnregisterServiceProvider&) const = default;
};
struct ReplaceModulePlacement {
  ModuleId module_id;
  std::string failed_node_id;
  std::string new_node_id;
  std::vector<std::string> available_nodes;
  bool operator==(const ReplaceModulePlacement&) const = default;
};
struct MarkNodeFailed {
  std::string node_id;
  std::string reason;
  std::int64_t detected_at = 0;
  bool operator==(const MarkNodeFailed&) const = default;
};
struct MarkNodeHealthy {
  std::string node_id;
  std::int64_t recovered_at = 0;
  bool operator==(const MarkNodeHealthy&) const = default;
};
struct AddAnnotation {
  std::string target_type;
  std::string target_id;
  std::string kind;
  std::string content;
  ActorContext actor;
  bool operator==(const AddAnnotation&) const = default;
};
struct UpdateAnnotation {
  std::string target_type;
  std::string target_id;
  std::string kind;
  std::string content;
  ActorContext actor;
  bool operator==(const UpdateAnnotation&) const = default;
};
struct RemoveAnnotation {
  std::string target_type;
  std::string target_id;
  std::string kind;
  ActorContext actor;
  bool operator==(const RemoveAnnotation&) const = default;
};
// An absent version stands for all versions; an absent expiry never expires.
struct GrantCapabilities {
  std::string module_name;
  std::optional<std::string> module_version;
  std::vector<std::string> capabilities;
  std::optional<std::int64_t> expires_at;
  ActorContext actor;
  bool operator==(const GrantCapabilities&) const = default;
};
struct RevokeCapabilities {
  std::string module_name;
  std::optional<std::string> module_version;
  std::vector<std::string> capabilities;
  ActorContext actor;
  bool operator==(const RevokeCapabilities&) const = default;
};
struct ClearCapabilityOverrides {
  std::string module_name;
  std::optional<std::string> module_version;
  ActorContext actor;
  bool operator==(const ClearCapabilityOverrides&) const = default;
};

}  // namespace commands

struct KyrCommand {
  using RegisterModule = commands::RegisterModule;
  using UpdateModuleState = commands::UpdateModuleState;
  using RemoveModule = commands::RemoveModule;
  using BulkRegisterModules = commands::BulkRegisterModules;
  using UpdateModule = commands::UpdateModule;
  using KvPut = commands::KvPut;
  using KvPutWithTtl = commands::KvPutWithTtl;
  using KvDelete = commands::KvDelete;
  using KvCompareAndSwap = commands::KvCompareAndSwap;
  using KvBatch = commands::KvBatch;
  using RegisterModuleWithConfig = commands::RegisterModuleWithConfig;
  using UpdateModuleConfig = commands::UpdateModuleConfig;
  using AddTrustPolicy = commands::AddTrustPolicy;
  using UpdateTrustPolicy = commands::UpdateTrustPolicy;
  using RevokeTrustPolicy = commands::RevokeTrustPolicy;
  using RegisterEventSubscription = commands::RegisterEventSubscription;
  using UnregisterEventSubscription = commands::UnregisterEventSubscription;
  using AddOperator = commands::AddOperator;
  using RemoveOperator = commands::RemoveOperator;
  using StorageRegisterModule = commands::StorageRegisterModule;
  using StorageUnregisterModule = commands::StorageUnregisterModule;
  using RegisterServiceProvider = commands::RegisterServiceProvider;
  using UnregisterServiceProvider = commands::UnregisterServiceProvider;
  using ReplaceModulePlacement = commands::ReplaceModulePlacement;
  using MarkNodeFailed = commands::MarkNodeFailed;
  using MarkNodeHealthy = commands::MarkNodeHealthy;
  using AddAnnotation = commands::AddAnnotation;
  using UpdateAnnotation = commands::UpdateAnnotation;
  using RemoveAnnotation = commands::RemoveAnnotation;
  using GrantCapabilities = commands::GrantCapabilities;
  using RevokeCapabilities = commands::RevokeCapabilities;
  using ClearCapabilityOverrides = commands::ClearCapabilityOverrides;

  using Variant = std::variant<
      RegisterModule, UpdateModuleState, RemoveModule, BulkRegisterModules, UpdateModule,  // 0-4
      KvPut, KvPutWithTtl, KvDelete, KvCompareAndSwap, KvBatch,                            // 5-9
      RegisterModuleWithConfig, UpdateModuleConfig,                                        // 10-11
      AddTrustPolicy, UpdateTrustPolicy, RevokeTrustPolicy,                                // 12-14
      RegisterEventSubscription, UnregisterEventSubscription,                              // 15-16
      AddOperator, RemoveOperator,                                                         // 17-18
      StorageRegisterModule, StorageUnregisterModule,                                      // 19-20
      RegisterServiceProvider, UnregisterServiceProvider,                                  // 21-22
      ReplaceModulePlacement, MarkNodeFailed, MarkNodeHealthy,                             // 23-25
      AddAnnotation, UpdateAnnotation, RemoveAnnotation,                                   // 26-28
      GrantCapabilities, RevokeCapabilities, ClearCapabilityOverrides>;                    // 29-31

  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  std::size_t index() const { return value.index(); }
  // The variant's name, as the command's JSON form spells it.
  std::string_view name() const { return variant_name(value.index()); }
  static std::string_view variant_name(std::size_t index);

  bool operator==(const KyrCommand&) const = default;
};

static_assert(KyrCommand::kVariantCount == 32);

}  // namespace kyr::core
