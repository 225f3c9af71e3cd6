// A host restarts into the modules and the data it had: the real kyr-host on one data
// directory, started again and again, stopped cleanly or killed at any moment (during
// the bootstrap, during a deployment), with the three examples from modules.toml and a
// process module an operator deployed through the admin socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/example_modules.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/running_programs.hpp"

namespace kyr::host::restart_identity_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kReady = "Runtime initialized and ready";
// What the module the operator deploys needs besides the event bus.
constexpr const char* kStores =
    "local_store.read = true\nlocal_store.write = true\nblob_store.read = true\nblob_store.write = true\n";

class RestartIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    // A host run as root starts process modules as an unprivileged user, who must be able
    // to pass through the directories above the data directory.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(data());
    const auto identity = test::run_kyr_process(home(), home(), {"identity", "init"}, {"NO_COLOR=1"});
    ASSERT_EQ(identity.status, 0) << identity.err;
  }

  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path home() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }

  // The events module packed as a bundle, as an operator would deploy it.
  fs::path events_bundle() {
    const auto dir = dir_.path() / "events-a";
    test::write_events_module(dir, "events-a", kStores);
    const auto bundle = dir_.path() / "events-a.kyrz";
    const auto packed = kyr({"bundle", "pack", dir.native(), "-o", bundle.native()});
    EXPECT_EQ(packed.status, 0) << packed.err << packed.out;
    return bundle;
  }

  void start() {
    host_.emplace(dir_.path(), std::vector<std::string>{"--data-dir", data().native()},
                  std::vector<std::string>{std::string("KYR_MASTER_KEY=") + kKey, "KYR_NODE_ID=node-1",
                                           "KYR_LISTEN_ADDR=127.0.0.1:0", "KYR_REQUIRE_SIGNATURES=false",
                                           "KYR_ENABLE_RBAC=true", "NO_COLOR=1", "HOME=" + home().native()});
  }
  bool start_ready() {
    start();
    return host_->wait_for_output(kReady, 120s);
  }
  void stop_cleanly() {
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(host_->wait_exit(), 0) << host_->describe_end() << host_->out();
    host_.reset();
  }
  void kill9() {
    (void)host_->wait_exit(30s, SIGKILL);
    host_.reset();
  }

  test::KyrRun kyr(std::vector<std::string> args) {
    if (args.front() != "bundle") args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(home(), home(), std::move(args), {"NO_COLOR=1"});
  }

  // The registered modules: name to the rows listed under it.
  std::map<std::string, std::vector<Json>> listed() {
    const auto run = kyr({"module", "list", "--json"});
    const auto reply = Json::parse(run.out, nullptr, false);
    std::map<std::string, std::vector<Json>> by_name;
    if (run.status != 0 || reply.is_discarded() || !reply.contains("modules")) {
      ADD_FAILURE() << run.err << run.out;
      return by_name;
    }
    for (const auto& module : reply["modules"]) by_name[module.value("name", "")].push_back(module);
    return by_name;
  }

  test::EchoCall ask(const std::string& order) { return test::send_echo(home(), data(), "events.a", order, 20000ms); }

  // Exactly the four modules and the system module, each once and running here, and each
  // process module's program running once.
  void expect_one_of_each(const std::string& when) {
    SCOPED_TRACE(when);
    const auto modules = listed();
    EXPECT_EQ(modules.size(), 5U);
    for (const char* name : {"sys", "echo-native", "echo-process", "echo-wasm", "events-a"}) {
      const auto it = modules.find(name);
      ASSERT_NE(it, modules.end()) << name << " missing\n" << host_->out();
      ASSERT_EQ(it->second.size(), 1U) << name << ": " << Json(it->second).dump();
      if (std::string(name) == "sys") continue;
      EXPECT_EQ(it->second.front().value("status", ""), "READY") << it->second.front().dump();
      EXPECT_EQ(it->second.front().value("node", ""), "node-1") << it->second.front().dump();
    }
    // A process just restored may still be starting: its program is counted once it runs.
    std::map<std::string, int> programs;
    test::eventually([&] { return (programs = test::programs_running_under(dir_.path())).size() == 2; }, 20s);
    EXPECT_EQ(programs, (std::map<std::string, int>{{"echo", 1}, {"process_fixture", 1}}));
    EXPECT_EQ(ask("local-get:kept").echoed, "value");
  }

  core::TempDir dir_ = core::TempDir::create("kyr-restart-").value();
  std::optional<test::HostProcess> host_;
};

// Twenty starts of one data directory, stopped in turn cleanly and by SIGKILL, with a
// SIGKILL during the bootstrap and one during a deployment on the way: each start ends in
// the same modules, one instance each, and the deployed module keeps its local store.
TEST_F(RestartIdentity, TwentyStartsKeepOneInstanceOfEachModule) {
  test::copy_examples(data());
  const auto bundle = events_bundle();
  ASSERT_TRUE(start_ready()) << host_->out() << host_->err();
  const auto deployed = kyr({"module", "deploy", bundle.native()});
  ASSERT_EQ(deployed.status, 0) << deployed.err << deployed.out;
  ASSERT_EQ(ask("local-set:kept:value").echoed, "stored");
  expect_one_of_each("first start");

  for (int round = 1; round < 20; ++round) {
    if (round % 2 == 1) {
      kill9();
    } else {
      stop_cleanly();
    }
    if (round == 7 || round == 13) {
      // Killed while the bootstrap deploys the examples.
      start();
      ASSERT_TRUE(host_->wait_for_output("Registering module from bundle: ", 120s)) << host_->out();
      kill9();
    }
    ASSERT_TRUE(start_ready()) << "round " << round << "\n" << host_->out() << host_->err();
    if (round == 10) {
      // Killed while the operator deploys the module again: afterwards, deployed once.
      auto again = std::async(std::launch::async, [&] { return kyr({"module", "deploy", bundle.native()}); });
      EXPECT_TRUE(host_->wait_for_output("Registering module from bundle: " + bundle.native(), 60s)) << host_->out();
      kill9();
      (void)again.get();
      ASSERT_TRUE(start_ready()) << host_->out() << host_->err();
      if (!listed().contains("events-a")) {
        const auto redeployed = kyr({"module", "deploy", bundle.native()});
        ASSERT_EQ(redeployed.status, 0) << redeployed.err << redeployed.out;
      }
    }
    expect_one_of_each("round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
  // Deploying the same bundle again takes over its instance, as a start does.
  const auto before = listed().at("events-a").front().value("instance", "");
  const auto again = kyr({"module", "deploy", bundle.native()});
  ASSERT_EQ(again.status, 0) << again.err << again.out;
  EXPECT_EQ(listed().at("events-a").front().value("instance", ""), before);
  expect_one_of_each("after a repeated deployment");
  stop_cleanly();
}

// A new modules.toml replaces the examples: they leave the registry and their stores go;
// the operator's module stays.
TEST_F(RestartIdentity, ReplacingModulesTomlRemovesTheExamplesAndKeepsTheDeployedModule) {
  test::copy_examples(data());
  const auto bundle = events_bundle();
  ASSERT_TRUE(start_ready()) << host_->out() << host_->err();
  ASSERT_EQ(kyr({"module", "deploy", bundle.native()}).status, 0);
  ASSERT_EQ(ask("local-set:kept:value").echoed, "stored");
  stop_cleanly();

  // Its own module in place of the examples: the events module as a directory, events-b.
  test::write_events_module(data() / "modules" / "events-b", "events-b", kStores);
  std::ofstream(data() / "modules.toml") << "version = \"1.0\"\n[[modules]]\nbundle = \"events-b\"\n";
  fs::create_directories(data() / "local" / "gone@1.0.0");
  std::ofstream(data() / "local" / "gone@1.0.0" / "store.db") << "x";
  ASSERT_TRUE(start_ready()) << host_->out() << host_->err();
  const auto modules = listed();
  EXPECT_FALSE(modules.contains("echo-native"));
  EXPECT_FALSE(modules.contains("echo-process"));
  EXPECT_FALSE(modules.contains("echo-wasm"));
  ASSERT_TRUE(modules.contains("events-b"));
  ASSERT_TRUE(modules.contains("events-a"));
  EXPECT_EQ(modules.at("events-a").size(), 1U);
  EXPECT_EQ(test::occurrences(host_->out(), "no longer declared in modules.toml"), 3U) << host_->out();
  EXPECT_EQ(test::send_echo(home(), data(), "events.b", "local-get:kept", 20000ms).echoed, "missing");
  EXPECT_EQ(ask("local-get:kept").echoed, "value");
  // The stores of what is no longer registered are gone, the deployed module's stays.
  EXPECT_FALSE(fs::exists(data() / "local" / "gone@1.0.0"));
  EXPECT_TRUE(fs::exists(data() / "local" / "events-a@1.0.0" / "store.db"));
  stop_cleanly();
}

// A module's local store, its blobs and its subscription across a restart and a
// development reload: the values read back, one publish gives one delivery, and nothing
// is delivered to an instance that is gone.
TEST_F(RestartIdentity, StoresAndSubscriptionsOutliveARestartAndADevelopmentReload) {
  test::write_events_module(data() / "modules" / "events-a", "events-a", kStores);
  std::ofstream(data() / "modules.toml") << "version = \"1.0\"\n[[modules]]\nbundle = \"events-a\"\n";
  ASSERT_TRUE(start_ready()) << host_->out() << host_->err();
  ASSERT_EQ(ask("local-set:k:local-value").echoed, "stored");
  ASSERT_EQ(ask("blob-put:b:blob-value").echoed, "stored");
  ASSERT_EQ(ask("subscribe:t.*").echoed, "subscribed");

  const auto one_delivery = [&](const std::string& payload, const std::string& before) {
    ASSERT_EQ(ask("publish:t.x:" + payload).echoed, "published");
    const std::string expected = before.empty() ? payload : before + "," + payload;
    EXPECT_TRUE(test::eventually([&] { return ask("received").echoed == expected; }, 20s))
        << ask("received").echoed << "\n" << host_->out();
    std::this_thread::sleep_for(500ms);  // a second delivery would come meanwhile
    EXPECT_EQ(ask("received").echoed, expected);
  };
  one_delivery("1", "");

  // A development reload: a new instance, the same data.
  std::ofstream(data() / "modules" / "events-a" / "kyr.tarn", std::ios::app) << "\n# touched\n";
  ASSERT_TRUE(host_->wait_for_output("Module reloaded successfully: events-a@1.0.0", 60s)) << host_->out();
  ASSERT_TRUE(test::eventually([&] { return ask("local-get:k").answered; }, 30s));
  EXPECT_EQ(ask("local-get:k").echoed, "local-value");
  EXPECT_EQ(ask("blob-get:b").echoed, "blob-value");
  ASSERT_EQ(ask("subscribe:t.*").echoed, "subscribed");
  one_delivery("2", "");
  EXPECT_EQ(test::occurrences(host_->out(), "not registered"), 0U) << host_->out();

  stop_cleanly();
  ASSERT_TRUE(start_ready()) << host_->out() << host_->err();
  EXPECT_EQ(ask("local-get:k").echoed, "local-value");
  EXPECT_EQ(ask("blob-get:b").echoed, "blob-value");
  ASSERT_EQ(ask("subscribe:t.*").echoed, "subscribed");
  one_delivery("3", "");
  EXPECT_EQ(test::occurrences(host_->out(), "not registered"), 0U) << host_->out();
  stop_cleanly();
}

}  // namespace
}  // namespace kyr::host::restart_identity_test
