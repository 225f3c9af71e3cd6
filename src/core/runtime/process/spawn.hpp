#pragma once
// Starting a module's process: fork and exec with a cleared environment, its own process
// group, the null device as stdin, stdout and stderr drained line by line into the host
// log (within the module's output limits), and the module's Landlock sandbox applied
// between fork and exec. The child makes only async-signal-safe calls and reports a
// failed start through a close-on-exec pipe.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/core_error.hpp"
#include "core/runtime/process/child_process.hpp"
#include "core/runtime/process/interpreter.hpp"
#include "core/runtime/process/sandbox_settings.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kModuleOutputLogTarget = "kyr_core::runtime::process::output";
// A longer output line is cut here (and marked) before it reaches the log.
inline constexpr std::size_t kMaxModuleOutputLine = 4096;

struct SpawnRequest {
  // The program: the artefact, a detected interpreter or a bare interpreter name.
  std::string executable;
  // The interpreter form's one argument.
  std::optional<std::string> script_path;
  std::string socket_path;
  ModuleId module_id;
  // Created 0700 with its parents when missing; the child's working directory.
  std::optional<std::filesystem::path> scratch_dir;
  // The manifest's section; without one the default-deny profile applies.
  std::optional<tarn::SandboxConfig> sandbox;
  // The module's own unpacked files, readable and executable in the sandbox (the
  // artefact's directory when not given).
  std::optional<std::filesystem::path> bundle_dir;
  // The user, the pids limit and how the process tree is held.
  ModuleSandboxSettings settings = {};
  // `bundle_dir` is the loader's own extraction: when the module runs as another user its
  // group gets read access to it. Never set for a directory the host does not own.
  bool bundle_extracted = false;
};

// Errors are CoreError::ModuleLoad: "Failed to create scratch dir for module {}: {}" or
// "Failed to spawn process for module {}: {}" (a sandbox that cannot be built included).
boost::asio::awaitable<Result<ChildProcess>> spawn_module_process(SpawnRequest request);

// What runs: the interpreter form only for an artefact ending in .py, .js or .dll.
struct ModuleCommand {
  std::string executable;
  std::optional<std::string> script_path;
};

boost::asio::awaitable<ModuleCommand> choose_module_command(const std::filesystem::path& artifact,
                                                            InterpreterDetector& detector);

// `root`/<module name>/scratch, or none without a root.
[[nodiscard]] std::optional<std::filesystem::path> module_scratch_dir(
    const std::optional<std::filesystem::path>& root, std::string_view module_name);

}  // namespace kyr::core::process
