#include "host/deploy/placement_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/formats/debug_format.hpp"

namespace kyr::host {

namespace {

constexpr std::uint8_t kActiveState = 3;

bool node_matches_label(const core::mesh::ClusterNodeRecord& node, const std::string& entry) {
  const auto eq = entry.find('=');
  if (eq == std::string::npos) return node.labels.contains(entry);
  const auto it = node.labels.find(entry.substr(0, eq));
  return it != node.labels.end() && it->second == std::string_view(entry).substr(eq + 1);
}

}  // namespace

std::string placement_constraint_debug(const core::PlacementConstraint& constraint) {
  using C = core::PlacementConstraint;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, C::MinMemory>) return fmt::format("MinMemory({})", v.value);
        else if constexpr (std::is_same_v<T, C::MinCPU>) return fmt::format("MinCPU({})", v.value);
        else if constexpr (std::is_same_v<T, C::MaxLatency>) return "MaxLatency(..)";
        else if constexpr (std::is_same_v<T, C::NodeLabels>) return fmt::format("NodeLabels({})", core::debug_list(v.value));
        else if constexpr (std::is_same_v<T, C::AntiAffinity>) return "AntiAffinity(..)";
        else return fmt::format("PreferredNodes({})", core::debug_list(v.value));
      },
      constraint.value);
}

core::Result<void> validate_placement_constraints(std::span<const core::PlacementConstraint> constraints,
                                                  std::span<const core::mesh::ClusterNodeRecord> nodes) {
  if (constraints.empty()) return {};
  std::vector<const core::mesh::ClusterNodeRecord*> active;
  for (const auto& node : nodes) {
    if (node.state == kActiveState) active.push_back(&node);
  }
  if (active.empty()) return core::fail(core::CoreError::invalid_placement("No active nodes available in cluster"));
  for (const auto& constraint : constraints) {
    bool satisfied = true;
    if (const auto* labels = std::get_if<core::PlacementConstraint::NodeLabels>(&constraint.value)) {
      satisfied = labels->value.empty() || std::ranges::any_of(active, [&](const auto* node) {
                    return std::ranges::all_of(labels->value,
                                               [&](const std::string& entry) { return node_matches_label(*node, entry); });
                  });
    } else if (const auto* preferred = std::get_if<core::PlacementConstraint::PreferredNodes>(&constraint.value)) {
      satisfied = std::ranges::any_of(active, [&](const auto* node) {
        return std::ranges::find(preferred->value, node->node_id) != preferred->value.end();
      });
    }
    if (!satisfied) {
      return core::fail(core::CoreError::invalid_placement(
          fmt::format("No active nodes satisfy constraint: {}", placement_constraint_debug(constraint))));
    }
  }
  return {};
}

}  // namespace kyr::host
