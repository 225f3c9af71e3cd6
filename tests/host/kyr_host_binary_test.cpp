// Starts the real kyr-host on temporary data directories and stops it with signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/runtime/wasm/js_library.hpp"
#include "host/host_main.hpp"
#include "support/host_process.hpp"
#include "support/read_text.hpp"

namespace kyr::host {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using kyr::test::read_text;

using kyr::test::HostProcess;

// Whether the process has the WebAssembly engine's library mapped.
bool maps_engine_library(pid_t pid) {
  // The mapping names the file the versioned name links to: "libmozjs-102.so.102.15.1".
  const std::string_view name = core::runtime::wasm::kJsLibraryName;
  const auto stem = name.substr(0, name.rfind(".so") + 3);
  return read_text("/proc/" + std::to_string(pid) + "/maps").find(stem) != std::string::npos;
}

class KyrHostBinaryTest : public ::testing::Test {
 protected:
  core::TempDir dir_ = core::TempDir::create("kyr-host-bin-").value();
  std::filesystem::path data() const { return dir_.path() / "data"; }
  void SetUp() override {
    // A host run as root starts process modules as an unprivileged user, who must be able
    // to pass through the directories above the data directory.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_directory(data());
  }
};

TEST_F(KyrHostBinaryTest, RunsUntilSigtermThenRemovesThePidFileAndKeepsTheCache) {
  const auto status = dir_.path() / "status.json";
  std::ofstream(status) << "{}";
  HostProcess host(dir_.path(), {"--data-dir", data().native(), "--log-level", "debug", "--status-file", status.native()},
                   {"KYR_MASTER_KEY=" + kKey, "KYR_NODE_ID=node-t", "KYR_LISTEN_ADDR=127.0.0.1:0", "NO_COLOR=1",
                    "KYR_ENABLE_RBAC=false"});
  ASSERT_TRUE(host.wait_for_output("Runtime initialized and ready")) << host.out() << host.err();

  EXPECT_EQ(read_text(data() / "kyr.pid"), std::to_string(host.pid()));
  // No WebAssembly module: the engine's library is never opened.
  EXPECT_FALSE(maps_engine_library(host.pid()));
  const auto cache = nlohmann::ordered_json::parse(read_text(data() / "runtime.json"));
  EXPECT_EQ(cache["node_id"], "node-t");
  EXPECT_EQ(cache["listen_addr"], "127.0.0.1:0");
  EXPECT_EQ(cache["data_dir"], data().native());
  EXPECT_EQ(cache.size(), 38U);

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.wait_exit(), 0) << host.out() << host.err();
  const auto out = host.out();
  for (const char* line : {"Starting KYR Runtime v", "Configuration loaded: HostConfig { node_id: \"node-t\"",
                           "Runtime mode: standalone", "Received SIGTERM",
                           "Shutdown signal received, initiating graceful shutdown...", "PID file removed",
                           "Status file removed", "Runtime shutdown complete"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Events of the configuration layering are never shown.
  EXPECT_EQ(out.find("Merged system environment variables"), std::string::npos);
  EXPECT_TRUE(host.err().empty()) << host.err();
  EXPECT_FALSE(std::filesystem::exists(data() / "kyr.pid"));
  EXPECT_TRUE(std::filesystem::exists(data() / "runtime.json"));
  EXPECT_FALSE(std::filesystem::exists(status));
  // The log file gets what standard output gets, from the banner to the last line.
  const auto logged = read_text(data() / "logs" / "kyr-host.log");
  EXPECT_TRUE(logged.starts_with(out.substr(0, out.find('\n') + 1))) << logged;
  EXPECT_NE(logged.find("Runtime shutdown complete\n"), std::string::npos);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The signal is sent the moment the ready line is written, then again every millisecond
// until the process is gone: one graceful shutdown, every later signal absorbed, also
// those that arrive after the main sequence has returned.
TEST_F(KyrHostBinaryTest, SignalAtTheReadyLineAndRepeatedUntilExitEndsCleanly) {
  const struct {
    int signal;
    const char* received;
  } cases[] = {{SIGTERM, "Received SIGTERM"}, {SIGINT, "Received SIGINT (Ctrl+C)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    HostProcess host(dir_.path(), {"--data-dir", data().native()},
                     {"KYR_MASTER_KEY=" + kKey, "KYR_NODE_ID=node-t", "KYR_LISTEN_ADDR=127.0.0.1:0", "NO_COLOR=1"});
    ASSERT_TRUE(host.wait_for_output("Runtime initialized and ready")) << host.out() << host.err();
    ASSERT_EQ(::kill(host.pid(), c.signal), 0);
    EXPECT_EQ(host.wait_exit(60s, c.signal), 0) << host.describe_end() << "\n" << host.out() << host.err();
    host.wait_for_output("Runtime shutdown complete");
    const auto out = host.out();
    EXPECT_EQ(count(out, c.received), 1U) << out;
    EXPECT_EQ(count(out, "Runtime shutdown complete\n"), 1U) << out;
    EXPECT_FALSE(std::filesystem::exists(data() / "kyr.pid"));
  }
}

// Started without standard streams, the host must not hand one of their numbers to
// the pid file: the log would then be written into it.
TEST_F(KyrHostBinaryTest, ClosedStandardStreamsDoNotCarryTheLogIntoThePidFile) {
  const std::vector<int> cases[] = {{STDOUT_FILENO}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(closed.size());
    // Without RBAC: the first-run bootstrap writes to standard error by design.
    HostProcess host(dir_.path(), {"--data-dir", data().native(), "--log-level", "debug"},
                     {"KYR_MASTER_KEY=" + kKey, "KYR_NODE_ID=node-t", "KYR_LISTEN_ADDR=127.0.0.1:0",
                      "KYR_ENABLE_RBAC=false"},
                     closed);
    ASSERT_TRUE(host.wait_for_signal_handlers()) << host.describe_end() << "\n" << host.err();
    for (const int fd : closed) {
      const auto proc_fd = "/proc/" + std::to_string(host.pid()) + "/fd/" + std::to_string(fd);
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink(proc_fd, ec), "/dev/null") << fd;
    }
    EXPECT_EQ(read_text(data() / "kyr.pid"), std::to_string(host.pid()));
    EXPECT_TRUE(nlohmann::json::accept(read_text(data() / "runtime.json")));
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.wait_exit(), 0) << host.describe_end() << "\n" << host.err();
    EXPECT_TRUE(host.err().empty()) << host.err();
    EXPECT_FALSE(std::filesystem::exists(data() / "kyr.pid"));
  }
}

TEST_F(KyrHostBinaryTest, SecondHostOnTheSameDataDirectoryIsRefused) {
  const std::vector<std::string> env = {"KYR_MASTER_KEY=" + kKey};
  // An ephemeral port: another host may hold the default one.
  HostProcess first(dir_.path(), {"--data-dir", data().native(), "--log-format", "json", "--listen-addr", "127.0.0.1:0"},
                    env);
  ASSERT_TRUE(first.wait_for_output("Runtime initialized and ready")) << first.out() << first.err();

  HostProcess second(dir_.path(), {"--data-dir", data().native()}, env);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(), "Error: Another host is already running with data directory " + data().native() +
                              "\n\nCaused by:\n    " + (data() / "kyr.pid").native() +
                              " is locked by the running process " + std::to_string(first.pid()) + "\n");
  // The running host's pid file is untouched.
  EXPECT_EQ(read_text(data() / "kyr.pid"), std::to_string(first.pid()));

  ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
  // JSON lines as configured.
  std::istringstream lines(first.out());
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) {
    const auto event = nlohmann::json::parse(line);
    messages.push_back(event["fields"]["message"].get<std::string>());
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.front().starts_with("Starting KYR Runtime v"));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Received SIGINT (Ctrl+C)"), messages.end());
  // Only the release of the host's cluster follows the last line of the shutdown.
  const auto last = std::find(messages.begin(), messages.end(), "Runtime shutdown complete");
  ASSERT_NE(last, messages.end());
  for (auto after = last + 1; after != messages.end(); ++after) {
    EXPECT_EQ(*after, "MeshCluster force_shutdown: cancelling all background tasks");
  }
}

TEST_F(KyrHostBinaryTest, ConfigurationErrorExitsWithStatusOneAndTheReport) {
  HostProcess host(dir_.path(), {"--data-dir", data().native()},
                   {"KYR_NODE_ID=n", "KYR_LISTEN_ADDR=127.0.0.1:1", "KYR_MAX_CPU_CORES=many"});
  EXPECT_EQ(host.wait_exit(), 1);
  EXPECT_EQ(host.err(),
            "Error: Failed to load configuration\n\nCaused by:\n    Environment variable error: Invalid value for "
            "KYR_MAX_CPU_CORES: many\n    Invalid u32 integer: invalid digit found in string\n");
  EXPECT_TRUE(host.out().empty());
  EXPECT_TRUE(std::filesystem::is_empty(data()));
}

// A start that cannot run for want of a master key leaves the data directory as it found
// it: no trust store or audit log that a later start would take as an installation,
// no pid file, no cache; a missing directory stays missing.
TEST_F(KyrHostBinaryTest, StartWithoutAMasterKeyWritesNothing) {
  const std::filesystem::path missing = dir_.path() / "new-data";
  const struct {
    std::filesystem::path data_dir;
    std::string key;
    std::string cause;
  } cases[] = {
      {data(), "", "No master key configured. Encryption is mandatory."},
      {missing, "KYR_MASTER_KEY=abc", "it must hold 64 hexadecimal digits (32 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir.native());
    std::vector<std::string> env = {"KYR_NODE_ID=node-t", "KYR_LISTEN_ADDR=127.0.0.1:0", "NO_COLOR=1",
                                    "HOME=" + dir_.path().native()};
    if (!c.key.empty()) env.push_back(c.key);
    HostProcess host(dir_.path(), {"--data-dir", c.data_dir.native()}, env);
    EXPECT_EQ(host.wait_exit(), 1);
    EXPECT_TRUE(host.err().starts_with("Error: Failed to build runtime\n\nCaused by:\n    Operation failed: Master key "
                                       "error: Validation error: "))
        << host.err();
    EXPECT_NE(host.err().find(c.cause), std::string::npos) << host.err();
  }
  EXPECT_TRUE(std::filesystem::is_empty(data()));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A data directory that does not exist yet is made, with its missing parents.
TEST_F(KyrHostBinaryTest, MissingDataDirectoryIsCreated) {
  const std::filesystem::path fresh = dir_.path() / "a" / "data";
  HostProcess host(dir_.path(), {"--data-dir", fresh.native()},
                   {"KYR_MASTER_KEY=" + kKey, "KYR_NODE_ID=node-t", "KYR_LISTEN_ADDR=127.0.0.1:0", "NO_COLOR=1",
                    "KYR_ENABLE_RBAC=false"});
  ASSERT_TRUE(host.wait_for_output("Runtime initialized and ready")) << host.out() << host.err();
  EXPECT_EQ(read_text(fresh / "kyr.pid"), std::to_string(host.pid()));
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
}

TEST(CreateDataDirectory, MakesAPrivateDirectoryAndLeavesAnExistingOneAlone) {
  auto tmp = core::TempDir::create("kyr-data-dir-").value();
  const auto dir = tmp.path() / "p" / "data";
  ASSERT_TRUE(create_data_directory(dir));
  // A bare relative name, which has no parent to make first.
  {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    const bool made = create_data_directory("bare").has_value();
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(made);
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "bare"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ::chmod(dir.c_str(), 0750);
  ASSERT_TRUE(create_data_directory(dir));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750U);

  std::ofstream(tmp.path() / "file") << "x";
  auto under_file = create_data_directory(tmp.path() / "file" / "data");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().report(), "Error: Failed to create data directory " +
                                             (tmp.path() / "file" / "data").native() +
                                             "\n\nCaused by:\n    Not a directory\n");
}

// The log file is appended to, private, and never reached through a link planted in logs/.
TEST(OpenLogFile, AppendsToAPrivateFileAndRefusesALink) {
  auto tmp = core::TempDir::create("kyr-log-file-").value();
  HostConfig config;
  config.data_dir = tmp.path();
  derive_data_dir_paths(config);
  auto file = open_log_file(config);
  ASSERT_TRUE(file && *file);
  (*file)->write("a\n");
  *file = std::nullopt;
  const auto path = tmp.path() / "logs" / "kyr-host.log";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  file = open_log_file(config);
  ASSERT_TRUE(file && *file);
  (*file)->write("b\n");
  *file = std::nullopt;
  EXPECT_EQ(read_text(path), "a\nb\n");

  std::filesystem::remove(path);
  std::ofstream(tmp.path() / "victim") << "keep";
  std::filesystem::create_symlink(tmp.path() / "victim", path);
  auto linked = open_log_file(config);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().report().starts_with("Error: Failed to open log file " + path.native())) << linked.error().report();
  EXPECT_EQ(read_text(tmp.path() / "victim"), "keep");
}

TEST_F(KyrHostBinaryTest, CommandLineExitStatuses) {
  HostProcess help(dir_.path(), {"--help"}, {});
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_TRUE(help.out().starts_with("The KYR Host manages module execution environments")) << help.out();
  HostProcess version(dir_.path(), {"-V"}, {});
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_TRUE(version.out().starts_with("kyr-host v"));
  HostProcess unknown(dir_.path(), {"--no-such-option"}, {});
  EXPECT_EQ(unknown.wait_exit(), 2);
  EXPECT_TRUE(unknown.err().starts_with("error: unexpected argument '--no-such-option' found")) << unknown.err();
  EXPECT_TRUE(unknown.out().empty());
}


// A process's id and start time (field 22 of /proc/<pid>/stat): an id alone may be reused.
struct ProcessMark {
  pid_t pid;
  std::string started;
};

// The fields after the command name, which may hold spaces and parentheses.
std::vector<std::string> stat_fields(pid_t pid) {
  const auto text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Every live process below `root`, found through the parent ids in /proc.
std::vector<ProcessMark> descendants(pid_t root) {
  std::map<pid_t, std::vector<ProcessMark>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    const auto fields = stat_fields(pid);
    // state, ppid, ... starttime is the 20th field after the name.
    if (fields.size() < 20 || fields[0] == "Z") continue;
    children[std::stoi(fields[1])].push_back({pid, fields[19]});
  }
  std::vector<ProcessMark> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    for (const auto& child : children[parent]) {
      found.push_back(child);
      queue.push_back(child.pid);
    }
  }
  return found;
}

bool still_running(const ProcessMark& mark) {
  const auto fields = stat_fields(mark.pid);
  return fields.size() >= 20 && fields[0] != "Z" && fields[19] == mark.started;
}

// As scripts/run starts it on a data directory without its own modules.toml: the
// examples' manifest and bundles copied in, signatures off, a key file. SIGTERM ends it within the shutdown
// deadline, leaving no process it started, no socket and no pid file.
TEST_F(KyrHostBinaryTest, StartedAsTheRunScriptDoesWithTheExamplesItStopsCleanly) {
  const auto key = data() / "master.key";
  std::ofstream(key) << kKey;
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto examples = std::filesystem::path(KYR_BINARY_DIR) / "examples";
  std::filesystem::copy_file(examples / "modules.toml", data() / "modules.toml");
  std::filesystem::create_directories(data() / "modules" / "examples");
  for (const char* kind : {"native", "process", "wasm"}) {
    const std::string name = std::string("echo-") + kind + ".kyrz";
    std::filesystem::copy_file(examples / name, data() / "modules" / "examples" / name);
  }
  HostProcess host(dir_.path(), {"--data-dir", "./data"},
                   {"KYR_MASTER_KEY_FILE=" + key.native(), "KYR_NODE_ID=node-1", "KYR_LISTEN_ADDR=127.0.0.1:0",
                    "KYR_REQUIRE_SIGNATURES=false", "NO_COLOR=1", "HOME=" + dir_.path().native()});
  ASSERT_TRUE(host.wait_for_output("Runtime initialized and ready")) << host.out() << host.err();
  const auto started = descendants(host.pid());
  // The WebAssembly example opened the engine's library.
  EXPECT_TRUE(maps_engine_library(host.pid()));
  // The process example runs as the host's child where it can be sandboxed.
  if (core::process::landlock_abi_version()) {
    EXPECT_FALSE(started.empty()) << host.out();
  }

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  // The host's own shutdown ends within its deadline. The process exit after it is the
  // sanitizers' (the leak scan and freeing of a sanitized heap take seconds under load),
  // so it gets the usual limit.
  EXPECT_TRUE(host.wait_for_output("Runtime shutdown complete", std::chrono::seconds(15))) << host.out() << host.err();
  EXPECT_EQ(host.wait_exit(), 0) << host.describe_end() << "\n" << host.out() << host.err();
  for (const auto& child : started) EXPECT_FALSE(still_running(child)) << "left running: " << child.pid;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data() / "kyr.sock")));
  EXPECT_FALSE(std::filesystem::exists(data() / "kyr.pid"));
  // Standard error holds the first-run RBAC bootstrap's console lines and nothing else.
  std::istringstream err(host.err());
  for (std::string line; std::getline(err, line);) {
    EXPECT_TRUE(line.empty() || line.starts_with("\u2713 ") || line.starts_with("\u26a0 ") || line.starts_with("  "))
        << line;
  }
  EXPECT_TRUE(host.err().starts_with("\u2713 Fresh installation detected - bootstrapping RBAC...\n")) << host.err();
  // A clean stop is no error.
  EXPECT_EQ(host.out().find(" ERROR "), std::string::npos) << host.out();
}

}  // namespace
}  // namespace kyr::host
