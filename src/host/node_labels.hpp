#pragma once
// Node labels: text keys and values that placement matches against, and the data
// directory's file through which operators' labels outlive a restart.
#include <filesystem>
#include <map>
#include <string>

#include "core/common/result.hpp"
#include "core/mesh/cluster/node_labels.hpp"

namespace kyr::host {

// Keys under this prefix belong to the labels the host sets itself (its platform label
// among them); operators cannot set them.
using core::mesh::kReservedLabelPrefix;

// Writes the labels outside the reserved prefix to data_dir/node_labels.json (a JSON
// object, two-space indentation) through node_labels.json.tmp. Errors: "Failed to
// write {}: {}" (the temporary file), "Failed to rename to {}: {}" (the final name).
// Not safe against a concurrent save to the same directory: callers take turns.
core::ResultOf<void, std::string> save_node_labels(const std::filesystem::path& data_dir,
                                                   const std::map<std::string, std::string>& labels);

}  // namespace kyr::host
