#include "cli/did_you_mean.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "host/text.hpp"

namespace kyr::cli {

namespace {

// Longer words are no typing slip of any command word, and the distance is quadratic.
constexpr std::size_t kLongestTyped = 64;
constexpr std::size_t kMaxDistance = 2;

}  // namespace

std::optional<std::string> nearest_word(std::string_view typed, std::span<const std::string> known) {
  if (typed.empty() || typed.size() > kLongestTyped) return std::nullopt;
  std::vector<std::string> best;
  std::size_t best_distance = kMaxDistance + 1;
  for (const auto& word : known) {
    if (word == typed) return std::nullopt;
    const std::size_t d = host::edit_distance(typed, word);
    // "ab" is two edits from any two-letter word: such a guess would be noise.
    if (d >= typed.size()) continue;
    if (d < best_distance) {
      best_distance = d;
      best.clear();
    }
    if (d == best_distance) best.push_back(word);
  }
  if (best.empty()) {
    for (const auto& word : known) {
      if (word.starts_with(typed)) best.push_back(word);
    }
    if (best.size() != 1) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < best.size(); ++i) {
    out += fmt::format("{}'{}'", i == 0 ? "" : (i + 1 == best.size() ? " or " : ", "), best[i]);
  }
  return out;
}

std::string did_you_mean(std::string_view typed, std::span<const std::string> known) {
  const auto near = nearest_word(typed, known);
  return near ? fmt::format("; did you mean {}?", *near) : std::string();
}

}  // namespace kyr::cli
