// The operator client against the real kyr-host binary: identity, bootstrap Admin,
// admin calls, roles, the socket's protection, idle sessions and secrets kept out of
// the log and the audit file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "cli/admin_connection.hpp"
#include "cli/admin_handshake.hpp"
#include "cli/identity.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/types/kyr_command_json.hpp"
#include "support/eventually.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/read_text.hpp"

namespace kyr::cli::whole_host_test {

namespace fs = std::filesystem;
using nlohmann::json;
using ::kyr::test::HostProcess;
using ::kyr::test::read_text;
using namespace std::chrono_literals;

using ::kyr::test::KyrRun;

class KyrWholeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = core::TempDir::create("kyr-whole-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    fs::create_directory(admin_home());
    fs::create_directory(viewer_home());
  }
  void TearDown() override {
    if (host_) {
      ::kill(host_->pid(), SIGTERM);
      EXPECT_EQ(host_->wait_exit(), 0) << host_->describe_end();
    }
  }

  [[nodiscard]] fs::path root() const { return dir_->path(); }
  [[nodiscard]] fs::path admin_home() const { return root() / "admin"; }
  [[nodiscard]] fs::path viewer_home() const { return root() / "viewer"; }
  [[nodiscard]] fs::path data() const { return root() / "data"; }
  [[nodiscard]] fs::path socket() const { return data() / "kyr.sock"; }

  // The kyr binary with `home` as HOME; waits for it to end.
  KyrRun kyr(const fs::path& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data().native()});
    return ::kyr::test::run_kyr_process(root(), home, std::move(args));
  }

  // kyr init's master key and the admin's identity.pub as the first Admin; a session
  // idles out after one second.
  void start_host(std::vector<std::string> extra_env = {}) {
    if (!fs::exists(admin_home() / ".kyr" / "identity")) {
      ASSERT_EQ(kyr(admin_home(), {"identity", "init"}).status, 0);
      const KyrRun init = kyr(admin_home(), {"init"});
      ASSERT_EQ(init.status, 0) << init.err;
    }
    std::vector<std::string> env{"HOME=" + admin_home().native(), "KYR_NODE_ID=node-w", "KYR_LISTEN_ADDR=127.0.0.1:0",
                                 "NO_COLOR=1", "KYR_SESSION_TIMEOUT=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    host_.emplace(root(),
                  std::vector<std::string>{"--data-dir", data().native(), "--master-key-file",
                                           (data() / "master.key").native(), "--log-level", "debug"},
                  std::move(env));
    ASSERT_TRUE(host_->wait_for_output("Runtime initialized and ready")) << host_->out() << host_->err();
    ASSERT_TRUE(::kyr::test::eventually([&] { return fs::exists(socket()); })) << host_->out();
  }

  void stop_host() {
    ASSERT_TRUE(host_);
    ::kill(host_->pid(), SIGTERM);
    EXPECT_EQ(host_->wait_exit(), 0) << host_->describe_end();
    host_.reset();
  }
  // No shutdown at all: whatever the host acknowledged must already be on disk.
  void kill_host() {
    ASSERT_TRUE(host_);
    ::kill(host_->pid(), SIGKILL);
    (void)host_->wait_exit();
    host_.reset();
  }

  // The WebAssembly echo example as a module directory at `version`.
  fs::path echo_module(std::string_view version) {
    const fs::path dir = root() / fmt::format("echo-{}", version);
    fs::create_directories(dir / "bin" / "wasm");
    std::string manifest = read_text(fs::path(KYR_SOURCE_DIR) / "examples/wasm/kyr.tarn");
    manifest.replace(manifest.find("version = \"0.1.0\""), 17, fmt::format("version = \"{}\"", version));
    EXPECT_TRUE(core::write_file_atomic(dir / "kyr.tarn", manifest));
    fs::copy_file(fs::path(KYR_BINARY_DIR) / "examples/build/echo.wasm", dir / "bin/wasm/echo.wasm");
    return dir;
  }

  // The entries of a module list that name `name`.
  static json named(const json& modules, std::string_view name) {
    json out = json::array();
    for (const auto& m : modules) {
      if (m.at("name") == name) out.push_back(m);
    }
    return out;
  }

  std::optional<core::TempDir> dir_;
  std::optional<HostProcess> host_;
};

// The operator's round on a real host: a refused unsigned and untrusted bundle with the
// way out named, then with signatures off a deploy, a message answered, the module's real
// state on one screen, an upgrade after which one version is left, and a restart.
TEST_F(KyrWholeHostTest, BundleDeployUpgradeAndStatusOnARealHost) {
  start_host();
  const fs::path module = echo_module("0.1.0");
  // Relative to the folder kyr runs in (the test's root), not the host's.
  ASSERT_EQ(kyr(admin_home(), {"bundle", "pack", module.filename().native(), "-o", "echo.kyrz"}).status, 0);
  const KyrRun unsigned_deploy = kyr(admin_home(), {"module", "deploy", "echo.kyrz"});
  EXPECT_EQ(unsigned_deploy.status, 1);
  EXPECT_NE(unsigned_deploy.err.find("Signature verification required"), std::string::npos) << unsigned_deploy.err;
  EXPECT_NE(unsigned_deploy.err.find("kyr bundle sign " + (root() / "echo.kyrz").native()), std::string::npos)
      << unsigned_deploy.err;
  ASSERT_EQ(kyr(admin_home(), {"key", "generate", "--output", "signing.key"}).status, 0);
  ASSERT_EQ(kyr(admin_home(), {"bundle", "sign", "echo.kyrz", "--key", "signing.key"}).status, 0);
  const KyrRun untrusted = kyr(admin_home(), {"module", "deploy", "echo.kyrz"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("untrusted key"), std::string::npos) << untrusted.err;
  // The command that trusts the key, named once.
  const auto trust_named = untrusted.err.find("kyr policy add --key ");
  EXPECT_NE(trust_named, std::string::npos) << untrusted.err;
  EXPECT_EQ(untrusted.err.find("kyr policy add", trust_named + 1), std::string::npos) << untrusted.err;
  stop_host();

  start_host({"KYR_REQUIRE_SIGNATURES=false"});
  const KyrRun deployed = kyr(admin_home(), {"module", "deploy", "echo.kyrz"});
  ASSERT_EQ(deployed.status, 0) << deployed.err << host_->out();
  EXPECT_EQ(deployed.out, "Deployed echo-wasm-0.1.0\n");
  const KyrRun answer = kyr(admin_home(), {"admin", "sendMessage", "--service", "echo.wasm", "--payload",
                                           R"({"text": "hi"})", "--json"});
  ASSERT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(json::parse(answer.out).at("data"), (json{{"text", "hi"}}));

  const KyrRun status = kyr(admin_home(), {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Node:    node-w (mesh)"), std::string::npos) << status.out;
  // The host's own system module is listed beside the deployed one.
  EXPECT_NE(status.out.find("Health:  healthy (2 modules, 0 failed)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("echo-wasm  0.1.0         wasm     READY"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("sys        v0.1.0+local  native   READY"), std::string::npos) << status.out;

  ASSERT_EQ(kyr(admin_home(), {"bundle", "pack", echo_module("0.2.0").native(), "-o", "echo-2.kyrz"}).status, 0);
  const KyrRun upgraded = kyr(admin_home(), {"module", "upgrade", "echo-2.kyrz"});
  ASSERT_EQ(upgraded.status, 0) << upgraded.err << host_->out();
  const KyrRun listed = kyr(admin_home(), {"module", "list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json modules = named(json::parse(listed.out).at("modules"), "echo-wasm");
  ASSERT_EQ(modules.size(), 1U) << listed.out;
  EXPECT_EQ(modules[0].at("version"), "0.2.0");
  EXPECT_EQ(modules[0].at("state"), "READY");
  EXPECT_EQ(kyr(admin_home(), {"admin", "sendMessage", "--service", "echo.wasm", "--payload", R"({"text": "x"})"}).status,
            0);

  const KyrRun restarted = kyr(admin_home(), {"module", "restart", "echo-wasm"});
  ASSERT_EQ(restarted.status, 0) << restarted.err << host_->out();
  EXPECT_EQ(restarted.out, "Restarted echo-wasm-0.2.0\n");
  EXPECT_EQ(named(json::parse(kyr(admin_home(), {"--json", "module", "list"}).out).at("modules"), "echo-wasm").size(),
            1U);

  // The host keeps its registry and the bundle in the data directory: after a kill and a
  // restart the module is registered once, at the version it had, runs and answers.
  kill_host();
  start_host({"KYR_REQUIRE_SIGNATURES=false"});
  const KyrRun again = kyr(admin_home(), {"--json", "module", "list"});
  ASSERT_EQ(again.status, 0) << again.err;
  const json listed_again = named(json::parse(again.out).at("modules"), "echo-wasm");
  ASSERT_EQ(listed_again.size(), 1U) << again.out;
  EXPECT_EQ(listed_again[0].at("version"), "0.2.0");
  EXPECT_EQ(listed_again[0].at("state"), "READY") << host_->out();
  const KyrRun after_restart = kyr(admin_home(), {"admin", "sendMessage", "--service", "echo.wasm", "--payload",
                                                  R"({"text": "back"})", "--json"});
  ASSERT_EQ(after_restart.status, 0) << after_restart.err;
  EXPECT_EQ(json::parse(after_restart.out).at("data"), (json{{"text", "back"}}));
}

// A mesh judges signing keys by its replicated trust policies: a signed bundle is refused
// until a policy trusts its key, deploys once one does, and an upgrade signed by the same
// key is refused once the policy is revoked.
TEST_F(KyrWholeHostTest, ASignedBundleDeploysOnceTheMeshTrustsItsKeyAndNotOnceItIsRevoked) {
  start_host();
  ASSERT_EQ(kyr(admin_home(), {"key", "generate", "--output", "signing.key"}).status, 0);
  // The signer's public key and fingerprint, as `kyr bundle sign --json` prints them.
  const auto pack_signed = [&](std::string_view version, const std::string& file) {
    EXPECT_EQ(kyr(admin_home(), {"bundle", "pack", echo_module(version).native(), "-o", file}).status, 0);
    const KyrRun run = kyr(admin_home(), {"--json", "bundle", "sign", file, "--key", "signing.key"});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? json::parse(run.out) : json::object();
  };
  const json signer = pack_signed("0.1.0", "echo.kyrz");
  ASSERT_TRUE(signer.contains("fingerprint")) << signer.dump();
  const std::string fingerprint = signer.at("fingerprint");
  const auto key_bytes = core::hex_decode(signer.at("public_key").get<std::string>());
  ASSERT_TRUE(key_bytes && key_bytes->size() == 32);

  const KyrRun untrusted = kyr(admin_home(), {"module", "deploy", "echo.kyrz"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("untrusted key"), std::string::npos) << untrusted.err;

  const auto propose = [&](const core::KyrCommand& command) {
    const auto text = core::serialize_kyr_command(command);
    ASSERT_TRUE(text.has_value());
    const KyrRun run = kyr(admin_home(), {"admin", "proposeCommand", "--command", text->dump(), "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  };
  core::TrustPolicy policy;
  policy.fingerprint = fingerprint;
  std::copy(key_bytes->begin(), key_bytes->end(), policy.public_key.begin());
  policy.name = "release key";
  policy.added_by = "test";
  ASSERT_NO_FATAL_FAILURE(propose(core::KyrCommand{core::KyrCommand::AddTrustPolicy{policy}}));
  const KyrRun deployed = kyr(admin_home(), {"module", "deploy", "echo.kyrz"});
  ASSERT_EQ(deployed.status, 0) << deployed.err << host_->out();
  EXPECT_EQ(deployed.out, "Deployed echo-wasm-0.1.0\n");
  EXPECT_EQ(kyr(admin_home(), {"admin", "sendMessage", "--service", "echo.wasm", "--payload", R"({"text": "hi"})"}).status,
            0);

  ASSERT_NO_FATAL_FAILURE(
      propose(core::KyrCommand{core::KyrCommand::RevokeTrustPolicy{fingerprint, "test"}}));
  ASSERT_EQ(pack_signed("0.2.0", "echo-2.kyrz").value("fingerprint", ""), fingerprint);
  const KyrRun revoked = kyr(admin_home(), {"module", "upgrade", "echo-2.kyrz"});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_NE(revoked.err.find("revoked key"), std::string::npos) << revoked.err;
  // The module the key signed before stays as it was.
  const json modules = named(json::parse(kyr(admin_home(), {"--json", "module", "list"}).out).at("modules"), "echo-wasm");
  ASSERT_EQ(modules.size(), 1U);
  EXPECT_EQ(modules[0].at("version"), "0.1.0");
}

// What a connection made as `uid` sees after a well-formed ClientHello: 0 closed without
// a byte, 1 a byte arrived (the host would talk), 2 the connect was refused by the
// file's mode, 3 other failure.
int connect_as(const fs::path& socket, uid_t uid) {
  const auto key = core::security::Ed25519SigningKey::generate();
  const std::string hello = client_hello_line(core::hex_encode(key->public_key().bytes()), {}, unix_time_ms());
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(errno == EACCES ? 2 : 3);
    // The host may have closed already: that is the answer, not a fault of the test.
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(KyrWholeHostTest, SocketIsPrivateAndOtherUsersAreClosed) {
  start_host();
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_uid, ::geteuid());

  if (::geteuid() != 0) {
    GTEST_SKIP() << "*** not root: another user's connection could NOT be tried ***";
  }
  constexpr uid_t kNobody = 65534;
  EXPECT_EQ(connect_as(socket(), kNobody), 2) << "the file's mode lets another user connect";
  // With the file and its folders opened up, the host itself must still turn the other
  // user away.
  for (const auto& [path, mode] : {std::pair{root(), 0711}, {data(), 0711}, {socket(), 0666}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  EXPECT_EQ(connect_as(socket(), kNobody), 0) << host_->out();
  for (const auto& [path, mode] : {std::pair{root(), 0700}, {data(), 0700}, {socket(), 0600}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  EXPECT_EQ(kyr(admin_home(), {"admin", "getStatus"}).status, 0);
}

// With a one-second session timeout an idle session is closed and recorded; a web
// session token reaches the client only, never the log or the audit file.
TEST_F(KyrWholeHostTest, IdleSessionClosesAndTokenStaysOutOfLogAndAudit) {
  start_host();
  auto key = load_identity(admin_home());
  ASSERT_TRUE(key) << key.error();
  auto connection = AdminConnection::connect(socket(), 20s);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(perform_handshake(*connection, *key));
  auto token_reply = connection->request({{"method", "createWebSession"}});
  ASSERT_TRUE(token_reply) << token_reply.error().to_string();
  ASSERT_EQ(token_reply->at("success"), true) << *token_reply;
  const std::string token = token_reply->at("token").get<std::string>();
  ASSERT_NE(token.find('.'), std::string::npos);

  const auto idle_from = std::chrono::steady_clock::now();
  auto closed = connection->read_line(kReplyLineLimit);
  const auto idle = std::chrono::steady_clock::now() - idle_from;
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ClientError::Kind::Io) << closed.error().to_string();
  // Not a timing assertion: only that the session was not dropped at once.
  EXPECT_GE(idle, 500ms);

  const fs::path audit = data() / "audit.jsonl";
  ASSERT_TRUE(::kyr::test::eventually([&] { return read_text(audit).find("session_timeout") != std::string::npos; }))
      << read_text(audit);

  const std::string seed = read_text(admin_home() / ".kyr" / "identity");
  const std::string signature_part = token.substr(token.find('.') + 1);
  const std::string payload_part = token.substr(0, token.find('.'));
  const std::string everything = host_->out() + host_->err() + read_text(audit);
  EXPECT_NE(host_->out().find("createWebSession"), std::string::npos) << "the debug log should show the call";
  for (const std::string& secret : {token, signature_part, payload_part, seed.substr(0, 64)}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << "leaked: " << secret;
  }
}

// Every cluster verb reaches a method the real host knows, under its name and with the
// role it needs: a host without seeds answers each as the only node of its cluster.
TEST_F(KyrWholeHostTest, ClusterVerbsReachTheHostsMethods) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string shown;  // a piece of standard output (status 0) or standard error
  } cases[] = {
      {{"cluster", "status"}, 0, "Role:     Leader\nLeader:   node-w\n"},
      {{"cluster", "status"}, 0, "Quorum:   1 of 1 voter needed; has quorum\nHealth:   healthy, 1 of 1 nodes healthy\n"},
      {{"cluster", "validate"}, 0, "No problems found.\n"},
      {{"cluster", "metrics"}, 0, "total_nodes            1\n"},
      // Nothing listens there: the engine will not take a member it cannot reach.
      {{"node", "add", "node-2", "127.0.0.1:1"}, 1, "Error: Failed to add node: Consensus error: Failed to change membership: "},
      {{"node", "remove", "node-2"},
       1,
       "Error: Failed to remove node: Configuration error: Cannot remove the last node from cluster. At least one node "
       "must remain.\n"},
      {{"labels", "get"}, 0, "Node: node-w\n\nKEY              VALUE\nkyr.io/platform  linux-x86_64\n"},
      {{"labels", "set", "zone=a"}, 0, "kyr.io/platform  linux-x86_64\nzone             a\n"},
      {{"labels", "remove", "zone"}, 0, "KEY              VALUE\nkyr.io/platform  linux-x86_64\n"},
      {{"caps", "list", "echo"}, 1, "Error: Module 'echo' not found in registry\n"},
      {{"caps", "grant", "echo", "kv.read", "--expires", "60"}, 0, "Granted kv.read to echo for 60 s\n"},
      {{"caps", "revoke", "echo", "kv.read"}, 0, "Revoked kv.read from echo\n"},
      {{"caps", "clear", "echo"}, 0, "Cleared the capability overrides of echo\n"},
      {{"policy", "list", "--tier", "core", "--revoked"}, 0, ""},
      {{"policy", "get", "ab"}, 1, "ab"},
      {{"policy", "audit", "--key", "ab", "--limit", "5"}, 0, ""},
      // Last: the node leaves its cluster.
      {{"node", "leave"}, 0, "Successfully left cluster. Node will shutdown gracefully.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const KyrRun run = kyr(admin_home(), c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& shown = c.status == 0 ? run.out : run.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(shown.find("mode"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("nknown"), std::string::npos) << shown;
  }
}

}  // namespace kyr::cli::whole_host_test
