#include "core/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/log/log_capture.hpp"
#include "core/metrics/register.hpp"
#include "core/metrics/text_format.hpp"

namespace kyr::core::metrics {
namespace {

TEST(MetricsExpositionTest, TextOfEveryKind) {
  Registry registry;
  auto requests = CounterFamily::create("bundle_fetch_requests_total", "Total number of bundle fetch requests",
                                        {"result", "peer_id"})
                      .value();
  auto active = Gauge::create("bundle_active_fetches", "Number of currently active bundle fetch operations").value();
  auto duration = HistogramFamily::create("bundle_fetch_duration_seconds", "Duration in seconds", {"result"},
                                          {0.1, 1, 5})
                      .value();
  auto unused = CounterFamily::create("kyr_unused_total", "Never touched", {"x"}).value();
  ASSERT_TRUE(registry.register_metric(requests).has_value());
  ASSERT_TRUE(registry.register_metric(active).has_value());
  ASSERT_TRUE(registry.register_metric(duration).has_value());
  ASSERT_TRUE(registry.register_metric(unused).has_value());

  requests.with_labels({"success", "node-2"}).inc();
  requests.with_labels({"not_found", "node-1"}).inc_by(2);
  requests.with_labels({"success", "node-1"}).inc_by(1.0);
  active.inc();
  active.inc();
  active.dec();
  auto ok = duration.with_labels({"success"});
  ok.observe(0.05);
  ok.observe(1);
  ok.observe(2.5);
  ok.observe(30);

  EXPECT_EQ(registry.encode(),
            "# HELP bundle_active_fetches Number of currently active bundle fetch operations\n"
            "# TYPE bundle_active_fetches gauge\n"
            "bundle_active_fetches 1\n"
            "# HELP bundle_fetch_duration_seconds Duration in seconds\n"
            "# TYPE bundle_fetch_duration_seconds histogram\n"
            "bundle_fetch_duration_seconds_bucket{result=\"success\",le=\"0.1\"} 1\n"
            "bundle_fetch_duration_seconds_bucket{result=\"success\",le=\"1\"} 2\n"
            "bundle_fetch_duration_seconds_bucket{result=\"success\",le=\"5\"} 3\n"
            "bundle_fetch_duration_seconds_bucket{result=\"success\",le=\"+Inf\"} 4\n"
            "bundle_fetch_duration_seconds_sum{result=\"success\"} 33.55\n"
            "bundle_fetch_duration_seconds_count{result=\"success\"} 4\n"
            "# HELP bundle_fetch_requests_total Total number of bundle fetch requests\n"
            "# TYPE bundle_fetch_requests_total counter\n"
            "bundle_fetch_requests_total{result=\"not_found\",peer_id=\"node-1\"} 2\n"
            "bundle_fetch_requests_total{result=\"success\",peer_id=\"node-1\"} 1\n"
            "bundle_fetch_requests_total{result=\"success\",peer_id=\"node-2\"} 1\n");
}

TEST(MetricsExpositionTest, EscapesHelpAndLabelValues) {
  Registry registry;
  auto family = GaugeFamily::create("kyr_escape_test", "Help with \\ backslash\nand \"quotes\"", {"v"}).value();
  ASSERT_TRUE(registry.register_metric(family).has_value());
  family.with_labels({"back\\slash \"quoted\"\nnew line"}).set(1);
  EXPECT_EQ(registry.encode(),
            "# HELP kyr_escape_test Help with \\\\ backslash\\nand \"quotes\"\n"
            "# TYPE kyr_escape_test gauge\n"
            "kyr_escape_test{v=\"back\\\\slash \\\"quoted\\\"\\nnew line\"} 1\n");
}

struct FloatCase {
  double value;
  const char* text;
};

TEST(MetricsExpositionTest, FloatsInTheirShortestForm) {
  const FloatCase cases[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.0, "123456789"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    text::append_value(out, c.value);
    EXPECT_EQ(out, c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

TEST(MetricsRegistrationTest, SecondRegistrationLogsAndDetaches) {
  Registry registry;
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());

  auto first = register_counter(registry, "kyr_things_total", "Things");
  auto second = register_counter(registry, "kyr_things_total", "Things again");
  first.inc();
  second.inc_by(5);  // detached: counts, but is not exported

  EXPECT_EQ(second.value(), 5);
  EXPECT_NE(registry.encode().find("kyr_things_total 1\n"), std::string::npos) << registry.encode();
  EXPECT_EQ(registry.encode().find("Things again"), std::string::npos);

  const auto warning = capture.sink().find("Failed to register kyr_things_total metric");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, log::Level::Warn);
  ASSERT_NE(warning->field("error"), nullptr);
  EXPECT_EQ(warning->field("error")->text(), "Metric kyr_things_total is already registered");
  EXPECT_EQ(capture.sink().events().size(), 1U);
}

TEST(MetricsRegistrationTest, InvalidMetricIsLoggedAndStillUsable) {
  Registry registry;
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  auto family = register_histogram_family(registry, "kyr_latency", "Latency", {"le"});
  family.with_labels({"x"}).observe(1);
  EXPECT_EQ(family.with_labels({"x"}).snapshot().count, 1U);
  EXPECT_FALSE(registry.contains("kyr_latency"));
  const auto warning = capture.sink().find("Failed to register kyr_latency metric");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->field("error")->text(), "Invalid label name 'le' for metric kyr_latency");
}

TEST(MetricsRegistrationTest, NamesWhoseSampleLinesWouldCollideAreRefused) {
  struct Case {
    const char* first_kind;
    const char* first;
    const char* second_kind;
    const char* second;
    const char* error;
  };
  const Case cases[] = {
      {"counter", "x_total", "gauge", "x_total", "Metric x_total is already registered"},
      {"histogram", "x", "counter", "x", "Metric x is already registered"},
      {"histogram", "x", "gauge", "x_sum", "Metric x_sum collides with registered metric x"},
      {"gauge", "x_count", "histogram", "x", "Metric x collides with registered metric x_count"},
      {"histogram", "x", "histogram", "x_bucket", "Metric x_bucket collides with registered metric x"},
  };
  const auto make = [](const char* kind, const char* name) -> std::shared_ptr<detail::FamilyCore> {
    if (std::string_view(kind) == "counter") return Counter::create(name, "h")->family();
    if (std::string_view(kind) == "gauge") return Gauge::create(name, "h")->family();
    return Histogram::create(name, "h")->family();
  };
  for (const auto& c : cases) {
    Registry registry;
    ASSERT_TRUE(registry.register_family(make(c.first_kind, c.first)).has_value());
    auto again = registry.register_family(make(c.second_kind, c.second));
    ASSERT_FALSE(again.has_value()) << c.second;
    EXPECT_EQ(again.error().kind(), MetricsError::Kind::AlreadyRegistered);
    EXPECT_EQ(again.error().to_string(), c.error);
  }
}

TEST(MetricsRegistrationTest, BuildChecksNamesLabelsAndBuckets) {
  struct Case {
    ResultOf<void, MetricsError> result;
    MetricsError::Kind kind;
  };
  const auto strip = [](auto r) -> ResultOf<void, MetricsError> {
    if (r) return {};
    return fail(r.error());
  };
  const Case cases[] = {
      {strip(Counter::create("", "h")), MetricsError::Kind::InvalidName},
      {strip(Counter::create("9lives", "h")), MetricsError::Kind::InvalidName},
      {strip(Gauge::create("has-dash", "h")), MetricsError::Kind::InvalidName},
      {strip(CounterFamily::create("ok_total", "h", {"bad-label"})), MetricsError::Kind::InvalidLabelName},
      {strip(CounterFamily::create("ok_total", "h", {"__reserved"})), MetricsError::Kind::InvalidLabelName},
      {strip(GaugeFamily::create("ok", "h", {"a", "b", "a"})), MetricsError::Kind::DuplicateLabelName},
      {strip(Histogram::create("ok", "h", {1, 1})), MetricsError::Kind::InvalidBuckets},
      {strip(Histogram::create("ok", "h", {2, 1})), MetricsError::Kind::InvalidBuckets},
      {strip(Histogram::create("ok", "h", {std::nan("")})), MetricsError::Kind::InvalidBuckets},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.result.error().to_string();
  }
  EXPECT_TRUE(Gauge::create("ns:sub_metric", "colons are allowed").has_value());
  // A trailing +Inf bound is the implicit one.
  EXPECT_EQ(Histogram::create("ok", "h", {1, std::numeric_limits<double>::infinity()})->snapshot().bounds,
            std::vector<double>{1});
}

TEST(MetricsFamilyTest, WrongNumberOfLabelValuesIsNeverExported) {
  Registry registry;
  auto family = CounterFamily::create("kyr_checks_total", "Checks", {"role", "result"}).value();
  ASSERT_TRUE(registry.register_metric(family).has_value());
  family.with_labels({"Admin"}).inc();
  family.with_labels({"Admin", "allowed", "extra"}).inc();
  EXPECT_EQ(registry.encode(), "");
  family.with_labels({"Admin", "allowed"}).inc();
  EXPECT_EQ(registry.encode(),
            "# HELP kyr_checks_total Checks\n# TYPE kyr_checks_total counter\n"
            "kyr_checks_total{role=\"Admin\",result=\"allowed\"} 1\n");
}

TEST(MetricsFamilyTest, SameLabelValuesReachTheSameSeries) {
  auto family = GaugeFamily::create("kyr_sizes", "Sizes", {"node_id"}).value();
  family.with_labels({"node-1"}).set(3);
  const std::string_view values[] = {"node-1"};
  EXPECT_EQ(family.with_labels(values).value(), 3);
  EXPECT_EQ(family.with_labels({"node-2"}).value(), 0);
  family.with_labels({"node-1"}).set(0);
  EXPECT_EQ(family.with_labels({"node-1"}).value(), 0);
}

TEST(MetricsCounterTest, WholeAndFractionalAmounts) {
  auto c = Counter::create("kyr_amount_total", "Amount").value();
  c.inc();
  c.inc_by(2);
  c.inc_by(0.25);
  c.inc_by(-5);
  c.inc_by(-1.0);
  c.inc_by(std::nan(""));
  EXPECT_DOUBLE_EQ(c.value(), 3.25);
  Registry registry;
  ASSERT_TRUE(registry.register_metric(c).has_value());
  EXPECT_NE(registry.encode().find("kyr_amount_total 3.25\n"), std::string::npos);

  // Large whole counts stay exact.
  auto big = Counter::create("kyr_big_total", "Big").value();
  big.inc_by(std::uint64_t{1} << 60);
  big.inc();
  Registry other;
  ASSERT_TRUE(other.register_metric(big).has_value());
  EXPECT_NE(other.encode().find("kyr_big_total 1152921504606846977\n"), std::string::npos);
}

TEST(MetricsHistogramTest, ObservationsLandInCumulativeBuckets) {
  auto h = Histogram::create("kyr_h", "H", {1, 2, 5}).value();
  for (double v : {0.5, 1.0, 1.5, 5.0, 7.0, -3.0}) h.observe(v);
  h.observe(std::nan(""));
  const auto snap = h.snapshot();
  EXPECT_EQ(snap.bounds, (std::vector<double>{1, 2, 5}));
  // An observation equal to a bound belongs to that bound's bucket; NaN only to +Inf.
  EXPECT_EQ(snap.cumulative, (std::vector<std::uint64_t>{3, 4, 5, 7}));
  EXPECT_EQ(snap.count, 7U);
  EXPECT_TRUE(std::isnan(snap.sum));

  auto defaults = Histogram::create("kyr_d", "D").value();
  defaults.observe(0.3);
  const auto d = defaults.snapshot();
  EXPECT_EQ(d.bounds, (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
  EXPECT_EQ(d.cumulative[5], 0U);
  EXPECT_EQ(d.cumulative[6], 1U);
  EXPECT_DOUBLE_EQ(d.sum, 0.3);
}

TEST(MetricsRegistryTest, DefaultRegistryIsOneObject) {
  EXPECT_EQ(&default_registry(), &default_registry());
}

}  // namespace
}  // namespace kyr::core::metrics
