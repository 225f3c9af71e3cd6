#pragma once
// The main() of a benchmark whose reporter prints ratios beside a peer once every
// benchmark has run: quiet logging, then the run, then the ratios.
#include <benchmark/benchmark.h>

#include "quiet_log.hpp"

namespace kyr::bench {

template <class Reporter>
int run_with_ratio_reporter(int argc, char** argv) {
  QuietLog quiet;
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kyr::bench
