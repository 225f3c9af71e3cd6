#pragma once
// The reconciliation loop's gauge, shared by its start and by the host's shutdown.
#include "core/metrics/gauge.hpp"

namespace kyr::host {

// kyr_reconciliation_is_running: 1 while the loop runs, else 0. Registered in the
// process-wide registry on first use; a failed registration leaves it working but not
// exported (with a warning).
[[nodiscard]] const core::metrics::Gauge& reconciliation_is_running_gauge();

}  // namespace kyr::host
