#include "core/runtime/process/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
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
#include "core/runtime/process/user_access.hpp"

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

// Waits out the report's second, then logs how many lines the limiter dropped in it.
asio::awaitable<void> report_dropped(std::shared_ptr<ModuleOutputLimiter> limiter, std::string module_id) {
  for (;;) {
    co_await limiter->clock()->sleep_until(limiter->report_due());
    const auto dropped = limiter->take_report();
    if (!dropped) continue;
    if (*dropped > 0) {
      KYR_LOG_WARN(kModuleOutputLogTarget,
                   fmt::format("Module {} output rate limited: {} lines dropped", module_id, *dropped),
                   {{"module_id", module_id}, {"dropped", *dropped}});
    }
    co_return;
  }
}

// Reads one of the child's streams to its end, one log line per output line the limiter
// lets through; a longer line is cut and the rest of it skipped. Memory stays bounded,
// and the child never blocks on a full pipe: past the limit lines are only counted.
asio::awaitable<void> drain(int fd, std::string module_id, std::string stream,
                            std::shared_ptr<ModuleOutputLimiter> limiter) {
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, fd);
  std::array<char, 65536> chunk{};
  std::string line;
  bool skipping = false;
  const auto emit = [&](bool cut) {
    switch (limiter->admit(line.size())) {
      case ModuleOutputLimiter::Verdict::Log:
        log_line(module_id, stream, line, cut);
        break;
      case ModuleOutputLimiter::Verdict::DropFirst:
        asio::co_spawn(executor, report_dropped(limiter, module_id), asio::detached);
        break;
      case ModuleOutputLimiter::Verdict::Drop:
        break;
    }
    line.clear();
  };
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    std::string_view rest(chunk.data(), n);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto piece = rest.substr(0, end);
      if (!skipping) {
        const std::size_t room = kMaxModuleOutputLine - line.size();
        line.append(piece.substr(0, room));
        if (piece.size() >= room) {
          emit(true);
          skipping = true;
        }
      }
      if (end == std::string_view::npos) break;
      if (!skipping) emit(false);
      skipping = false;
      rest.remove_prefix(end + 1);
    }
    if (ec) break;
  }
  if (!line.empty() && !skipping) emit(false);
}

// Creates the directory 0700 and its missing parents with `parents_mode` (0711 when
// another user must pass through to it); an existing directory is kept as it is.
std::expected<void, int> make_private_dirs(const fs::path& dir, mode_t parents_mode) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    const bool last = current == dir;
    if (::mkdir(current.c_str(), 0700) == 0) {
      if (!last && parents_mode != 0700 && ::chmod(current.c_str(), parents_mode) != 0) return std::unexpected(errno);
      continue;
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

// The scratch directory is its module's alone, whatever an earlier start or an operator
// left there: owned by the module user and 0700.
std::expected<void, int> make_scratch_private(const fs::path& dir, const std::optional<LaunchSpec::User>& user) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0 && user && (st.st_uid != user->uid || st.st_gid != user->gid) &&
      ::fchown(fd, user->uid, user->gid) != 0) {
    error = errno;
  }
  if (error == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) error = errno;
  ::close(fd);
  if (error != 0) return std::unexpected(error);
  return {};
}

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

// The kernel reads a "#!" script's text to find its interpreter, so the user must read it.
bool starts_with_shebang(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::array<char, 2> head{};
  const bool script = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head.data(), head.size()) == 2 &&
                      head[0] == '#' && head[1] == '!';
  ::close(fd);
  return script;
}

// What the module's user must reach to start: the program, the script an interpreter
// reads, its own files and its socket. Its scratch directory is entered before the user
// is switched, so the way there does not matter.
std::vector<NeededPath> paths_the_module_needs(const SpawnRequest& request,
                                               const std::optional<fs::path>& bundle_dir) {
  // The child resolves a relative path in its working directory.
  const auto seen = [&](const fs::path& path) {
    return path.is_relative() && request.scratch_dir ? *request.scratch_dir / path : path;
  };
  std::vector<NeededPath> paths;
  // A bare name is an interpreter from the system's search path.
  if (request.executable.find('/') != std::string::npos) {
    const fs::path program = seen(request.executable);
    paths.push_back({program, kNeedExecute | (starts_with_shebang(program) ? kNeedRead : 0U)});
  }
  if (request.script_path) paths.push_back({seen(*request.script_path), kNeedRead});
  if (bundle_dir) paths.push_back({seen(*bundle_dir), kNeedExecute});
  paths.push_back({request.socket_path, kNeedWrite});
  return paths;
}

// The loader's extraction, readable (and searchable) by the module user's group and by
// nobody else new; links are left alone, nothing is made writable.
std::expected<void, std::string> grant_bundle(const fs::path& dir, gid_t gid) {
  constexpr std::size_t kMaxEntries = 200000;
  auto grant = [gid](const fs::path& path) -> std::expected<void, std::string> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
    mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP)) | S_IRGRP;
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0) mode |= S_IXGRP;
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
      return std::unexpected(fmt::format("cannot open bundle file {} to the module user: {}", path.string(),
                                         std::strerror(errno)));
    }
    return {};
  };
  if (auto r = grant(dir); !r) return r;
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++seen > kMaxEntries) return std::unexpected("bundle has too many files");
    if (auto r = grant(it->path()); !r) return r;
  }
  if (ec) return std::unexpected(fmt::format("cannot walk bundle {}: {}", dir.string(), ec.message()));
  return {};
}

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
  const ModuleSandboxSettings& settings = request.settings;
  // A root host runs the module as an unprivileged user of its own choosing.
  std::optional<ModuleUser> module_user;
  std::optional<LaunchSpec::User> user;
  if (::geteuid() == 0) {
    auto found = find_module_user(settings.user);
    if (!found) co_return fail(spawn_error(id, found.error()));
    user = LaunchSpec::User{found->uid, found->gid};
    module_user = std::move(*found);
  }
  if (request.scratch_dir) {
    auto made = make_private_dirs(*request.scratch_dir, user ? 0711 : 0700);
    if (made) made = make_scratch_private(*request.scratch_dir, user);
    if (!made) {
      co_return fail(CoreError::module_load(
          fmt::format("Failed to create scratch dir for module {}: {}", id_text, std::strerror(made.error()))));
    }
  }
  if (user) {
    // The socket and its private directory become the module user's, so only it (and
    // the host) can reach them.
    const fs::path socket(request.socket_path);
    for (const auto& path : {socket.parent_path(), socket}) {
      if (path.empty()) continue;
      if (::lchown(path.c_str(), user->uid, user->gid) != 0 && errno != ENOENT) {
        co_return fail(spawn_error(id, fmt::format("cannot give {} to the module user: {}", path.string(),
                                                   std::strerror(errno))));
      }
    }
    if (request.bundle_extracted && request.bundle_dir) {
      if (auto granted = grant_bundle(*request.bundle_dir, user->gid); !granted) {
        co_return fail(spawn_error(id, granted.error()));
      }
    }
  }

  std::optional<fs::path> bundle_dir = request.bundle_dir;
  if (!bundle_dir) {
    const fs::path artefact(request.script_path ? *request.script_path : request.executable);
    if (artefact.has_parent_path()) bundle_dir = artefact.parent_path();
  }
  // Said here with the path and the way out, rather than as a bare refusal from exec.
  if (module_user) {
    if (auto unreachable = first_unreachable(*module_user, paths_the_module_needs(request, bundle_dir))) {
      co_return fail(spawn_error(id, *unreachable));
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
                       request.socket_path, request.executable, bundle_dir,
                       request.sandbox.value_or(tarn::SandboxConfig{})};
  inputs.fences = {settings.data_dir, settings.modules_dir, request.scratch_dir};
  auto ruleset = build_sandbox_ruleset(inputs);
  if (!ruleset) co_return fail(spawn_error(id, ruleset.error()));
  spec.landlock_ruleset = ruleset->fd();

  // Everything the module starts stays in its tree, bounded in number.
  auto tree = ProcessTree::create(id.name, settings.max_pids, settings.containment, settings.owner);
  spec.cgroup_join_fds = tree->join_fds();
  spec.user = user;
  // Per user, so shared by every module running as that user: only where no per-module
  // pids cgroup bounds the module, and never on the host's own user, whose threads count.
  if (user && !tree->pids_limited() && settings.max_pids > 0) spec.max_processes = settings.max_pids;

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
  tree->close_join_fds();
  if (!launched) co_return fail(spawn_error(id, std::strerror(launched.error())));
  tree->set_leader(launched->pid);

  const auto executor = co_await asio::this_coro::executor;
  ChildProcess child(executor, launched->pid, launched->pidfd, std::move(tree));
  // One budget for both streams.
  auto limiter = std::make_shared<ModuleOutputLimiter>(settings.output);
  asio::co_spawn(executor, drain(launched->stdout_fd, id_text, "stdout", limiter), asio::detached);
  asio::co_spawn(executor, drain(launched->stderr_fd, id_text, "stderr", limiter), asio::detached);
  if (!request.script_path) {
    KYR_LOG_INFO(kLifecycleLogTarget, "Module process spawned successfully",
                 {{"module_id", id_text}, {"pid", launched->pid}, {"sandbox", sandbox_section}});
  }
  co_return child;
}

}  // namespace kyr::core::process
