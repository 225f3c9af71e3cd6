// WebAssembly modules of the real kyr-host that request each other's services: with one
// engine thread both share it, so the callee can only run while its caller waits for
// its answer; with the default threads they may or may not share one. Requests between
// them succeed; a cycle, a request to the requester itself and a callee that traps each
// end with an error within the request time-out, while the thread serves other modules.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/security/crypto_sha256.hpp"
#include "support/echo_call.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/standalone_host.hpp"

namespace kyr::host::wasm_mutual_requests_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kVerbs[] = {"loop", "answer", "cycle", "bounce", "self", "fail", "trap", "echo"};

// The peer guest as module peer-<letter>, serving peer.<letter>.<verb> and allowed to
// call every service of peer-a and peer-b.
void write_peer_module(const fs::path& dir, char letter) {
  std::ifstream in(fs::path(KYR_BINARY_DIR) / "fixtures/wasm/peer.wasm", std::ios::binary);
  const std::string wasm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(wasm.empty());
  std::string provided;
  std::string services;
  for (const char* verb : kVerbs) {
    const auto name = fmt::format("peer.{}.{}", letter, verb);
    provided += fmt::format("{}\"{}\"", provided.empty() ? "" : ", ", name);
    services += fmt::format("[services.\"{}\"]\ndescription = \"d\"\ninput = \"text\"\noutput = \"text\"\n"
                            "timeout_ms = 60000\n",
                            name);
  }
  std::string required;
  for (const char peer : {'a', 'b'}) {
    for (const char* verb : kVerbs) {
      required += fmt::format("{}{{ service = \"peer.{}.{}\", optional = true }}", required.empty() ? "" : ", ", peer,
                              verb);
    }
  }
  fs::create_directories(dir / "bin" / "wasm");
  std::ofstream(dir / "bin" / "wasm" / "peer.wasm", std::ios::binary) << wasm;
  std::ofstream(dir / "kyr.tarn") << fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"peer-{0}\"\nversion = \"1.0.0\"\ndescription = \"d\"\n"
      "author = \"a\"\nlicense = \"MIT\"\nruntime_targets = [\"wasm\"]\n[provides]\nservices = [{1}]\n{2}"
      "[requires]\nservices = [{3}]\n[artifacts.wasm]\npath = \"wasm/peer.wasm\"\nsha256 = \"{4}\"\n"
      "size_bytes = {5}\n",
      letter, provided, services, required, core::security::sha256_hex(wasm), wasm.size());
}

// The engine threads of the host: one, or the default when empty.
class WasmMutualRequests : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    ASSERT_EQ(test::run_kyr_process(home(), home(), {"identity", "init"}, {"NO_COLOR=1"}).status, 0);
    auto env = test::standalone_host_env(home());
    if (!GetParam().empty()) env.push_back("KYR_WASM_ENGINE_THREADS=" + GetParam());
    host_.emplace(home(), std::vector<std::string>{"--data-dir", data().native()}, std::move(env));
    ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out();
    for (const char letter : {'a', 'b', 'c'}) {
      const auto dir = home() / fmt::format("peer-{}", letter);
      write_peer_module(dir, letter);
      const auto bundle = home() / fmt::format("peer-{}.kyrz", letter);
      const auto packed = kyr({"bundle", "pack", dir.native(), "-o", bundle.native()});
      ASSERT_EQ(packed.status, 0) << packed.err << packed.out;
      const auto deployed = kyr({"module", "deploy", bundle.native()});
      ASSERT_EQ(deployed.status, 0) << deployed.err << deployed.out << host_->out();
    }
  }
  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path home() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }

  test::KyrRun kyr(std::vector<std::string> args) {
    if (args.front() != "bundle") args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(home(), home(), std::move(args), {"NO_COLOR=1"});
  }

  test::EchoCall ask(const std::string& service, const std::string& text, std::chrono::milliseconds timeout = 60s) {
    return test::send_echo(home(), data(), service, text, timeout);
  }

  core::TempDir dir_ = core::TempDir::create("kyr-wasm-mutual-").value();
  std::optional<test::HostProcess> host_;
};

TEST_P(WasmMutualRequests, ModulesRequestEachOtherTenThousandTimes) {
  // A's handler requests B's answer 2,500 times, then B's handler A's, twice over: each
  // answer is checked by the requester, and a failure names the request and its code.
  for (int round = 0; round < 2; ++round) {
    for (const char* service : {"peer.a.loop", "peer.b.loop"}) {
      SCOPED_TRACE(fmt::format("{} round {}", service, round));
      const auto call = ask(service, "2500");
      ASSERT_TRUE(call.answered) << test::describe(call) << host_->out();
      EXPECT_EQ(call.echoed, "ok 2500") << host_->out();
    }
  }
}

TEST_P(WasmMutualRequests, RequestsThatCannotBeAnsweredFailWhileTheThreadServesOthers) {
  // A cycle (A asks B, whose handler asks A, busy with the first request) and a module's
  // request to itself end with the request's error once it times out; meanwhile, once
  // the last of them waits, a third module answers within a shorter time-out. The bus
  // waits 5 s for any answer, as long as these requests wait, so the operator's request
  // may fail first: what each handler got is read from its log line. A callee that
  // traps fails its requester's request at once, with the callee's error.
  struct Case {
    std::string service;
    std::string expected;               // the answer, when it comes in time
    std::string waiting;                // logged by the last handler to wait; empty: no check
    std::vector<std::string> outcomes;  // logged as each handler's request ends
  };
  const std::vector<Case> cases = {
      // A's request ends first; A may then still answer B's before B's own ends.
      {"peer.a.cycle", "cycle -4", "waiting in peer.b.bounce", {"peer.b.bounce got ", "peer.a.cycle got -4"}},
      {"peer.b.self", "self -4", "waiting in peer.b.self", {"peer.b.self got -4"}},
      {"peer.a.fail", "fail -4", "", {"peer.a.fail got -4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto waiting = std::async(std::launch::async, [&] { return ask(c.service, "go", 20s); });
    if (!c.waiting.empty()) {
      ASSERT_TRUE(host_->wait_for_output(c.waiting, 20s)) << host_->out();
      const auto other = ask("peer.c.echo", "still here", 3s);
      EXPECT_TRUE(other.answered) << test::describe(other) << host_->out();
      EXPECT_EQ(other.echoed, "still here");
    }
    for (const auto& outcome : c.outcomes) EXPECT_TRUE(host_->wait_for_output(outcome, 20s)) << host_->out();
    const auto call = waiting.get();
    if (c.waiting.empty()) {
      EXPECT_TRUE(call.answered) << test::describe(call) << host_->out();
      EXPECT_EQ(call.echoed, c.expected) << host_->out();
    } else if (call.answered) {
      EXPECT_EQ(call.echoed, c.expected) << host_->out();
    }
  }
  EXPECT_NE(host_->out().find("Request failed: Runtime error: WASM function 'kyr_module_handle' execution failed in "
                              "module peer-b@1.0.0/"),
            std::string::npos)
      << host_->out();
  // Both modules of the cycle serve again.
  EXPECT_EQ(ask("peer.a.loop", "10").echoed, "ok 10") << host_->out();
  EXPECT_EQ(ask("peer.b.loop", "10").echoed, "ok 10") << host_->out();
}

INSTANTIATE_TEST_SUITE_P(EngineThreads, WasmMutualRequests, ::testing::Values("1", ""),
                         [](const auto& info) { return info.param.empty() ? std::string("Default") : "One"; });

}  // namespace
}  // namespace kyr::host::wasm_mutual_requests_test
