#pragma once
// Plain records that the mesh storage's rows turn into and that its callers hand in.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/types/deployment_config.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"
#include "core/types/socket_addr.hpp"

namespace kyr::core::mesh {

// Whole seconds since the Unix epoch, as the mesh database's time columns hold them.
using UnixSeconds = std::int64_t;

// One row of a snapshot, its value in clear. The times are written when present;
// without `created_at` the row's `updated_at` stands for it.
struct SnapshotRow {
  std::string module_id;
  std::string key;
  std::vector<std::uint8_t> value;
  UnixSeconds updated_at = 0;
  std::optional<UnixSeconds> created_at;
  std::optional<UnixSeconds> expires_at;
};

// The module state kept in the registry, stored as its code.
enum class RegistryModuleState : std::int32_t {
  Loading = 0,
  Running = 1,
  Failed = 2,
  Stopping = 3,
  Stopped = 4,
  Quarantined = 5,
};

// A stored code back as a state: anything outside 0..5 is Failed.
RegistryModuleState registry_state_from_code(std::int64_t code);

struct RegistryEntry {
  ModuleId module_id;
  std::string node_id;
  ModuleMetadata metadata;
  // As the registry table keeps it (a quarantine changes it there).
  RegistryModuleState state = RegistryModuleState::Loading;
};

// Node state numbers: 0 initializing, 1 joining, 2 (unnamed), 3 active, 4 leaving,
// 5 failed.
struct NodeInfo {
  std::string node_id;
  SocketAddr address;
  std::uint32_t state = 0;
  std::chrono::sys_seconds last_seen{};
  std::map<std::string, std::string> labels;
};

struct DeploymentRecord {
  std::string module_name;
  std::string module_version;
  DeploymentConfig deployment_config;
  std::chrono::sys_time<std::chrono::nanoseconds> registered_at{};
  std::chrono::sys_time<std::chrono::nanoseconds> last_updated{};
};

}  // namespace kyr::core::mesh
