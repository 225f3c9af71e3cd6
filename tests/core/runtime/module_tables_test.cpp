/*
 * Exercises two tables: metric series kept for each module, and health records kept under a
 * component name. The metric tests record samples and read them back through the series key, which
 * has the sorted labels written into it. The health test holds on to a record while the table
 * replaces and then removes it. Entries outlive the test that made them, so the expected values
 * depend on no other test using the same owner or name.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_metric_registry.hpp"

namespace kyr::core::runtime {
namespace {

// The tables are process-wide: every test uses owners and names of its own.
ModuleId owner(std::string name) { return ModuleId{std::move(name), "1.0.0", "0"}; }

// Builds n labels with distinct keys and the same value: labels(2) gives k0=v and k1=v.
std::vector<MetricLabel> labels(std::size_t n) {
  std::vector<MetricLabel> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("k" + std::to_string(i), "v");
  return out;
}

TEST(ModuleMetricRegistry, SeriesKeySortsLabelsStablyByKey) {
  struct Case {
    std::vector<MetricLabel> labels;
    std::string key;
  };
  // Without labels the key has no braces. In the last row B comes before a, as capitals sort first
  // by byte value, and the two a labels keep their given order, x then z, instead of being merged.
  const std::vector<Case> cases = {
      {{}, "requests"},
      {{{"method", "GET"}, {"code", "200"}}, "requests{code=200,method=GET}"},
      {{{"b", "2"}, {"a", "1"}}, "requests{a=1,b=2}"},
      {{{"a", "x"}, {"B", "y"}, {"a", "z"}}, "requests{B=y,a=x,a=z}"},
  };
  for (const auto& c : cases) EXPECT_EQ(metric_series_key("requests", c.labels), c.key);
}

TEST(ModuleMetricRegistry, LabelLimitIsTen) {
  const auto m = owner("metric-limit");
  EXPECT_TRUE(record_module_metric("ten", true, m, labels(10), 1.0).has_value());
  auto r = record_module_metric("eleven", true, m, labels(11), 1.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Too many labels: 11 (max 10)");
  // A refused sample must not leave an empty series behind.
  EXPECT_FALSE(module_metric(m, metric_series_key("eleven", labels(11))).has_value());
}

TEST(ModuleMetricRegistry, CounterAndGaugeTransitions) {
  const auto m = owner("metric-kinds");
  // The second argument picks the kind: false adds to a counter, true sets a gauge. A negative
  // sample is taken by a counter too, so 2.0 and -0.5 give 1.5.
  ASSERT_TRUE(record_module_metric("c", false, m, {}, 2.0));
  ASSERT_TRUE(record_module_metric("c", false, m, {}, -0.5));
  EXPECT_EQ(module_metric(m, "c")->value, 1.5);

  // A gauge sample on a counter turns it into a gauge holding the sample.
  ASSERT_TRUE(record_module_metric("c", true, m, {}, 7.0));
  auto e = module_metric(m, "c");
  EXPECT_EQ(e->kind, ModuleMetricKind::Gauge);
  EXPECT_EQ(e->value, 7.0);

  // A counter sample on a gauge resets it to a counter holding just that sample.
  ASSERT_TRUE(record_module_metric("c", false, m, {}, 3.0));
  e = module_metric(m, "c");
  EXPECT_EQ(e->kind, ModuleMetricKind::Counter);
  EXPECT_EQ(e->value, 3.0);
}

TEST(ModuleMetricRegistry, LabelOrderDoesNotSplitASeriesAndLaterDuplicatesWinInTheMap) {
  const auto m = owner("metric-labels");
  // Both label orders lead to the key r{a=1,b=2}, so the two samples add up to 2 in one series.
  ASSERT_TRUE(record_module_metric("r", false, m, std::vector<MetricLabel>{{"b", "2"}, {"a", "1"}}, 1));
  ASSERT_TRUE(record_module_metric("r", false, m, std::vector<MetricLabel>{{"a", "1"}, {"b", "2"}}, 1));
  EXPECT_EQ(module_metric(m, "r{a=1,b=2}")->value, 2.0);

  // The key text keeps both k labels, while the label map has room for one value per key and ends
  // with the later one, 2.
  ASSERT_TRUE(record_module_metric("d", true, m, std::vector<MetricLabel>{{"k", "1"}, {"k", "2"}}, 1));
  auto e = module_metric(m, "d{k=1,k=2}");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->labels.at("k"), "2");
}

TEST(ModuleMetricRegistry, ModulesKeepTheirOwnSeries) {
  const auto a = owner("metric-owner-a");
  const auto b = owner("metric-owner-b");
  ASSERT_TRUE(record_module_metric("requests", false, a, {}, 1));
  ASSERT_TRUE(record_module_metric("requests", false, b, {}, 5));
  // Turns only the second module's series into a gauge. The first uses the same series key and
  // must stay a counter at 1.
  ASSERT_TRUE(record_module_metric("requests", true, b, {}, 9));
  EXPECT_EQ(module_metric(a, "requests")->value, 1.0);
  EXPECT_EQ(module_metric(a, "requests")->owner, a);
  EXPECT_EQ(module_metric(a, "requests")->kind, ModuleMetricKind::Counter);
  EXPECT_EQ(module_metric(b, "requests")->value, 9.0);
}

TEST(ModuleMetricRegistry, ConcurrentCountersLoseNoSample) {
  const auto m = owner("metric-concurrent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(record_module_metric("hits", false, m, {}, 1));
    });
  }
  // All threads must end before the sum is read: 4 threads x 500 samples of 1 give 2000. Whole
  // numbers of this size are exact in a double, so comparing for equality works.
  for (auto& t : threads) t.join();
  EXPECT_EQ(module_metric(m, "hits")->value, 2000.0);
}

TEST(ModuleHealthTable, ReplaceKeepsReadersCopyAndRemoveIsIdempotent) {
  const std::string name = "wasm:health-replace@1.0.0/0";
  // The record says "ignored" as its component, but the name passed first wins, as the snapshot
  // below shows.
  record_module_health(name, {"ignored", owner("health-replace"), ModuleHealthState::Degraded, "slow", {}, {}});
  auto first = module_health(name);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->snapshot().component, name);

  // Replacing puts a new record into the table and leaves the one a reader already holds alone, so
  // first still reports Degraded with its reason.
  record_module_health(name, {name, owner("health-replace"), ModuleHealthState::Healthy, {}, {}, {}});
  EXPECT_EQ(first->snapshot().status, ModuleHealthState::Degraded);
  EXPECT_EQ(first->snapshot().reason, "slow");
  EXPECT_EQ(module_health(name)->snapshot().status, ModuleHealthState::Healthy);

  remove_module_health(name);
  EXPECT_FALSE(module_health(name));
  // Removing a name that is already gone does nothing, and the record held in first outlives both
  // removals.
  remove_module_health(name);
  EXPECT_EQ(first->snapshot().status, ModuleHealthState::Degraded);
}

}  // namespace
}  // namespace kyr::core::runtime
