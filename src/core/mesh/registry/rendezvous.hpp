#pragma once
// Rendezvous (highest random weight) placement: every node computes the same choice
// of nodes for a module from the same inputs, so the function must be deterministic
// to the bit.
#include <cstdint>
#include <string>
#include <vector>

#include "core/types/module_id.hpp"

namespace kyr::core::mesh::registry {

// The score of one candidate: the first 8 bytes, big-endian, of the BLAKE3 digest of
// "name@version/instance:node".
[[nodiscard]] std::uint64_t rendezvous_score(const ModuleId& module, const std::string& node);

// The first min(k, candidates) candidates by descending score; equal scores keep
// their input order. Duplicates are not removed (callers that must not place twice on
// one node pass distinct candidates). Pure; never fails.
[[nodiscard]] std::vector<std::string> rendezvous_select_nodes(const ModuleId& module, std::uint32_t k,
                                                               const std::vector<std::string>& candidates);

}  // namespace kyr::core::mesh::registry
