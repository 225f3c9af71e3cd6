/*
 * Renders registry errors as text by reading the payload that the error's kind calls for. The text
 * kinds go through an accessor that tolerates other payloads, while the two module kinds read
 * theirs directly and rely on the factories having paired kind and payload.
 */
#include "core/mesh/registry/mesh_registry_error.hpp"

#include <fmt/format.h>

namespace kyr::core::mesh::registry {

std::string module_id_debug_list(const std::vector<ModuleId>& ids) {
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) list += ", ";
    list += ids[i].debug_string();
  }
  list += "]";
  return list;
}

const std::string& MeshRegistryError::text() const {
  // Static, because the function returns a reference that must stay valid after the call.
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : empty;
}

std::string MeshRegistryError::to_string() const {
  switch (kind_) {
    case Kind::Storage:
      return fmt::format("Storage error: {}", text());
    case Kind::Consensus:
      return fmt::format("Consensus error: {}", text());
    case Kind::Network:
      return fmt::format("Network error: {}", text());
    case Kind::ModuleNotFound:
      return fmt::format("Module not found: {}", std::get<ModuleId>(payload_).to_string());
    case Kind::ModuleHasDependents:
      return fmt::format("Module has dependents: {}", module_id_debug_list(std::get<std::vector<ModuleId>>(payload_)));
    case Kind::DependencyNotSatisfied:
      return fmt::format("Dependency not satisfied: {}", text());
    case Kind::InvalidPlacementConstraint:
      return fmt::format("Invalid placement constraint: {}", text());
    case Kind::Configuration:
      return fmt::format("Configuration error: {}", text());
    case Kind::NotLeader:
      return "Not leader - operation must be performed on leader";
    case Kind::ForwardToLeader:
      return fmt::format("Forward to leader required: {}", text());
    case Kind::ElectionInProgress:
      return "Election in progress";
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here and yields an
  // empty string.
  return {};
}

}  // namespace kyr::core::mesh::registry
