// Launch to ready: the kyr-host binary on an empty data directory, and on one that
// starts the three example modules, from fork to its line "Runtime initialized and
// ready"; beside it redis-server from fork to "ready to accept connections", in the
// same run, alternating, several rounds, medians. Each process is stopped with SIGTERM
// and reaped before the next starts.
// A restart: a modules.toml of 50 WebAssembly echo copies started on an empty registry,
// then the same data directory started again, its 50 modules restored from the registry
// (target: the restore adds at most 20% to the time to ready).
//   taskset -c 0-1 build/bench/bench/bench_host_launch [rounds] [--vs OTHER_KYR_HOST]
// Prints `ROW host_launch/empty ready_ms ...`, `ROW host_launch/examples ready_ms ...` and
// `ROW host_launch/restore50 ready_ms ...`.
// With --vs, another kyr-host binary (an earlier build) is launched the same way in each
// round, alternating with this one, and two more rows give this build over that one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/files.hpp"

extern const char* const kyr_bench_host_binary;
extern const char* const kyr_bench_examples_manifest;
extern const char* const kyr_bench_echo_copies_dir;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Starts `argv` with `env` added to this process's environment in `dir`, and returns the
// milliseconds until its output holds `ready`; nothing when it ended or took 30 s.
std::optional<double> launch_until(const fs::path& dir, std::vector<std::string> argv, std::vector<std::string> env,
                                   std::string_view ready) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    for (auto& e : env) ::putenv(e.data());
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  std::optional<double> ms;
  const auto give_up = start + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find(ready) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    // Only the tail can still complete the line.
    if (seen.size() > 65536) seen.erase(0, seen.size() - ready.size());
  }
  ::kill(pid, SIGTERM);
  // Keep draining so that a chatty shutdown cannot block on a full pipe.
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    pollfd p{out[0], POLLIN, 0};
    char buffer[4096];
    if (::poll(&p, 1, 50) > 0 && ::read(out[0], buffer, sizeof buffer) <= 0) {
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  ::close(out[0]);
  if (!ms) std::fprintf(stderr, "%s did not get ready:\n%s\n", argv[0].c_str(), seen.c_str());
  return ms;
}

constexpr int kRestoredModules = 50;

// A data directory of its own and the environment a host started on it gets.
struct LaunchDir {
  kyr::core::TempDir dir;
  fs::path data;
  std::vector<std::string> env;
};

LaunchDir prepare() {
  auto dir = kyr::core::TempDir::create("kyr-launch-").value();
  auto data = dir.path() / "data";
  fs::create_directories(data);
  // A host run as root starts process modules as an unprivileged user, who must pass
  // through the directories above the data directory.
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  std::vector<std::string> env = {"KYR_MASTER_KEY=" + std::string(kKey), "KYR_NODE_ID=node-1",
                                  "KYR_LISTEN_ADDR=127.0.0.1:0", "NO_COLOR=1", "HOME=" + dir.path().native()};
  return {std::move(dir), std::move(data), std::move(env)};
}

std::optional<double> launch(const char* binary, const LaunchDir& d) {
  return launch_until(d.dir.path(), {binary, "--data-dir", d.data.native()}, d.env, "Runtime initialized and ready");
}

std::optional<double> host(const char* binary, bool examples) {
  auto d = prepare();
  if (examples) {
    fs::create_symlink(kyr_bench_examples_manifest, d.data / "modules.toml");
    d.env.push_back("KYR_REQUIRE_SIGNATURES=false");
  }
  return launch(binary, d);
}

// The first start (empty registry) and the second (every module restored), in ms.
std::optional<std::pair<double, double>> restart(const char* binary) {
  auto d = prepare();
  {
    std::ofstream out(d.data / "modules.toml");
    out << "version = \"1.0\"\n";
    for (int n = 1; n <= kRestoredModules; ++n) {
      out << "[[modules]]\nbundle = \"" << kyr_bench_echo_copies_dir << "/echo-wasm-" << n << ".kyrz\"\n";
    }
  }
  d.env.push_back("KYR_REQUIRE_SIGNATURES=false");
  auto fresh = launch(binary, d);
  if (!fresh) return std::nullopt;
  auto restored = launch(binary, d);
  if (!restored) return std::nullopt;
  return std::pair{*fresh, *restored};
}

std::optional<double> redis() {
  auto dir = kyr::core::TempDir::create("kyr-launch-redis-").value();
  // A Unix socket in place of a TCP port: nothing to collide with other runs.
  return launch_until(dir.path(),
                      {"redis-server", "--port", "0", "--unixsocket", (dir.path() / "redis.sock").native(), "--save", "",
                       "--appendonly", "no"},
                      {},
                      "to accept connections");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The host refuses KYR_ variables it does not know, so the benchmark's own settings
  // (bench/run-peers.sh exports KYR_BENCH_ROUNDS) must not reach it.
  std::vector<std::string> own;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("KYR_BENCH_")) own.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : own) ::unsetenv(name.c_str());
  int rounds = 9;
  const char* baseline = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--vs" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  std::vector<double> empty, examples, peer, old_empty, old_examples, fresh, restored;
  for (int r = 0; r < rounds; ++r) {
    auto a = host(kyr_bench_host_binary, false);
    auto b = redis();
    auto c = host(kyr_bench_host_binary, true);
    auto d = restart(kyr_bench_host_binary);
    if (!a || !b || !c || !d) return 1;
    empty.push_back(*a);
    peer.push_back(*b);
    examples.push_back(*c);
    fresh.push_back(d->first);
    restored.push_back(d->second);
    if (baseline != nullptr) {
      auto d = host(baseline, false);
      auto e = host(baseline, true);
      if (!d || !e) return 1;
      old_empty.push_back(*d);
      old_examples.push_back(*e);
    }
  }
  const double p = median(peer);
  std::printf("ROW host_launch/empty ready_ms ours=%.1f peer=%.1f ratio=%.2f\n", median(empty), p, median(empty) / p);
  std::printf("ROW host_launch/examples ready_ms ours=%.1f peer=%.1f ratio=%.2f\n", median(examples), p,
              median(examples) / p);
  std::printf("ROW host_launch/restore50 ready_ms ours=%.1f peer=%.1f ratio=%.2f target=<=1.2\n", median(restored),
              median(fresh), median(restored) / median(fresh));
  if (baseline != nullptr) {
    std::printf("ROW host_launch/empty_vs_baseline ready_ms ours=%.1f peer=%.1f ratio=%.2f target=<=1.5\n",
                median(empty), median(old_empty), median(empty) / median(old_empty));
    std::printf("ROW host_launch/examples_vs_baseline ready_ms ours=%.1f peer=%.1f ratio=%.2f target=<=1.5\n",
                median(examples), median(old_examples), median(examples) / median(old_examples));
  }
  return 0;
}
