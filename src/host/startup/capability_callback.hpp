#pragma once
// What the registry calls after it applied a change of a module's capabilities: one
// line of the capability audit log (target kyr::sys::capability).
#include "core/mesh/cluster/runtime_mesh.hpp"

namespace kyr::host {

[[nodiscard]] core::mesh::CapabilityEventCallback capability_change_callback();

}  // namespace kyr::host
