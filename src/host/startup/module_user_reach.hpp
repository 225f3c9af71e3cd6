#pragma once
// A root host runs its process modules as `process_module_user`: at start-up it says,
// once and with the fix, when that user cannot reach the data directory and what lies in
// it for the modules (their folders, the unpacked bundles). The host starts anyway; only
// its process modules need it, and each of those fails with the same text.
#include "host/host_config.hpp"

namespace kyr::host {

// Logs an error per distinct cause; nothing when the host is not root. Blocking.
void report_unreachable_module_paths(const HostConfig& config);

}  // namespace kyr::host
