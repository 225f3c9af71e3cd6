#include "core/mesh/cluster/node_labels.hpp"

#include <fmt/format.h>

namespace kyr::core::mesh {

bool is_reserved_label(std::string_view key) { return key.starts_with(kReservedLabelPrefix); }

MeshResult<void> merge_node_labels(std::map<std::string, std::string>& labels, const std::map<std::string, std::string>& update) {
  for (const auto& [key, value] : update) {
    if (is_reserved_label(key)) {
      return std::unexpected(MeshError::configuration(fmt::format(
          "Cannot set reserved label '{}': labels with prefix '{}' are managed by the system", key, kReservedLabelPrefix)));
    }
  }
  for (const auto& [key, value] : update) labels.insert_or_assign(key, value);
  return {};
}

MeshResult<void> remove_node_labels(std::map<std::string, std::string>& labels, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (is_reserved_label(key)) {
      return std::unexpected(MeshError::configuration(
          fmt::format("Cannot remove reserved label '{}': labels with prefix '{}' are managed by the system", key,
                      kReservedLabelPrefix)));
    }
  }
  for (const auto& key : keys) labels.erase(key);
  return {};
}

}  // namespace kyr::core::mesh
