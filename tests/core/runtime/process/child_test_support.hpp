#pragma once
// A real child for tests that need a live process behind a handle: `sleep` in a group of
// its own, held through its pidfd. The caller kills the group when done.
#include <boost/asio/any_io_executor.hpp>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "core/runtime/process/child_process.hpp"

namespace kyr::core::process::testing {

inline ChildProcess start_sleeper(const boost::asio::any_io_executor& executor, const char* seconds = "60") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win the race; both set the same group
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) std::abort();
  return ChildProcess(executor, pid, fd);
}

}  // namespace kyr::core::process::testing
