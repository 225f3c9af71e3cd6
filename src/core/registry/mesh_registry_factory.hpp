#pragma once
// The registry factory a mesh node is created with. A control-plane node gets its view
// over the node's state machine, writes submitted through the node's engine (forwarded
// to the leader over the transport), the leader's side of those forwards, and the
// answers to its workers' lookups and writes. A worker gets a registry client that
// asks the control-plane peers over the transport.
#include "core/mesh/cluster/mesh_node.hpp"

namespace kyr::core::registry {

[[nodiscard]] mesh::MeshRegistryFactory distributed_registry_factory();

}  // namespace kyr::core::registry
