#include "core/metrics/register.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::metrics {

namespace {

void warn_failed(std::string_view name, const MetricsError& error) {
  KYR_LOG_WARN(kMetricsTarget, fmt::format("Failed to register {} metric", name), {{"error", error}});
}

template <class Metric, class Create, class Unchecked>
Metric register_or_detach(Registry& registry, std::string_view name, Create&& create, Unchecked&& unchecked) {
  auto built = create();
  if (!built) {
    warn_failed(name, built.error());
    return unchecked();
  }
  if (auto ok = registry.register_metric(*built); !ok) warn_failed(name, ok.error());
  return std::move(*built);
}

}  // namespace

Counter register_counter(Registry& registry, std::string name, std::string help) {
  return register_or_detach<Counter>(
      registry, name, [&] { return Counter::create(name, help); }, [&] { return Counter::unchecked(name, help); });
}

CounterFamily register_counter_family(Registry& registry, std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  return register_or_detach<CounterFamily>(
      registry, name, [&] { return CounterFamily::create(name, help, label_names); },
      [&] { return CounterFamily::unchecked(name, help, label_names); });
}

Gauge register_gauge(Registry& registry, std::string name, std::string help) {
  return register_or_detach<Gauge>(
      registry, name, [&] { return Gauge::create(name, help); }, [&] { return Gauge::unchecked(name, help); });
}

GaugeFamily register_gauge_family(Registry& registry, std::string name, std::string help,
                                  std::vector<std::string> label_names) {
  return register_or_detach<GaugeFamily>(
      registry, name, [&] { return GaugeFamily::create(name, help, label_names); },
      [&] { return GaugeFamily::unchecked(name, help, label_names); });
}

Histogram register_histogram(Registry& registry, std::string name, std::string help, std::vector<double> buckets) {
  return register_or_detach<Histogram>(
      registry, name, [&] { return Histogram::create(name, help, buckets); },
      [&] { return Histogram::unchecked(name, help, buckets); });
}

HistogramFamily register_histogram_family(Registry& registry, std::string name, std::string help,
                                          std::vector<std::string> label_names, std::vector<double> buckets) {
  return register_or_detach<HistogramFamily>(
      registry, name, [&] { return HistogramFamily::create(name, help, label_names, buckets); },
      [&] { return HistogramFamily::unchecked(name, help, label_names, buckets); });
}

}  // namespace kyr::core::metrics
