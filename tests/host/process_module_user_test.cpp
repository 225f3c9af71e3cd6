// A root host runs its process modules as process_module_user (nobody here): when that
// user cannot reach a module's files, the module fails naming the path, the user and the
// fix, once at start-up for the data directory and at each start for the module's own
// files, and the host and its other modules run on. The real kyr-host, as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/events_module.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/standalone_host.hpp"

namespace kyr::host::process_module_user_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBootstrapped = "Manifest bootstrap complete: ";

class ProcessModuleUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only a root host runs its modules as another user";
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    fs::permissions(base_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    open_dir(base_ / "open");
    fs::create_directory(locked());
    fs::permissions(locked(), fs::perms::owner_all, fs::perm_options::replace);
    const auto identity = test::run_kyr_process(base_, base_, {"identity", "init"}, {"NO_COLOR=1"});
    ASSERT_EQ(identity.status, 0) << identity.err;
  }

  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  // Closed to everyone but its owner (root).
  fs::path locked() const { return base_ / "locked"; }

  static void open_dir(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, static_cast<fs::perms>(0755));
  }

  // The events module `name` as a development directory in `parent`.
  static fs::path module_in(const fs::path& parent, const std::string& name) {
    const auto dir = parent / name;
    test::write_events_module(dir, name);
    for (const auto& d : {dir, dir / "bin"}) fs::permissions(d, static_cast<fs::perms>(0755));
    return dir;
  }

  void start(const fs::path& data, const std::vector<fs::path>& modules) {
    open_dir(data);
    std::ofstream toml(data / "modules.toml");
    toml << "version = \"1.0\"\n";
    for (const auto& m : modules) toml << "[[modules]]\nbundle = \"" << m.string() << "\"\n";
    toml.close();
    data_ = data;
    host_.emplace(base_, std::vector<std::string>{"--data-dir", data.native()},
                  test::standalone_host_env(base_, {"KYR_ENABLE_RBAC=true"}));
  }

  void stop() {
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(host_->wait_exit(), 0) << host_->out();
    host_.reset();
  }

  // The bootstrap's refusal of the module at `path`, empty when there is none.
  std::string refusal_of(const fs::path& path) const {
    const std::string out = host_->out();
    const std::string mark = "Failed to register " + path.string() + ": ";
    const auto at = out.find(mark);
    if (at == std::string::npos) return {};
    return out.substr(at, out.find('\n', at) - at);
  }

  std::string ask(const std::string& service) {
    const auto call = test::send_echo(base_, data_, service, "subscribe:news.*", 20000ms);
    return call.answered ? call.echoed : "no answer: " + call.error;
  }

  // The text both the start-up check and a failing module give for `target`.
  static std::string unreachable(const fs::path& target, const fs::path& closed) {
    return "Process modules run as nobody, who cannot reach " + target.string() +
           ": nobody has no search permission on " + closed.string() + "; allow it with chmod o+x " +
           closed.string() + ", or set process_module_user to a user who can reach it";
  }

  core::TempDir dir_ = core::TempDir::create("kyr-module-user-").value();
  fs::path base_ = fs::canonical(dir_.path());
  fs::path data_;
  std::optional<test::HostProcess> host_;
};

// A development module under a directory closed to nobody fails naming its program, the
// user and both ways out, where it used to fail with a bare "Permission denied"; its
// neighbour runs and the host answers. Opened as the text says, it runs at the next start.
TEST_F(ProcessModuleUser, AModuleUnderAClosedDirectoryFailsNamingThePathTheUserAndTheFix) {
  const auto reachable = module_in(base_ / "open", "events-a");
  const auto closed = module_in(locked(), "events-b");
  start(base_ / "data", {reachable, closed});
  ASSERT_TRUE(host_->wait_for_output(kBootstrapped, 120s)) << host_->out() << host_->err();

  const std::string refusal = refusal_of(closed);
  EXPECT_NE(refusal.find(unreachable(closed / "bin" / "process_fixture", locked())), std::string::npos)
      << refusal << "\n" << host_->out();
  EXPECT_EQ(refusal.find("Permission denied"), std::string::npos) << refusal;
  EXPECT_EQ(refusal_of(reachable), "") << host_->out();
  EXPECT_EQ(ask("events.a"), "subscribed");
  // The data directory is within reach: the start-up check has nothing to say.
  EXPECT_EQ(test::occurrences(host_->out(), "who cannot reach " + data_.string()), 0U) << host_->out();
  stop();

  fs::permissions(locked(), fs::perms::others_exec, fs::perm_options::add);
  start(base_ / "data", {reachable, closed});
  ASSERT_TRUE(host_->wait_for_output(kBootstrapped, 120s)) << host_->out() << host_->err();
  EXPECT_EQ(refusal_of(closed), "") << host_->out();
  EXPECT_EQ(ask("events.b"), "subscribed");
}

// A data directory whose parent is closed to nobody: the start-up says so once, and the
// host starts all the same; a bundle, unpacked under the data directory, fails naming the
// same directory, while a development module outside it runs.
TEST_F(ProcessModuleUser, ADataDirectoryOutOfReachIsReportedOnceAtStartAndTheHostStillStarts) {
  const auto packed_from = module_in(base_ / "open", "events-c");
  const auto bundle = base_ / "open" / "events-c.kyrz";
  const auto pack = test::run_kyr_process(base_, base_, {"bundle", "pack", packed_from.native(), "-o", bundle.native()},
                                          {"NO_COLOR=1"});
  ASSERT_EQ(pack.status, 0) << pack.err << pack.out;
  const auto reachable = module_in(base_ / "open", "events-a");
  const fs::path data = locked() / "data";
  start(data, {bundle, reachable});
  ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out() << host_->err();
  ASSERT_TRUE(host_->wait_for_output(kBootstrapped, 120s)) << host_->out();

  const std::string out = host_->out();
  EXPECT_EQ(test::occurrences(out, unreachable(data, locked())), 1U) << out;
  const std::string refusal = refusal_of(bundle);
  EXPECT_NE(refusal.find("Process modules run as nobody, who cannot reach " + (data / "tmp").string()),
            std::string::npos)
      << refusal << "\n" << out;
  EXPECT_NE(refusal.find("nobody has no search permission on " + locked().string() + "; allow it with chmod o+x " +
                         locked().string() + ", or set process_module_user"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(ask("events.a"), "subscribed");
}

}  // namespace
}  // namespace kyr::host::process_module_user_test
