#pragma once
// The distributed registry's topic rule for event subscriptions. Coarser than the
// event bus's matcher and unlike the in-memory registry's `subscription_matches`:
// a pattern ending in "*" is a prefix (every trailing "*" dropped; nothing left
// admits every topic); any other pattern admits only the same text. A "*" elsewhere
// is an ordinary character.
#include <string_view>

namespace kyr::core::mesh::registry {

[[nodiscard]] constexpr bool subscription_pattern_admits(std::string_view pattern, std::string_view topic) {
  if (!pattern.ends_with('*')) return pattern == topic;
  const auto last = pattern.find_last_not_of('*');
  const std::string_view prefix = last == std::string_view::npos ? std::string_view{} : pattern.substr(0, last + 1);
  return topic.starts_with(prefix);
}

}  // namespace kyr::core::mesh::registry
