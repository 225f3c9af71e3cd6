// The roads a host's mesh start-up takes with its mesh settings, through the real kyr-host:
// settings it must refuse end the process at once with a text that says what to set, and
// a transport-only host starts and serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/example_modules.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/standalone_host.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::host::mesh_start_roads_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLoopbackOnly =
    "Failed to create mesh node: Configuration error: mesh TLS can be disabled only on loopback addresses";

class MeshStartRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host run as root starts process modules as an unprivileged user, who must be able
    // to pass through the directories above the data directory.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(data());
  }

  fs::path home() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }

  // A host with the node, listener and data directory of these tests, then `args`.
  std::unique_ptr<test::HostProcess> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"--node-id", "node-5", "--data-dir", data().native()};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back(std::string("KYR_MASTER_KEY=") + test::kTestMasterKey);
    env.push_back("KYR_REQUIRE_SIGNATURES=false");
    env.push_back("NO_COLOR=1");
    env.push_back("HOME=" + home().native());
    return std::make_unique<test::HostProcess>(home(), std::move(all), std::move(env));
  }

  core::TempDir dir_ = core::TempDir::create("kyr-mesh-roads-").value();
};

// Settings a host must refuse: it ends by itself, non-zero, and says why, without
// starting the mesh first (no start of the node, no wait for a cluster).
TEST_F(MeshStartRoads, RefusedSettingsEndTheStartWithTheirText) {
  const auto listen = test::free_loopback_endpoint();
  const auto seed = test::free_loopback_endpoint();
  const std::string listen_text = "127.0.0.1:" + std::to_string(listen.port());
  const std::string seed_text = "node-6@127.0.0.1:" + std::to_string(seed.port());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> wanted;    // each in the output
    std::vector<std::string> unwanted;  // none in the output
  };
  const std::vector<Case> cases = {
      {"seeds, TLS on, no PEM paths",
       {"--listen-addr", listen_text, "--seeds", seed_text, "--enable-tls", "true"},
       {"Failed to create mesh node: Configuration error:", "tls_ca_path", "tls_cert_path", "tls_key_path",
        "kyr mesh cert"},
       {"Using shared CA certificates", "Transport started and listening"}},
      {"seeds, TLS on, the key path missing",
       {"--listen-addr", listen_text, "--seeds", seed_text, "--enable-tls", "true", "--tls-ca-path",
        (home() / "ca.crt").native(), "--tls-cert-path", (home() / "node-5.crt").native()},
       {"tls_ca_path", "tls_cert_path", "tls_key_path", "kyr mesh cert"},
       {"Using shared CA certificates", "Transport started and listening"}},
      {"plaintext on every address, no seeds",
       {"--listen-addr", "0.0.0.0:" + std::to_string(listen.port()), "--enable-tls", "false"},
       {kLoopbackOnly},
       {"control plane bootstrap", "Failed to initialize cluster", "Transport started and listening"}},
      {"plaintext with a seed off the machine",
       {"--listen-addr", listen_text, "--seeds", "node-6@192.0.2.1:7000", "--enable-tls", "false"},
       {kLoopbackOnly},
       {"control plane bootstrap", "Failed to initialize cluster", "Transport started and listening"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    auto host = start(c.args);
    // Bounded: a refused start ends in moments, a hanging one is killed here.
    const int status = host->wait_exit(60s);
    if (status == -1) (void)host->wait_exit(10s, SIGKILL);
    const std::string said = host->out() + host->err();
    EXPECT_GT(status, 0) << host->describe_end() << "\n" << said;
    EXPECT_EQ(said.find(test::kHostReady), std::string::npos) << said;
    for (const auto& text : c.wanted) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
    for (const auto& text : c.unwanted) EXPECT_EQ(said.find(text), std::string::npos) << text << "\n" << said;
  }
}

// A transport-only host runs its transport and a registry without Raft: it starts, says
// it is ready, listens on its mesh address, runs the modules its registry lists, and
// stops cleanly.
TEST_F(MeshStartRoads, TransportOnlyHostStartsAndServes) {
  const auto identity = test::run_kyr_process(home(), home(), {"identity", "init"}, {"NO_COLOR=1"});
  ASSERT_EQ(identity.status, 0) << identity.err;
  test::copy_examples(data());
  const auto config = home() / "host.toml";
  // A configuration file's settings win over the environment's: signatures off here too.
  std::ofstream(config) << "transport_only_mode = true\nrequire_signatures = false\n";
  const auto listen = test::free_loopback_endpoint();

  auto host = start({"--config", config.native(), "--listen-addr", "127.0.0.1:" + std::to_string(listen.port())},
                    {"KYR_ENABLE_RBAC=true"});
  ASSERT_TRUE(host->wait_for_output(test::kHostReady, 120s)) << host->describe_end() << "\n" << host->out() << host->err();
  const auto out = host->out();
  EXPECT_NE(out.find("Node node-5 initialized in transport-only mode (no Raft consensus)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to create registry"), std::string::npos) << out;

  // The transport listens on the node's mesh address.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(listen, ec);
    EXPECT_FALSE(ec) << "mesh listener at " << listen << ": " << ec.message();
  }

  // The registry serves: the modules it registered answer through the host's bus.
  std::vector<std::string> services = {"echo.native", "echo.wasm"};
  if (core::process::landlock_abi_version()) services.push_back("echo.process");
  for (const auto& service : services) {
    const auto call = test::send_echo(home(), data(), service, "through " + service, 20000ms);
    EXPECT_EQ(call.echoed, "through " + service) << service << ": " << test::describe(call) << "\n" << host->out();
  }

  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  EXPECT_EQ(host->wait_exit(), 0) << host->describe_end() << host->out();
}

}  // namespace
}  // namespace kyr::host::mesh_start_roads_test
