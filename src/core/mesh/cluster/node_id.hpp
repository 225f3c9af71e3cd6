#pragma once
// What a node id may be (node_label.hpp), and the Raft id a node may take.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/transport/node_label.hpp"

namespace kyr::core::mesh {

// Configuration "Node ID '{}' is not a DNS label (1-63 lower-case letters, digits and
// hyphens)".
[[nodiscard]] MeshResult<void> check_node_id(std::string_view node_id);

// Whether `node_id` may take `raft_id` (its raft_node_id_of) when `holder` is the node
// id that `node_id_map` already gives that Raft id (null when none). Refused when the id
// is no node id, when the Raft id is 0 (no server in the engine), or when another node
// holds it.
[[nodiscard]] MeshResult<std::uint64_t> admit_raft_id(std::string_view node_id, std::uint64_t raft_id,
                                                      const std::string* holder);

// The Raft id of `node_id`, checked as above against a map of Raft id to node id
// (`node_id_map`).
template <class NodeIdMap>
MeshResult<std::uint64_t> admit_node_id(std::string_view node_id, const NodeIdMap& node_id_map) {
  const std::uint64_t raft_id = raft_node_id_of(node_id);
  const auto found = node_id_map.find(raft_id);
  return admit_raft_id(node_id, raft_id, found == node_id_map.end() ? nullptr : &found->second);
}

}  // namespace kyr::core::mesh
