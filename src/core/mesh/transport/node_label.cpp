/*
 * Tests a node id by its length, then its ends, then each character, stopping at the first
 * failure.
 */
#include "core/mesh/transport/node_label.hpp"

#include <algorithm>

namespace kyr::core::mesh {

bool is_node_id(std::string_view node_id) {
  // Empty input must leave here, since front() and back() below are undefined on an empty view.
  if (node_id.empty() || node_id.size() > kMaxNodeIdBytes) return false;
  if (node_id.front() == '-' || node_id.back() == '-') return false;
  return std::ranges::all_of(node_id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace kyr::core::mesh
