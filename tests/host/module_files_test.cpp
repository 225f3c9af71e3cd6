// A process module reaches none of the host's data directory and none of another
// module's files, whatever its manifest's sandbox names: the real kyr-host on a data
// directory of its own, loading process modules from modules.toml and from an operator's
// deployment.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace kyr::host::module_files_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kBootstrapped = "Manifest bootstrap complete: ";
constexpr const char* kOnlyOwnScratch = "; a module reaches only its own scratch directory";

std::string list_of(const fs::path& path) { return "[\"" + path.string() + "\"]"; }

class ModuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root host runs its modules as an unprivileged user, who must pass through here.
    fs::permissions(base_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(modules());
    const auto identity = test::run_kyr_process(base_, base_, {"identity", "init"}, {"NO_COLOR=1"});
    ASSERT_EQ(identity.status, 0) << identity.err;
  }

  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path data() const { return base_ / "data"; }
  fs::path modules() const { return data() / "modules"; }

  // The events module `name` in its folder under the data directory, with these lines in
  // its [sandbox] table, declared in modules.toml.
  void declare(const std::string& name, const std::string& sandbox = {}) {
    test::write_events_module(modules() / name, name, {}, sandbox);
    declared_ += "[[modules]]\nbundle = \"" + name + "\"\n";
  }

  void start() {
    std::ofstream(data() / "modules.toml") << "version = \"1.0\"\n" << declared_;
    host_.emplace(base_, std::vector<std::string>{"--data-dir", data().native()},
                  std::vector<std::string>{std::string("KYR_MASTER_KEY=") + kKey, "KYR_NODE_ID=node-1",
                                           "KYR_LISTEN_ADDR=127.0.0.1:0", "KYR_REQUIRE_SIGNATURES=false",
                                           "KYR_ENABLE_RBAC=true", "NO_COLOR=1", "HOME=" + base_.native()});
  }

  test::KyrRun kyr(std::vector<std::string> args) {
    if (args.front() != "bundle") args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(base_, base_, std::move(args), {"NO_COLOR=1"});
  }

  // The bootstrap's line about the module in `name`'s folder, empty when it has none.
  std::string refusal_of(const std::string& name) const {
    const std::string out = host_->out();
    const std::string mark = "Failed to register " + (modules() / name).string() + ": ";
    const auto at = out.find(mark);
    if (at == std::string::npos) return {};
    return out.substr(at, out.find('\n', at) - at);
  }

  std::string ask(const std::string& service, const std::string& order) {
    const auto call = test::send_echo(base_, data(), service, order, 20000ms);
    return call.answered ? call.echoed : "no answer: " + call.error;
  }

  core::TempDir dir_ = core::TempDir::create("kyr-module-files-").value();
  // Canonical, so that only the paths a case spells through a link show as resolved.
  fs::path base_ = fs::canonical(dir_.path());
  std::string declared_;
  std::optional<test::HostProcess> host_;
};

// Each manifest names the data directory, a parent of it or another module's folder,
// directly, through a link, with ".." or through a path that does not exist yet: each is
// refused as it loads, through modules.toml and through the admin socket alike. The check
// comes before the kernel's sandbox is asked for, so it holds without Landlock too.
TEST_F(ModuleFiles, SandboxPathsReachingHostOrModuleFilesAreRefusedAtLoad) {
  const fs::path victim = modules() / "events-a";
  declare("events-a");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(victim, base_ / "alias");
  struct Row {
    std::string name;
    std::string key;
    fs::path path;
    std::string error;
  };
  const auto named = [](const std::string& key, const fs::path& path) {
    return "sandbox." + key + " path '" + path.string() + "'";
  };
  const std::string into_victim = " reaches into another module's folder '" + victim.string() + "'";
  const std::string contains_data = " contains the host's data directory";
  const std::vector<Row> rows = {
      {"events-d", "fs_read", data(), named("fs_read", data()) + contains_data + kOnlyOwnScratch},
      {"events-e", "fs_write", base_, named("fs_write", base_) + contains_data + kOnlyOwnScratch},
      {"events-f", "fs_read", victim / "scratch", named("fs_read", victim / "scratch") + into_victim + kOnlyOwnScratch},
      {"events-g", "fs_write", victim, named("fs_write", victim) + into_victim + kOnlyOwnScratch},
      {"events-h", "fs_read", base_ / "alias" / "scratch",
       named("fs_read", base_ / "alias" / "scratch") + " (resolved to '" + (victim / "scratch").string() + "')" +
           into_victim + kOnlyOwnScratch},
      {"events-i", "fs_read", base_ / "later" / "file",
       named("fs_read", base_ / "later" / "file") + " does not exist, so its rule would cover '" + base_.string() +
           "', which" + contains_data + kOnlyOwnScratch},
      {"events-j", "fs_write", data() / "local",
       named("fs_write", data() / "local") + " lies inside the host's data directory" + kOnlyOwnScratch},
      {"events-k", "fs_read", modules() / "events-k" / "bin",
       named("fs_read", modules() / "events-k" / "bin") +
           " lies in the module's own folder outside its scratch directory" + kOnlyOwnScratch},
      // The manifest's own check refuses ".." before the sandbox sees the path.
      {"events-l", "fs_read", base_ / "elsewhere" / ".." / "data",
       "sandbox.fs_read path must not contain '..' components: '" + (base_ / "elsewhere" / ".." / "data").string() +
           "'"},
  };
  for (const auto& row : rows) declare(row.name, row.key + " = " + list_of(row.path) + "\n");
  // The same manifest as an operator's bundle, deployed through the admin socket.
  const fs::path bundled = base_ / "events-m";
  test::write_events_module(bundled, "events-m", {}, "fs_read = " + list_of(base_) + "\n");
  const fs::path bundle = base_ / "events-m.kyrz";
  const auto packed = kyr({"bundle", "pack", bundled.native(), "-o", bundle.native()});
  ASSERT_EQ(packed.status, 0) << packed.err << packed.out;

  start();
  ASSERT_TRUE(host_->wait_for_output(kBootstrapped, 120s)) << host_->out() << host_->err();
  for (const auto& row : rows) {
    const std::string line = refusal_of(row.name);
    EXPECT_NE(line.find(row.error), std::string::npos) << row.name << " wanted: " << row.error << "\ngot: " << line;
  }
  const auto deployed = kyr({"module", "deploy", bundle.native()});
  EXPECT_NE(deployed.status, 0) << deployed.out;
  EXPECT_NE((deployed.out + deployed.err).find(named("fs_read", base_) + contains_data + kOnlyOwnScratch),
            std::string::npos)
      << deployed.out << deployed.err;
}

// With a legal sandbox path, and write access to its own scratch, a module still cannot
// list, read or write another module's scratch; that scratch is its module user's alone
// (0700) even where an older one was left open to others.
TEST_F(ModuleFiles, AModuleCannotReachAnotherModulesScratch) {
  if (auto abi = core::process::landlock_abi_version(); !abi) GTEST_SKIP() << "process modules need Landlock";
  const fs::path shared = base_ / "shared";
  fs::create_directories(shared);
  std::ofstream(shared / "note") << "open to all";
  fs::permissions(shared / "note", fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  const fs::path victim_scratch = modules() / "events-a" / "scratch";
  declare("events-a");
  fs::create_directories(victim_scratch);
  fs::permissions(victim_scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  declare("events-b", "fs_read = " + list_of(shared) + "\nfs_write = " +
                          list_of(modules() / "events-b" / "scratch" / "cache") + "\n");

  start();
  ASSERT_TRUE(host_->wait_for_output(std::string(kBootstrapped) + "2/2 registered", 120s))
      << host_->out() << host_->err();
  ASSERT_EQ(ask("events.a", "file-write:secret:hush"), "written");
  EXPECT_EQ(ask("events.a", "file-read:secret"), "hush");
  EXPECT_EQ(ask("events.b", "file-read:" + (shared / "note").string()), "open to all");

  const std::string secret = (victim_scratch / "secret").string();
  for (const auto& order : {"file-read:" + secret, "file-list:" + victim_scratch.string(),
                            "file-write:" + (victim_scratch / "planted").string() + ":x",
                            "file-list:" + data().string()}) {
    EXPECT_TRUE(ask("events.b", order).starts_with("refused: ")) << order;
  }
  EXPECT_FALSE(fs::exists(victim_scratch / "planted"));

  struct stat st {};
  ASSERT_EQ(::stat(victim_scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  EXPECT_EQ(st.st_uid, nobody != nullptr ? nobody->pw_uid : ::geteuid());
}

}  // namespace
}  // namespace kyr::host::module_files_test
