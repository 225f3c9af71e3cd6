#include "host/reconcile/reconciliation_metrics.hpp"

#include "core/metrics/register.hpp"

namespace kyr::host {

const core::metrics::Gauge& reconciliation_is_running_gauge() {
  static const auto gauge = core::metrics::register_gauge(core::metrics::default_registry(),
                                                          "kyr_reconciliation_is_running",
                                                          "Whether the reconciliation loop is running (1) or not (0)");
  return gauge;
}

}  // namespace kyr::host
