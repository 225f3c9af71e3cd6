#pragma once
// The nesting limit for JSON values taken from manifests and module configuration.
#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/errors/core_error.hpp"

namespace kyr::core::validation {

inline constexpr std::size_t kMaxJsonDepth = 32;

// A scalar, [] and {} have depth 0; a non-empty array or object one more than its
// deepest member. The scan of a container stops at the first member that takes the
// depth past the limit, so the depth reported is the one found along that member.
// Fails with InputValidation("json", "nesting depth {} exceeds limit 32") after logging
// the warning "JSON depth exceeds limit". Does not recurse, so any depth is safe.
[[nodiscard]] Result<void> check_json_depth(const nlohmann::ordered_json& value);

}  // namespace kyr::core::validation
