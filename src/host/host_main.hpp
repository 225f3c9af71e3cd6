#pragma once
// The process entry of kyr-host and its main sequence: command line, configuration,
// logging, pid and cache files, host start-up, waiting for a shutdown signal, graceful
// shutdown and clean-up.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/common/result.hpp"
#include "core/async/runtime.hpp"
#include "core/log/log_file.hpp"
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

// Creates a missing data directory with mode 0700 (missing parents as the umask
// allows); an existing entry is left as it is. Fails with "Failed to create data
// directory {}" caused by the system error.
[[nodiscard]] core::ResultOf<void, core::ErrorChain> create_data_directory(const std::filesystem::path& dir);

// The host's log file in logs_dir.
inline constexpr std::string_view kLogFileName = "kyr-host.log";

// Creates logs_dir and opens logs_dir/kyr-host.log for appending (mode 0600 when new),
// refusing a link or anything but a regular file; it rotates at log_file_max_bytes. None
// when logs_dir is unset. Fails with "Failed to open log file {}" caused by the reason.
[[nodiscard]] core::ResultOf<std::optional<core::log::LogFile>, core::ErrorChain> open_log_file(
    const HostConfig& config);

// Installs the process-wide log output chosen from the configuration: the filter from
// KYR_LOG_FILTER when it parses, else log_level, else "info"; JSON lines when log_format
// is exactly "json", else text (coloured on a terminal unless NO_COLOR is set); standard
// output, and the same lines uncoloured to `file` when given (the output owns it).
// Events issued before it are discarded.
[[nodiscard]] core::ResultOf<void, core::ErrorChain> install_log_output(const HostConfig& config,
                                                                        const Environment& env,
                                                                        std::optional<core::log::LogFile> file = std::nullopt);

}  // namespace kyr::host
