// What the real kyr-host reports of its modules' states: `kyr status`, `kyr module list`
// and the admin replies name each module's lifecycle state in one vocabulary. A process
// module that keeps crashing is FAILED once supervision gives it up, a module whose load
// failed is FAILED with the load's error and never listed as running, and the last crash
// (its process id and exit status) or the last failed development reload is the
// module's last error.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/text_table.hpp"
#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/security/crypto_sha256.hpp"
#include "host/version.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/example_modules.hpp"
#include "support/golden_file.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/printed_table.hpp"
#include "support/standalone_host.hpp"
#include "support/read_text.hpp"

namespace kyr::host::module_state_report_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The process fixture's mode by its name: it exits with status 3 a second after each start.
constexpr const char* kCrasher = "exit-after-init";

fs::path golden_dir() { return fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "host" / "module_state"; }

using test::cells_of;
using test::lines_of;

// A member's text; empty when it is absent or no text.
std::string text_of(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class ModuleStateReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    // A root host starts process modules as an unprivileged user, who must pass through.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(data() / "modules");
    ASSERT_EQ(test::run_kyr_process(home(), home(), {"identity", "init"}, {"NO_COLOR=1"}).status, 0);
  }
  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path home() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }

  void start() {
    host_.emplace(home(), std::vector<std::string>{"--data-dir", data().native()},
                  test::standalone_host_env(home(), {"KYR_ENABLE_RBAC=true"}));
    ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out() << host_->err();
  }
  void stop() {
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(host_->wait_exit(), 0) << host_->describe_end();
    host_.reset();
  }

  test::KyrRun kyr(std::vector<std::string> args) {
    if (args.front() != "bundle") args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(home(), home(), std::move(args), {"NO_COLOR=1"});
  }
  // `kyr --json status`: {"modules": [...], "status": getStatus}.
  Json status_json() {
    const auto run = kyr({"--json", "status"});
    auto reply = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << run.err << run.out;
    return reply.is_discarded() ? Json::object() : reply;
  }
  // Every listed row of `name`.
  std::vector<Json> rows_of(const Json& status, const std::string& name) {
    std::vector<Json> out;
    for (const auto& m : status.value("modules", Json::array())) {
      if (m.value("name", "") == name) out.push_back(m);
    }
    return out;
  }
  std::string state_of(const std::string& name) {
    const auto rows = rows_of(status_json(), name);
    return rows.size() == 1 ? text_of(rows.front(), "status") : "rows: " + std::to_string(rows.size());
  }

  // A native bundle whose library is no shared object: its load fails on every start.
  void write_broken_native_bundle() {
    const auto dir = dir_.path() / "broken-native";
    fs::create_directories(dir / "bin");
    const std::string library(4096, 'x');
    std::ofstream(dir / "bin" / "libbroken.so", std::ios::binary) << library;
    std::ofstream(dir / "kyr.tarn") << "schema_version = \"3.0\"\n[module]\nname = \"broken-native\"\n"
                                       "version = \"1.0.0\"\ndescription = \"d\"\nauthor = \"a\"\nlicense = \"MIT\"\n"
                                       "runtime_targets = [\"native\"]\n[provides]\nservices = [\"broken.native\"]\n"
                                       "[services.\"broken.native\"]\ndescription = \"e\"\ninput = \"text\"\n"
                                       "output = \"text\"\ntimeout_ms = 1000\n"
                                       "[artifacts.native]\npath = \"libbroken.so\"\nsha256 = \""
                                    << core::security::sha256_hex(library) << "\"\nsize_bytes = " << library.size()
                                    << "\n";
    const auto packed = kyr({"bundle", "pack", dir.native(), "-o", (data() / "modules" / "broken-native.kyrz").native()});
    ASSERT_EQ(packed.status, 0) << packed.err << packed.out;
  }

  // The printed screen with what changes from run to run masked: the uptime, the
  // version, memory, process ids, instance ids, temporary paths and the system module's
  // own services; rows in name order, aligned again as the client aligns them. A screen
  // `with_summary` has lines of its own above a blank line and the table.
  std::string masked(const std::string& printed, bool with_summary) {
    const std::string version = version_text();
    const auto mask = [&](std::string text) {
      for (std::size_t at; (at = text.find(dir_.path().native())) != std::string::npos;) {
        text.replace(at, dir_.path().native().size(), "<dir>");
      }
      for (std::size_t at; (at = text.find(version)) != std::string::npos;) text.replace(at, version.size(), "<version>");
      text = std::regex_replace(text, std::regex("pid [0-9]+"), "pid <pid>");
      text = std::regex_replace(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
                                "<uuid>");
      return std::regex_replace(text, std::regex("\\.tmp[A-Za-z0-9]+"), ".tmp<x>");
    };
    std::string out;
    const auto lines = lines_of(printed);
    std::size_t i = 0;
    if (with_summary) {
      for (; i < lines.size() && !lines[i].empty(); ++i) {
        out += lines[i].starts_with("Uptime:") ? std::string("Uptime:  <uptime>") : mask(lines[i]);
        out += "\n";
      }
      for (; i < lines.size() && lines[i].empty(); ++i) out += "\n";
    }
    if (i == lines.size()) return out;
    const auto header = cells_of(lines[i]);
    std::vector<std::vector<std::string>> rows;
    for (++i; i < lines.size(); ++i) {
      auto cells = cells_of(lines[i]);
      for (std::size_t c = 0; c < cells.size() && c < header.size(); ++c) {
        if (header[c] == "MEMORY" && cells[c] != "-") cells[c] = "<memory>";
        if (header[c] == "PROVIDES" && cells[0] == "sys") cells[c] = "<sys services>";
        cells[c] = mask(cells[c]);
      }
      rows.push_back(std::move(cells));
    }
    std::sort(rows.begin(), rows.end());
    return out + cli::format_table(header, rows);
  }

  core::TempDir dir_ = core::TempDir::create("kyr-module-state-").value();
  std::optional<test::HostProcess> host_;
};

// One process module that crashes at every start, one native module that runs, one
// whose library does not load. The crashing module is given up after five restarts and
// reads FAILED with its last crash; the broken one reads FAILED with its load error,
// also after a restart of the host, listed once.
TEST_F(ModuleStateReport, CrashesPastTheRestartLimitAndFailedLoadsReadFailed) {
  test::copy_examples(data());
  write_broken_native_bundle();
  test::write_events_module(data() / "modules" / kCrasher, kCrasher);
  std::ofstream(data() / "modules.toml") << "version = \"1.0\"\n"
                                            "[[modules]]\nbundle = \"examples/echo-native.kyrz\"\n"
                                            "[[modules]]\nbundle = \"broken-native.kyrz\"\n"
                                            "[[modules]]\nbundle = \"" << kCrasher << "\"\n";
  start();

  // A load that failed is no running module: FAILED, with the loader's words.
  auto status = status_json();
  auto broken = rows_of(status, "broken-native");
  ASSERT_EQ(broken.size(), 1U) << status.dump(2);
  EXPECT_EQ(broken[0]["status"], "FAILED") << broken[0].dump();
  EXPECT_EQ(broken[0]["state"], "FAILED") << broken[0].dump();
  EXPECT_NE(text_of(broken[0], "last_error").find("invalid ELF header"), std::string::npos) << broken[0].dump();
  EXPECT_EQ(state_of("echo-native"), "READY");
  EXPECT_EQ(status["status"]["modules_failed"], 1) << status.dump(2);
  EXPECT_EQ(status["status"]["health"], "degraded") << status.dump(2);

  // Five restarts (1 + 2 + 4 + 8 + 16 s of back-off), then supervision gives up.
  ASSERT_TRUE(host_->wait_for_output("Restart rate limit exceeded - marking module as FAILED", 150s)) << host_->out();
  ASSERT_TRUE(test::eventually([&] { return state_of(kCrasher) == "FAILED"; }, 20s)) << status_json().dump(2);
  status = status_json();
  EXPECT_EQ(status["status"]["modules_failed"], 2) << status.dump(2);
  EXPECT_EQ(status["status"]["health"], "degraded") << status.dump(2);
  const auto crasher = rows_of(status, kCrasher).at(0);
  EXPECT_EQ(crasher["restarts"], 5);

  // The crash line names the process and how it ended; the last error says the same.
  const std::regex crash_line("Process crashed or exited unexpectedly[^\\n]* pid=([0-9]+)[^\\n]*exit_status=3");
  std::smatch last_crash;
  const std::string out = host_->out();
  for (std::sregex_iterator it(out.begin(), out.end(), crash_line), end; it != end; ++it) last_crash = *it;
  ASSERT_FALSE(last_crash.empty()) << out;
  const std::string pid = last_crash[1];
  EXPECT_NE(pid, "0");
  EXPECT_EQ(text_of(crasher, "last_error"),
            "pid " + pid + " exited with status 3; restart rate limit exceeded after 5 restarts")
      << crasher.dump();

  // The screens an operator reads, in the lifecycle's words.
  const auto screen = kyr({"status"});
  ASSERT_EQ(screen.status, 0) << screen.err;
  test::expect_golden(golden_dir() / "status.txt", masked(screen.out, true));
  const auto list = kyr({"module", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  test::expect_golden(golden_dir() / "module_list.txt", masked(list.out, false));

  // After a restart of the host: each module once, the broken one FAILED again.
  stop();
  start();
  status = status_json();
  for (const char* name : {"sys", "echo-native", "broken-native", kCrasher}) {
    EXPECT_EQ(rows_of(status, name).size(), 1U) << name << "\n" << status.dump(2);
  }
  broken = rows_of(status, "broken-native");
  ASSERT_EQ(broken.size(), 1U);
  EXPECT_EQ(broken[0]["status"], "FAILED") << broken[0].dump();
  EXPECT_NE(text_of(broken[0], "last_error").find("invalid ELF header"), std::string::npos) << broken[0].dump();
  stop();
}

// A development reload whose new manifest does not read keeps the module running; the
// failure is its last error until a reload succeeds.
TEST_F(ModuleStateReport, AFailedDevelopmentReloadIsTheModulesLastError) {
  const auto dir = data() / "modules" / "events-a";
  test::write_events_module(dir, "events-a");
  std::ofstream(data() / "modules.toml") << "version = \"1.0\"\n[[modules]]\nbundle = \"events-a\"\n";
  start();
  ASSERT_TRUE(test::eventually([&] { return state_of("events-a") == "READY"; }, 30s)) << status_json().dump(2);
  EXPECT_TRUE(rows_of(status_json(), "events-a").at(0)["last_error"].is_null());

  const std::string manifest = test::read_text(dir / "kyr.tarn");
  std::ofstream(dir / "kyr.tarn", std::ios::app) << "\n[module\n";
  Json row;
  ASSERT_TRUE(test::eventually(
      [&] {
        row = rows_of(status_json(), "events-a").at(0);
        return row["last_error"].is_string();
      },
      60s))
      << host_->out();
  EXPECT_EQ(row["status"], "READY") << row.dump();
  EXPECT_TRUE(text_of(row, "last_error").starts_with("Reload failed: Invalid manifest: ")) << row.dump();
  const auto screen = kyr({"status"});
  EXPECT_NE(screen.out.find("Reload failed: Invalid manifest: "), std::string::npos) << screen.out;

  // Mended, the module reloads as a new instance, without the old error.
  std::ofstream(dir / "kyr.tarn", std::ios::trunc) << manifest << "\n# mended\n";
  ASSERT_TRUE(host_->wait_for_output("Module reloaded successfully: events-a@1.0.0", 60s)) << host_->out();
  ASSERT_TRUE(test::eventually([&] { return state_of("events-a") == "READY"; }, 30s)) << status_json().dump(2);
  EXPECT_TRUE(rows_of(status_json(), "events-a").at(0)["last_error"].is_null()) << status_json().dump(2);
  stop();
}

}  // namespace
}  // namespace kyr::host::module_state_report_test
