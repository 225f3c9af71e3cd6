// What a caller gets back from a module's handler through the real kyr-host: a handler's
// failure is an error reply with its text in every runtime and ABI, and a service's
// declared time-out bounds each request to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/security/crypto_sha256.hpp"
#include "support/events_module.hpp"
#include "support/eventually.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/standalone_host.hpp"

namespace kyr::host::module_replies_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;


// A native module directory around one of the reply fixtures; `slow` is declared with a
// time-out of 1000 ms.
void write_reply_module(const fs::path& dir, const std::string& name, const std::string& library) {
  fs::create_directories(dir / "bin");
  const auto source = fs::path(KYR_BINARY_DIR) / "fixtures/native" / library;
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string services;
  for (const auto* what : {"echo", "fail", "slow"}) {
    services += fmt::format("[services.\"{}.{}\"]\ndescription = \"{}\"\ninput = \"text\"\noutput = \"text\"\n"
                            "timeout_ms = {}\n",
                            name, what, what, std::string(what) == "slow" ? 1000 : 10000);
  }
  std::ofstream(dir / "kyr.tarn") << fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{0}\"\nversion = \"0.1.0\"\ndescription = \"d\"\n"
      "author = \"a\"\nlicense = \"MIT\"\nruntime_targets = [\"native\"]\n[provides]\n"
      "services = [\"{0}.echo\", \"{0}.fail\", \"{0}.slow\"]\n{1}"
      "[artifacts.native]\npath = \"{2}\"\nsha256 = \"{3}\"\nsize_bytes = {4}\n",
      name, services, library, core::security::sha256_hex(bytes), bytes.size());
  fs::copy_file(source, dir / "bin" / library, fs::copy_options::overwrite_existing);
}

class ModuleReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    // A root host starts process modules as an unprivileged user, who must pass through.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(data());
    write_reply_module(data() / "modules" / "reply-c", "reply-c", "libreply_c_abi.so");
    write_reply_module(data() / "modules" / "reply-sdk", "reply-sdk", "libreply_sdk.so");
    test::write_events_module(data() / "modules" / "events-t", "events-t", {}, {}, 1000);
    std::ofstream(data() / "modules.toml")
        << "version = \"1.0\"\nmodules = [[\"reply-c\"], [\"reply-sdk\"], [\"events-t\"]]\n";
    ASSERT_EQ(test::run_kyr_process(home(), home(), {"identity", "init"}, {"NO_COLOR=1"}).status, 0);
    host_.emplace(home(), std::vector<std::string>{"--data-dir", data().native()},
                  test::standalone_host_env(home()));
    ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out();
  }
  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path home() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }

  struct Sent {
    test::KyrRun run;
    std::chrono::milliseconds took;
  };
  // `kyr admin sendMessage` as an operator types it, with a caller's time-out of 10 s.
  Sent send(const std::string& service, const std::string& payload) {
    const auto start = std::chrono::steady_clock::now();
    auto run = test::run_kyr_process(home(), home(),
                                     {"--data-dir", data().native(), "admin", "sendMessage", "--service", service,
                                      "--payload", payload, "--timeout", "10000"},
                                     {"NO_COLOR=1"});
    return {std::move(run),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  core::TempDir dir_ = core::TempDir::create("kyr-module-replies-").value();
  std::optional<test::HostProcess> host_;
};

TEST_F(ModuleReplies, AFailingHandlerIsAnErrorReplyAndADeclaredTimeOutBoundsTheWait) {
  struct Case {
    const char* what;
    std::string service;
    std::string payload;
    std::string said;  // in what kyr prints
    bool answered;
  };
  const std::vector<Case> cases = {
      {"native C ABI success", "reply-c.echo", R"("hi")", "hi", true},
      {"native C ABI failure", "reply-c.fail", R"("hi")", "tally refused", false},
      {"native SDK failure", "reply-sdk.fail", R"("hi")", "tally refused - count below zero", false},
      {"process failure", "events.t", R"({"text": "fail:no such tally"})", "no such tally", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = send(c.service, c.payload);
    const auto said = sent.run.out + sent.run.err;
    EXPECT_EQ(sent.run.status, c.answered ? 0 : 1) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find("binary response"), std::string::npos) << said;
  }

  // A handler that takes 3 s under a declared 1000 ms: the caller, who would wait 10 s,
  // hears of the time-out after about one second, and the module answers again once it
  // is done (a request to the process module before then waits its own 1000 ms out).
  const std::vector<std::pair<std::string, std::string>> slow = {
      {"reply-c.slow", R"("x")"}, {"events.t", R"({"text": "sleep:3000"})"}};
  for (const auto& [service, payload] : slow) {
    SCOPED_TRACE(service);
    const auto sent = send(service, payload);
    const auto said = sent.run.out + sent.run.err;
    EXPECT_EQ(sent.run.status, 1) << said;
    EXPECT_NE(said.find("after 1s"), std::string::npos) << said;
    EXPECT_LT(sent.took, 2500ms) << said;
  }
  for (const auto& [service, payload] :
       std::vector<std::pair<std::string, std::string>>{{"reply-c.echo", R"("again")"},
                                                        {"events.t", R"({"text": "received"})"}}) {
    SCOPED_TRACE(service);
    test::KyrRun last;
    EXPECT_TRUE(test::eventually([&] { return (last = send(service, payload).run).status == 0; }, 20s))
        << last.out << last.err << host_->out();
  }
}

}  // namespace
}  // namespace kyr::host::module_replies_test
