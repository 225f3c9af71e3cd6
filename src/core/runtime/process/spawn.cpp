#include "core/runtime/process/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "core/runtime/dispatch/service_ops.hpp"
#include "core/runtime/process/launch.hpp"
#include "core/runtime/process/sandbox.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCutMark = " [line cut]";

CoreError spawn_error(const ModuleId& id, std::string_view why) {
  return CoreError::module_load(fmt::format("Failed to spawn process for module {}: {}", id.to_string(), why));
}

void log_line(const std::string& module_id, std::string_view stream, std::string_view line, bool cut) {
  std::string text = dispatch::escape_module_log_text(lossy_utf8(line));
  if (cut) text += kCutMark;
  KYR_LOG_INFO(kModuleOutputLogTarget, "Module output",
               {{"module_id", module_id}, {"stream", stream}, {"line", text}});
}

// Reads one of the child's streams to its end, one log line per output line; a longer
// line is cut and the rest of it skipped, so memory stays bounded and the child never
// blocks on a full pipe.
asio::awaitable<void> drain(int fd, std::string module_id, std::string stream) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::array<char, 16384> chunk{};
  std::string line;
  bool skipping = false;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (!skipping) log_line(module_id, stream, line, false);
        line.clear();
        skipping = false;
        continue;
      }
      if (skipping) continue;
      line.push_back(c);
      if (line.size() >= kMaxModuleOutputLine) {
        log_line(module_id, stream, line, true);
        line.clear();
        skipping = true;
      }
    }
    if (ec) break;
  }
  if (!line.empty() && !skipping) log_line(module_id, stream, line, false);
}

// Creates the directory and its missing parents 0700; an existing directory is kept as
// it is.
std::expected<void, int> make_private_dirs(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

struct ScriptForm {
  std::string_view ending;
  InterpreterKind kind;
  const char* fallback;
};
constexpr std::array<ScriptForm, 3> kForms{{{".py", InterpreterKind::Python, "python3"},
                                            {".js", InterpreterKind::NodeJs, "node"},
                                            {".dll", InterpreterKind::DotNet, "dotnet"}}};

}  // namespace

std::optional<fs::path> module_scratch_dir(const std::optional<fs::path>& root, std::string_view module_name) {
  if (!root) return std::nullopt;
  return *root / std::string(module_name) / "scratch";
}

asio::awaitable<ModuleCommand> choose_module_command(const fs::path& artifact, InterpreterDetector& detector) {
  // The ending is judged on the text; the path itself is passed on byte for byte.
  const std::string text = lossy_utf8(artifact.native());
  for (const auto& form : kForms) {
    if (!ends_with(text, form.ending)) continue;
    auto found = co_await detector.detect_interpreter(form.kind);
    // The script form is chosen by the artefact, never by words in the program's path.
    co_return ModuleCommand{found ? found->path : std::string(form.fallback), artifact.native()};
  }
  co_return ModuleCommand{artifact.native(), std::nullopt};
}

asio::awaitable<Result<ChildProcess>> spawn_module_process(SpawnRequest request) {
  const ModuleId& id = request.module_id;
  const std::string id_text = id.to_string();
  if (request.scratch_dir) {
    auto made = make_private_dirs(*request.scratch_dir);
    if (!made) {
      co_return fail(CoreError::module_load(
          fmt::format("Failed to create scratch dir for module {}: {}", id_text, std::strerror(made.error()))));
    }
  }

  LaunchSpec spec;
  spec.program = request.executable;
  if (request.script_path) spec.arguments.push_back(*request.script_path);
  std::vector<std::string> env{
      "KYR_IPC_SOCKET=" + lossy_utf8(request.socket_path),
      "KYR_MODULE_ID=" + id_text,
      "KYR_MODULE_NAME=" + id.name,
      "KYR_MODULE_VERSION=" + id.version,
  };
  if (request.sandbox) {
    for (const auto& name : request.sandbox->env_passthrough) {
      // The host's own variables never reach a module, whatever its manifest says.
      if (name.starts_with("KYR_") || name.empty() || name.find('=') != std::string::npos) continue;
      const char* value = std::getenv(name.c_str());
      if (value == nullptr || !is_valid_utf8(value)) continue;
      env.push_back(name + "=" + value);
    }
  }
  spec.environment = std::move(env);
  if (request.scratch_dir) spec.working_dir = request.scratch_dir->string();
  spec.own_process_group = true;

  // Always sandboxed: without a section the module gets the fixed rules and its own files.
  SandboxInputs inputs{request.scratch_dir ? request.scratch_dir->string() : std::string("/nonexistent"),
                       request.socket_path, request.executable, request.bundle_dir,
                       request.sandbox.value_or(tarn::SandboxConfig{})};
  if (!inputs.bundle_dir) {
    const fs::path artefact(request.script_path ? *request.script_path : request.executable);
    if (artefact.has_parent_path()) inputs.bundle_dir = artefact.parent_path();
  }
  auto ruleset = build_sandbox_ruleset(inputs);
  if (!ruleset) co_return fail(spawn_error(id, ruleset.error()));
  spec.landlock_ruleset = ruleset->fd();

  const bool sandbox_section = request.sandbox.has_value();
  if (!request.script_path) {
    KYR_LOG_DEBUG(kLifecycleLogTarget, "Spawning module process",
                  {{"executable", request.executable},
                   {"socket_path", request.socket_path},
                   {"module_id", id_text},
                   {"scratch_dir", request.scratch_dir ? request.scratch_dir->string() : std::string()},
                   {"sandbox", sandbox_section}});
  }
  auto launched = launch_process(spec);
  if (!launched) co_return fail(spawn_error(id, std::strerror(launched.error())));

  const auto executor = co_await asio::this_coro::executor;
  ChildProcess child(executor, launched->pid, launched->pidfd);
  asio::co_spawn(executor, drain(launched->stdout_fd, id_text, "stdout"), asio::detached);
  asio::co_spawn(executor, drain(launched->stderr_fd, id_text, "stderr"), asio::detached);
  if (!request.script_path) {
    KYR_LOG_INFO(kLifecycleLogTarget, "Module process spawned successfully",
                 {{"module_id", id_text}, {"pid", launched->pid}, {"sandbox", sandbox_section}});
  }
  co_return child;
}

}  // namespace kyr::core::process
