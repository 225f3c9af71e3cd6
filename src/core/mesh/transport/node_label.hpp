#pragma once
// What a node id may be as a name: one DNS label (the first label of the name its
// certificate carries), 1 to 63 lower-case ASCII letters, digits and hyphens, neither
// first nor last a hyphen. Lower case only, as certificate names compare without case.
#include <cstddef>
#include <string_view>

namespace kyr::core::mesh {

inline constexpr std::size_t kMaxNodeIdBytes = 63;

[[nodiscard]] bool is_node_id(std::string_view node_id);

}  // namespace kyr::core::mesh
