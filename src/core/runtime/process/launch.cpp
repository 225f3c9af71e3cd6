#include "core/runtime/process/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/runtime/process/process_tree.hpp"
#include "core/runtime/process/sandbox.hpp"

extern char** environ;

namespace kyr::core::process {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair{Fd(ends[0]), Fd(ends[1])};
}

// The candidates execvp would try, computed here because the child may not allocate.
std::vector<std::string> exec_candidates(const LaunchSpec& spec) {
  if (spec.program.find('/') != std::string::npos) return {spec.program};
  std::string search = "/bin:/usr/bin";
  if (spec.environment) {
    for (const auto& entry : *spec.environment) {
      if (entry.starts_with("PATH=")) search = entry.substr(5);
    }
  } else if (const char* host = std::getenv("PATH")) {
    search = host;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? spec.program : dir + "/" + spec.program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

[[noreturn]] void child_fail(int error_fd, int error) {
  while (::write(error_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// What the child does to itself after the standard streams, before the sandbox.
struct Confinement {
  const int* join_fds = nullptr;
  std::size_t join_count = 0;
  const unsigned long* max_processes = nullptr;
  const LaunchSpec::User* user = nullptr;
};

// Child side: joins its cgroups while it still may, then limits and drops itself. Raw
// system calls: the forked child of a threaded host has one thread and must not ask the
// C library to change the others' credentials.
int confine_child(const Confinement& c) noexcept {
  for (std::size_t i = 0; i < c.join_count; ++i) {
    if (::write(c.join_fds[i], "0", 1) != 1) return errno;
  }
  if (c.max_processes != nullptr) {
    const rlimit limit{*c.max_processes, *c.max_processes};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return errno;
  }
  if (c.user != nullptr) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) return errno;
    if (::syscall(SYS_setresgid, c.user->gid, c.user->gid, c.user->gid) != 0) return errno;
    if (::syscall(SYS_setresuid, c.user->uid, c.user->uid, c.user->uid) != 0) return errno;
  }
  return 0;
}

// Child side: async-signal-safe calls only.
[[noreturn]] void run_child(int error_fd, int stdin_fd, int stdout_fd, int stderr_fd, const char* cwd,
                            bool own_group, int ruleset, const Confinement& confinement, char* const* candidates,
                            char* const* argv, char* const* envp) {
  auto die = [error_fd](int error) { child_fail(error_fd, error); };
  // Start with what a fresh process has: no blocked or ignored signals from the host.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  if (own_group && ::setpgid(0, 0) != 0) die(errno);
  if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) die(errno);
  // Nothing else of the host's may reach the program, whatever its close-on-exec flag.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (cwd != nullptr && ::chdir(cwd) != 0) die(errno);
  if (const int error = confine_child(confinement); error != 0) die(error);
  if (ruleset >= 0) {
    const int error = restrict_child(ruleset);
    if (error != 0) die(error);
  }
  int last = ENOENT;
  bool denied = false;
  for (char* const* c = candidates; *c != nullptr; ++c) {
    ::execve(*c, argv, envp);
    last = errno;
    if (last == EACCES) denied = true;
    if (last != ENOENT && last != ENOTDIR && last != EACCES) break;
  }
  child_fail(error_fd, denied && (last == ENOENT || last == ENOTDIR) ? EACCES : last);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<Launched, int> launch_process(const LaunchSpec& spec) {
  std::vector<std::string> candidate_texts = exec_candidates(spec);
  std::vector<std::string> argv_texts{spec.program};
  argv_texts.insert(argv_texts.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<std::string> env_texts;
  if (spec.environment) env_texts = *spec.environment;
  auto candidates = pointers(candidate_texts);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  char* const* env = spec.environment ? envp.data() : environ;

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return std::unexpected(errno);
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const char* cwd = spec.working_dir ? spec.working_dir->c_str() : nullptr;
  const Confinement confinement{spec.cgroup_join_fds.data(), spec.cgroup_join_fds.size(),
                                spec.max_processes ? &*spec.max_processes : nullptr,
                                spec.user ? &*spec.user : nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    run_child(report->second.get(), null_in.get(), out->second.get(), err->second.get(), cwd,
              spec.own_process_group, spec.landlock_ruleset, confinement, candidates.data(), argv.data(), env);
  }
  // Ours to wait for: never taken for an orphan the host adopted.
  ProcessTree::register_direct_child(pid);
  struct Unregister {
    pid_t pid;
    ~Unregister() { ProcessTree::unregister_direct_child(pid); }
  } unregister{pid};
  // Both sides set the group, so it is in place whichever runs first.
  if (spec.own_process_group) (void)::setpgid(pid, pid);
  report->second.reset();
  out->second.reset();
  err->second.reset();

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report->first.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(n == sizeof child_error ? child_error : EIO);
  }
  // Exec succeeded; the child cannot have been collected yet, so the pid is still ours.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  return Launched{pid, static_cast<int>(pidfd), out->first.release(), err->first.release()};
}

}  // namespace kyr::core::process
