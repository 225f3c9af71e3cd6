#pragma once
// Helpers of the manifest and deployment rows (the operations are SqliteStorage's).
#include <string>

#include "core/common/result.hpp"
#include "core/mesh/storage/mesh_records.hpp"

namespace kyr::core::mesh {

// The record as stored in `deployment_json`: one compact object, times in RFC 3339
// with "Z". Fails only on text that is no UTF-8.
ResultOf<std::string, std::string> deployment_record_json(const DeploymentRecord& record);

}  // namespace kyr::core::mesh
