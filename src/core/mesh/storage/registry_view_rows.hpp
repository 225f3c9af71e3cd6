#pragma once
// Key/value rows of the registry records that have no table of their own. The state
// machine writes them in the apply transaction of their command, so they travel in
// snapshots and survive restarts; a rebuild of the registry view reads them back.
//
// Values are the binary form of the command that made the row (plus times for a
// deployment, node ids for placements), encrypted like every kv value.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/storage_error.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/security/value_encryption.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core::mesh {

struct MeshConnection;

inline constexpr std::string_view kSubscriptionsModule = "__subscriptions__";
inline constexpr std::string_view kDeploymentsModule = "__deployments__";
inline constexpr std::string_view kProvidersModule = "__providers__";
inline constexpr std::string_view kPlacementsModule = "__placements__";
// The nodes the log holds healthy (MarkNodeHealthy, until a MarkNodeFailed), by node id.
inline constexpr std::string_view kNodesModule = "__nodes__";

// Unambiguous keys of hostile texts: a JSON array of the parts.
std::string provider_row_key(std::string_view service, const ModuleId& module_id, std::string_view node_id);
std::string deployment_row_key(std::string_view name, std::string_view version);

// The module id a RegisterServiceProvider text names, alike on every node.
ModuleId provider_module_id(std::string_view text);
// The provider that UnregisterServiceProvider takes back: "svc-{service}".
ModuleId unregistered_provider_module_id(std::string_view service);

struct DeploymentRow {
  std::string module_name;
  std::string module_version;
  DeploymentConfig deployment_config;
  std::int64_t registered_at_ms = 0;
  std::int64_t last_updated_ms = 0;
};

std::vector<std::uint8_t> encode_deployment_row(const DeploymentRow& row);
std::optional<DeploymentRow> decode_deployment_row(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_row_command(const KyrCommand& command);
std::optional<KyrCommand> decode_row_command(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_placement_row(const std::vector<std::string>& nodes);
std::optional<std::vector<std::string>> decode_placement_row(std::span<const std::uint8_t> bytes);
// A healthy node's row: the proposal time (ms) of its MarkNodeHealthy.
std::vector<std::uint8_t> encode_node_row(std::int64_t marked_at_ms);
std::optional<std::int64_t> decode_node_row(std::span<const std::uint8_t> bytes);

// Inside the apply transaction: the rows of one applied command, in clear here and
// sealed with `key`. `now_ms` is the entry's proposal time.
struct ViewRowWriter {
  MeshConnection& c;
  const security::ValueKey& key;
  std::int64_t now_ms;

  StorageResult<void> put(std::string_view module, std::string_view row_key, const std::vector<std::uint8_t>& value);
  StorageResult<void> remove(std::string_view module, std::string_view row_key);
  StorageResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view module, std::string_view row_key);
  // Every row of the module, values in clear.
  StorageResult<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> list(std::string_view module);

  // The view records a command keeps; a no-op for the other variants.
  StorageResult<void> apply(const KyrCommand& command);
  // A module gone: its placements and subscriptions. By id (RemoveModule) or by its
  // registry key text (a revocation's terminated rows).
  StorageResult<void> forget_module(const ModuleId& id);
  StorageResult<void> forget_module_key(std::string_view registry_key);

 private:
  StorageResult<void> forget_module_rows(std::string_view registry_key,
                                         const std::function<bool(const ModuleId&)>& owns);
};

}  // namespace kyr::core::mesh
