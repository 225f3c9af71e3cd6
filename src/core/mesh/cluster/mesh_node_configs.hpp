#pragma once
// One MeshNodeConfig per node of this process, derived from the host's MeshConfig.
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/mesh/cluster/mesh_config.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/node_tls.hpp"

namespace kyr::core::mesh {

// Election timeout and heartbeat of every node of a cluster with `voters` Raft voters.
struct NodeTiming {
  std::uint64_t election_timeout_ms = 0;
  std::uint64_t heartbeat_interval_ms = 0;
  bool operator==(const NodeTiming&) const = default;
};
// Adaptive: the bases times min(1 + log2(voters) * scale, max factor), a single voter
// unscaled. Fixed: the configured values.
[[nodiscard]] NodeTiming node_timing(const MeshConfig& config, std::uint64_t voters);

// The configurations of nodes 0..cluster_size-1, in order. Node i listens on
// bind_host:base_port+i; the first control_plane_count nodes are voters, the rest
// workers. Only paths are computed: nothing is created. Configuration failures:
// "Control-plane count {} does not fit a cluster of {} nodes", "Valid socket address: {}",
// and those of derive_node_tls.
[[nodiscard]] MeshResult<std::vector<MeshNodeConfig>> derive_node_configs(const MeshConfig& config);

// As above, with the stamp of non-persistent node directories given (nanoseconds since
// the epoch) and the temporary directory.
[[nodiscard]] MeshResult<std::vector<MeshNodeConfig>> derive_node_configs(const MeshConfig& config,
                                                                          std::uint64_t stamp,
                                                                          const std::filesystem::path& temp_dir);

// The same without the TLS material (no PEM texts, no certificate made), and its failures
// but those of derive_node_tls: the layout is known at once, the material can be made
// apart and given with give_node_tls.
[[nodiscard]] MeshResult<std::vector<MeshNodeConfig>> derive_node_layout(const MeshConfig& config);
[[nodiscard]] MeshResult<std::vector<MeshNodeConfig>> derive_node_layout(const MeshConfig& config,
                                                                         std::uint64_t stamp,
                                                                         const std::filesystem::path& temp_dir);

// Gives node i the PEM texts of entry i of derive_node_tls (both in derive_node_ids' order).
void give_node_tls(std::vector<MeshNodeConfig>& nodes, std::vector<NodeTlsMaterial> tls);

}  // namespace kyr::core::mesh
