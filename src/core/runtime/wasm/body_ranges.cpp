#include "core/runtime/wasm/body_ranges.hpp"

#include <algorithm>

#include "core/common/cpus.hpp"

namespace kyr::core::runtime::wasm {

namespace {

constexpr std::size_t kBytesPerRange = 256 * 1024;
constexpr std::size_t kMostRanges = 8;

}  // namespace

std::vector<std::size_t> body_ranges(std::span<const std::span<const std::uint8_t>> bodies) {
  std::size_t total = 0;
  for (const auto& b : bodies) total += b.size();
  const std::size_t wanted = std::min({total / kBytesPerRange, usable_cpus(), kMostRanges});
  std::vector<std::size_t> bounds{0};
  std::size_t seen = 0;
  for (std::size_t i = 0; i < bodies.size() && bounds.size() < wanted; ++i) {
    seen += bodies[i].size();
    // Range k ends where k/wanted of the bytes have been seen.
    if (seen * wanted >= total * bounds.size()) bounds.push_back(i + 1);
  }
  if (bounds.size() == 1 || bounds.back() != bodies.size()) bounds.push_back(bodies.size());
  return bounds;
}

}  // namespace kyr::core::runtime::wasm
