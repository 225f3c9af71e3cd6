#pragma once
// The known word a mistyped one was most likely meant to be, for usage errors.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kyr::cli {

// The known words nearest `typed`, quoted ("'x'", "'x' or 'y'"): those at the least edit
// distance when it is at most two (and shorter than `typed`), else the one word `typed`
// starts, when only one does. None when nothing is that near or `typed` is known.
[[nodiscard]] std::optional<std::string> nearest_word(std::string_view typed, std::span<const std::string> known);

// "; did you mean 'x'?" (or "'x' or 'y'") for a usage error, empty when nothing is near.
[[nodiscard]] std::string did_you_mean(std::string_view typed, std::span<const std::string> known);

}  // namespace kyr::cli
