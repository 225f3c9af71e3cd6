#pragma once
// The level filter of the host's log output, chosen from the environment and the
// configuration.
#include "core/log/log_filter.hpp"
#include "host/console.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"

namespace kyr::host {

// KYR_LOG_FILTER when it parses, else log_level, else "info". A chosen filter that names
// no level (log_level "warning" reads as a target name) silences every other target;
// `warn` is told so, with the filter's text and where it came from.
[[nodiscard]] core::log::Filter choose_log_filter(const HostConfig& config, const Environment& env,
                                                  const WarningSink& warn);

}  // namespace kyr::host
