#include "core/mesh/cluster/node_id.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kyr::core::mesh {

bool is_node_id(std::string_view node_id) {
  if (node_id.empty() || node_id.size() > kMaxNodeIdBytes) return false;
  if (node_id.front() == '-' || node_id.back() == '-') return false;
  return std::ranges::all_of(node_id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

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
