#include "core/mesh/cluster/node_id.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kyr::core::mesh {

MeshResult<void> check_node_id(std::string_view node_id) {
  if (is_node_id(node_id)) return {};
  return std::unexpected(MeshError::configuration(
      fmt::format("Node ID '{}' is not a DNS label (1-63 lower-case letters, digits and hyphens)", node_id)));
}

MeshResult<std::uint64_t> admit_raft_id(std::string_view node_id, std::uint64_t id, const std::string* holder) {
  if (auto checked = check_node_id(node_id); !checked) return std::unexpected(checked.error());
  if (id == 0) return std::unexpected(MeshError::configuration(fmt::format("Node ID '{}' has the Raft id 0", node_id)));
  if (holder != nullptr && *holder != node_id) {
    return std::unexpected(
        MeshError::configuration(fmt::format("Node ID '{}' has the Raft id {} of node {}", node_id, id, *holder)));
  }
  return id;
}

}  // namespace kyr::core::mesh
