#pragma once
// The changes operators make to a node's labels, with the guard that keeps them off the
// labels the host sets itself. The caller holds the label map's lock.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/mesh/cluster/mesh_error.hpp"

namespace kyr::core::mesh {

// Keys under this prefix belong to the labels the host sets itself (its platform label
// among them); operators can neither set nor remove them, and they are never stored in
// the labels file.
inline constexpr std::string_view kReservedLabelPrefix = "kyr.io/";

// At least as long as the prefix and starting with it; the prefix without its slash is
// an ordinary key.
[[nodiscard]] bool is_reserved_label(std::string_view key);

// Lays `update` over `labels`. A reserved key in `update` changes nothing and fails with
// Configuration "Cannot set reserved label '{}': labels with prefix '{}' are managed by
// the system".
MeshResult<void> merge_node_labels(std::map<std::string, std::string>& labels, const std::map<std::string, std::string>& update);

// Removes each of `keys` (absent ones are skipped). A reserved key changes nothing and
// fails with Configuration "Cannot remove reserved label '{}': ...".
MeshResult<void> remove_node_labels(std::map<std::string, std::string>& labels, const std::vector<std::string>& keys);

}  // namespace kyr::core::mesh
