#pragma once
// Whether a module's placement constraints can be met by the nodes a caller knows of.
// Only node labels and preferred nodes are tested here; the other kinds always pass.
#include <span>

#include "core/errors/core_error.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/types/placement_constraint.hpp"

namespace kyr::host {

// InvalidPlacement "No active nodes available in cluster" when there is a constraint
// and no node in state 3; "No active nodes satisfy constraint: {debug form}" for the
// first constraint no active node meets. Pure.
[[nodiscard]] core::Result<void> validate_placement_constraints(std::span<const core::PlacementConstraint> constraints,
                                                                std::span<const core::mesh::ClusterNodeRecord> nodes);

// NodeLabels(["a", "b=c"]), PreferredNodes([]), MinMemory(5), ...
[[nodiscard]] std::string placement_constraint_debug(const core::PlacementConstraint& constraint);

}  // namespace kyr::host
