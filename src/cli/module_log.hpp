#pragma once
// `kyr logs MODULE [-f]`: a module's own lines picked out of the host's log file, which
// holds them among the host's events: a process module's standard output and error
// ("Module output"), the log calls of native and process modules ("Module log") and
// those of WebAssembly modules (the services' "[module] text" lines). The file is read in
// the form the host writes, text or JSON lines, whichever each line is.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/identity.hpp"

namespace kyr::cli {

struct ModuleLogLine {
  std::string time;    // the event's RFC 3339 time stamp, as logged
  std::string source;  // "stdout" or "stderr", else the event's level ("INFO")
  std::string text;    // as the module wrote it, control characters escaped (\n, \x1b)
};

// Whether the module id of a log event ("name@version/instance") is the module `wanted`
// names: NAME, NAME@VERSION, NAME-VERSION or the whole id.
[[nodiscard]] bool log_id_names(std::string_view id, std::string_view wanted);

// The module's line one line of the host log holds, when it holds one of the module
// `wanted` names; none for any other line, a malformed one included.
[[nodiscard]] std::optional<ModuleLogLine> module_log_line(std::string_view log_line, std::string_view wanted);

// "TIME SOURCE TEXT".
[[nodiscard]] std::string format_module_log_line(const ModuleLogLine& line);

struct ModuleLogReading {
  bool follow = false;
  std::chrono::milliseconds poll{200};
  // Asked between polls while following; true ends the reading.
  std::function<bool()> stop = [] { return false; };
  // Called each time the reading has caught up with the file's end.
  std::function<void()> caught_up = [] {};
};

// Reads the log at `path` (its rotated files <path>.N ... <path>.1 first) and hands each
// line of the module `wanted` names to `emit`, which returns false to end the reading.
// Following, it then waits for more, from the fresh file too once the host moved the
// log aside. Files are opened without following links and must be regular files; a
// line longer than the host ever writes is skipped. Fails, naming the path, when there is
// no log file there. Returns the number of lines handed out.
[[nodiscard]] TextResult<std::size_t> read_module_log(const std::filesystem::path& path, std::string_view wanted,
                                                      const ModuleLogReading& reading,
                                                      const std::function<bool(const ModuleLogLine&)>& emit);

}  // namespace kyr::cli
