#pragma once
// A program started for a whole-binary test (kyr-host by default): standard output read
// from a pipe as it is written, so a test acts the moment a line appears; standard error
// in a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/read_text.hpp"

namespace kyr::test {

inline std::string kyr_host_binary() { return std::string(KYR_BINARY_DIR) + "/src/kyr-host"; }

// One process, started in `dir`. `closed` names standard streams the process starts
// without (standard output then goes nowhere).
class HostProcess {
 public:
  HostProcess(const std::filesystem::path& dir, std::vector<std::string> args, std::vector<std::string> env,
              std::vector<int> closed = {}, std::string binary = kyr_host_binary())
      : err_(dir / ("err-" + std::to_string(counter_++))) {
    args.insert(args.begin(), binary);
    // A clean environment: only what the test gives, plus what the sanitizers need.
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    const auto is_closed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    int out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    if (!is_closed(STDOUT_FILENO)) {
      EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    }
    if (!is_closed(STDERR_FILENO)) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // Nothing else of the test's: an inherited socket (a proxy's end of a link, say) would
    // outlive its close in the test and hide the close from the peer.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << binary;
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (out_pipe[0] >= 0) {
      reader_ = std::thread([this, fd = out_pipe[0]] { read_output(fd); });
    } else {
      out_eof_ = true;
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    // A process that died of a memory fault looks like one a test killed, and a test
    // that restarts it would pass over it: its log is searched for a sanitizer's report.
    const auto log = err();
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      if (const auto at = log.find(mark); at != std::string::npos) {
        const auto line = log.rfind('\n', at);  // from its line's start: the place it names
        ADD_FAILURE() << "process " << pid_ << " (" << err_.string() << ") reported a sanitizer error:\n"
                      << log.substr(line == std::string::npos ? 0 : line + 1, 16000);
        break;
      }
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  [[nodiscard]] std::string err() const { return read_text(err_); }

  // Waits until standard output holds `text`; false if the output ended first.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || out_eof_; });
    return out_.find(text) != std::string::npos;
  }

  // Waits until the process has handlers for SIGTERM and SIGINT: ready without looking
  // at its output.
  bool wait_for_signal_handlers(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::uint64_t wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1));
    while (std::chrono::steady_clock::now() < deadline && !poll_exit()) {
      std::istringstream status(read_text("/proc/" + std::to_string(pid_) + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The exit status, or -1 when it did not end normally within the limit. With a
  // signal, sends it again every millisecond until the process has ended.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60), std::optional<int> repeat_signal = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll_exit() && std::chrono::steady_clock::now() < deadline) {
      if (repeat_signal) {
        ::kill(pid_, *repeat_signal);  // not yet reaped, so the id is still this process's
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!status_) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  // How the process ended, for failure messages.
  [[nodiscard]] std::string describe_end() const {
    if (!status_) return "still running";
    if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
    return "exit status " + std::to_string(WEXITSTATUS(*status_));
  }

 private:
  void read_output(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        out_eof_ = true;
        cv_.notify_all();
        break;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  bool poll_exit() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }

  static inline int counter_ = 0;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
  bool out_eof_ = false;
  std::thread reader_;
};

}  // namespace kyr::test
