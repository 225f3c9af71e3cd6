#pragma once
// Crash tests: the test binary runs again as a child that runs only its writer test,
// which reports each acknowledged write as a decimal line on a pipe, and is killed with
// SIGKILL once `kill_after` lines came, mid-way through its next write.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace kyr::test {

struct CrashRun {
  int status = -1;  // waitpid's; -1 when the child could not be started
};

// `writer_test`: the gtest filter of the child; `env`: NAME=value pairs added to its
// environment; the pipe's descriptor goes in the variable `ack_fd_name`.
inline CrashRun run_crash_child(const std::string& writer_test, std::vector<std::string> env,
                                const std::string& ack_fd_name, std::uint64_t kill_after,
                                const std::function<void(std::uint64_t)>& on_ack) {
  CrashRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (auto& e : env) env_text.push_back(std::move(e));
  env_text.push_back(ack_fd_name + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + writer_test;
  char* argv[] = {exe, filter.data(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (child == 0) {
    ::close(fds[0]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execve(exe, argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string buffer;
  std::uint64_t seen = 0;
  char chunk[256];
  bool killed = false;
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      on_ack(std::stoull(buffer.substr(0, nl)));
      buffer.erase(0, nl + 1);
      ++seen;
    }
    if (!killed && seen >= kill_after) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

}  // namespace kyr::test
