#pragma once
// The process entry of kyr-host and its main sequence: command line, configuration,
// logging, pid and cache files, host start-up, waiting for a shutdown signal, graceful
// shutdown and clean-up.
#include <span>
#include <string>

#include "core/common/result.hpp"
#include "core/async/runtime.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"

namespace kyr::host {

// The process entry: puts /dev/null on each closed standard stream, ignores SIGPIPE,
// builds the multi-thread run time, runs run_host and returns the exit status (0, 1
// after writing the error report to standard error, 2 for a usage error).
int host_main(int argc, char** argv);

// The main sequence, on the calling thread, which blocks while the host runs; the
// host's tasks run on `runtime`. Returns the exit status of help, version and usage
// errors, 0 after a completed shutdown, or the error chain to report.
[[nodiscard]] core::ResultOf<int, core::ErrorChain> run_host(core::Runtime& runtime,
                                                             std::span<const std::string> args);

// Installs the process-wide log output chosen from the configuration: the filter from
// KYR_LOG_FILTER when it parses, else log_level, else "info"; JSON lines when log_format
// is exactly "json", else text (coloured on a terminal unless NO_COLOR is set); standard
// output. Events issued before it are discarded.
[[nodiscard]] core::ResultOf<void, core::ErrorChain> install_log_output(const HostConfig& config,
                                                                        const Environment& env);

}  // namespace kyr::host
