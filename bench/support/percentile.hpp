#pragma once
// Percentiles of latency samples in nanoseconds, as microseconds (nearest rank).
#include <algorithm>
#include <cstdint>
#include <vector>

namespace kyr::bench {

inline double percentile_us(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p / 100.0 + 0.5);
  return static_cast<double>(v[index]) / 1000.0;
}

}  // namespace kyr::bench
