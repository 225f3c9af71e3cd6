#pragma once
// The registry factory a control-plane mesh node is created with: its view over the
// node's state machine, writes submitted through the node's engine (forwarded to the
// leader over the transport), and the leader's side of those forwards.
#include "core/mesh/cluster/mesh_node.hpp"

namespace kyr::core::registry {

[[nodiscard]] mesh::MeshRegistryFactory distributed_registry_factory();

}  // namespace kyr::core::registry
