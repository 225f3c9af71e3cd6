#pragma once
// The consensus engine's C header, which declares no C linkage of its own.
extern "C" {
#include <raft.h>
}

namespace kyr::core::mesh {
// The request structs share their names with the engine's functions.
using RaftApplyRequest = struct ::raft_apply;
using RaftChangeRequest = struct ::raft_change;
}  // namespace kyr::core::mesh
