// The exposition checked by the reference parser and linter, `promtool check metrics`.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/metrics/registry.hpp"
#include "support/promtool.hpp"

namespace kyr::core::metrics {
namespace {

class PromtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::promtool_installed()) GTEST_SKIP() << test::kPromtool << " is not installed (Debian package prometheus)";
  }

  static test::PromtoolResult check(const std::string& exposition) {
    return test::promtool_check_metrics(exposition);
  }
};

TEST_F(PromtoolTest, AcceptsOurExposition) {
  Registry registry;
  auto requests =
      CounterFamily::create("kyr_rbac_permission_checks_total",
                            "Total RBAC permission checks by role, operation, and result", {"role", "operation", "result"})
          .value();
  auto trust = Gauge::create("kyr_rbac_trust_store_size", "Number of operators in trust store").value();
  auto odd = GaugeFamily::create("kyr_odd_values", "Values with \\ and\nnew line in the help", {"text"}).value();
  auto duration = HistogramFamily::create("bundle_fetch_duration_seconds",
                                          "Duration of bundle fetch operations in seconds", {"result", "peer_id"},
                                          {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10})
                      .value();
  auto plain = Histogram::create("kyr_plain_seconds", "Default buckets").value();
  auto fractional = Counter::create("kyr_bytes_total", "Bytes").value();
  for (const auto& family : {requests.family(), trust.family(), odd.family(), duration.family(), plain.family(),
                             fractional.family()}) {
    ASSERT_TRUE(registry.register_family(family).has_value());
  }
  requests.with_labels({"Admin", "trustAdd", "denied"}).inc();
  requests.with_labels({"Viewer", "listModules", "allowed"}).inc_by(3);
  trust.set(3);
  odd.with_labels({"quote \" backslash \\ newline \n end"}).set(std::numeric_limits<double>::infinity());
  odd.with_labels({"nan"}).set(std::numeric_limits<double>::quiet_NaN());
  odd.with_labels({"tiny"}).set(1e-9);
  odd.with_labels({"huge"}).set(-1e300);
  odd.with_labels({"unicode ✓"}).set(-0.5);
  duration.with_labels({"success", "node-1"}).observe(0.02);
  duration.with_labels({"error", "node-1"}).observe(12);
  plain.observe(0.3);
  fractional.inc_by(0.1);

  const auto exposition = registry.encode();
  const auto result = check(exposition);
  EXPECT_EQ(result.status, 0) << result.output << "\n--- exposition ---\n" << exposition;
}

// Guards the check itself: promtool must fail on what a broken encoder would write.
TEST_F(PromtoolTest, RejectsABrokenExposition) {
  const auto result = check("# TYPE x_total counter\nx_total{v=\"raw\nnewline\"} 1\n");
  EXPECT_NE(result.status, 0) << result.output;
}

}  // namespace
}  // namespace kyr::core::metrics
