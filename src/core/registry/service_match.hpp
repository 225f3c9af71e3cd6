#pragma once
// The wildcard rule for service names, shared by provider lookup, capability checks
// and version selection.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core::registry {

// Whether `pattern` admits `name`:
//   "*"          every name;
//   "*.*"        every name containing a dot;
//   "prefix*"    every name starting with the prefix;
//   otherwise    only the name equal to it (the empty pattern admits only "").
[[nodiscard]] constexpr bool pattern_admits(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (pattern == "*.*") return name.find('.') != std::string_view::npos;
  if (!pattern.empty() && pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

// Two-sided: a provided entry and a wanted name match when either admits the other,
// so the query kv.* finds a provider of kv.get and the query kv.get a provider of kv.*.
[[nodiscard]] constexpr bool service_matches(std::string_view provided, std::string_view wanted) {
  return pattern_admits(wanted, provided) || pattern_admits(provided, wanted);
}

// Whether any entry a module provides matches `wanted`.
[[nodiscard]] inline bool provides_match(const std::vector<std::string>& provided, std::string_view wanted) {
  return std::ranges::any_of(provided, [&](const std::string& entry) { return service_matches(entry, wanted); });
}

}  // namespace kyr::core::registry
