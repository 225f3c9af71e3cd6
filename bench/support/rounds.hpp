#pragma once
// Benchmarks that alternate ours and a peer over KYR_BENCH_ROUNDS rounds (3 by default)
// report medians over the rounds, and each figure once more as a line for scripts:
//   ROW <path> <metric> ours=<x> peer=<y> ratio=<r>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kyr::bench {

inline int rounds() {
  const char* text = std::getenv("KYR_BENCH_ROUNDS");
  return std::clamp(text != nullptr ? std::atoi(text) : 3, 1, 50);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline void row(const std::string& path, const std::string& metric, double ours, double peer) {
  std::printf("ROW %s %s ours=%.3f peer=%.3f ratio=%.4f\n", path.c_str(), metric.c_str(), ours, peer,
              peer > 0 ? ours / peer : 0.0);
}

}  // namespace kyr::bench
