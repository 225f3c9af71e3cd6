#include "core/mesh/registry/rendezvous.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/security/blake3.hpp"

namespace kyr::core::mesh::registry {

std::uint64_t rendezvous_score(const ModuleId& module, const std::string& node) {
  const std::string key = fmt::format("{}@{}/{}:{}", module.name, module.version, module.instance, node);
  const auto digest = security::blake3(std::string_view(key));
  std::uint64_t score = 0;
  for (std::size_t i = 0; i < 8; ++i) score = (score << 8) | digest[i];
  return score;
}

std::vector<std::string> rendezvous_select_nodes(const ModuleId& module, std::uint32_t k,
                                                 const std::vector<std::string>& candidates) {
  if (k == 0 || candidates.empty()) return {};
  // One digest per candidate, not one per comparison.
  std::vector<std::pair<std::uint64_t, const std::string*>> scored;
  scored.reserve(candidates.size());
  for (const auto& c : candidates) scored.emplace_back(rendezvous_score(module, c), &c);
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::size_t m = std::min<std::size_t>(k, scored.size());
  std::vector<std::string> out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) out.push_back(*scored[i].second);
  return out;
}

}  // namespace kyr::core::mesh::registry
