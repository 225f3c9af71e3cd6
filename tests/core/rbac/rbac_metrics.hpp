#pragma once
// Reading the RBAC metrics back from the process-wide exposition.
#include <optional>
#include <string>
#include <string_view>

#include "core/metrics/registry.hpp"

namespace kyr::test {

// The value of the sample line that starts with `series` (a name, or a name with its
// label set as exported), or none when the exposition has no such line.
inline std::optional<double> exported_metric(std::string_view series) {
  const std::string text = core::metrics::default_registry().encode();
  const std::string needle = "\n" + std::string(series) + " ";
  const auto at = ("\n" + text).find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + needle.size() - 1;
  return std::stod(text.substr(begin, text.find('\n', begin) - begin));
}

}  // namespace kyr::test
