// A native module whose manifest has a [config] table and whose service speaks the
// primitive `text`, deployed as a bundle into the real kyr-host, both ways an operator
// does it: named in modules.toml at start and handed over with `kyr module deploy`. Its
// configuration is resolved as for a directory module (defaults, environment) and
// reaches the module's init; a required field that gets no value refuses the load,
// naming the field and only the sources that exist.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/standalone_host.hpp"

namespace kyr::host::native_config_bundle_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBootstrapped = "Manifest bootstrap complete: ";

// Two defaults of two types, and `owner`, required: its value comes from the host's
// environment or nowhere.
constexpr const char* kConfig =
    "[config.greeting]\ntype = \"string\"\ndefault = \"hello\"\n"
    "[config.limit]\ntype = \"u32\"\ndefault = 3\n"
    "[config.owner]\ntype = \"string\"\n";

class NativeConfigBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root host runs its modules as an unprivileged user, who must pass through here.
    fs::permissions(base_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(data() / "modules");
    const auto identity = test::run_kyr_process(base_, base_, {"identity", "init"}, {"NO_COLOR=1"});
    ASSERT_EQ(identity.status, 0) << identity.err;
  }
  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path data() const { return base_ / "data"; }

  test::KyrRun kyr(std::vector<std::string> args) {
    if (args.front() != "bundle") args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(base_, base_, std::move(args), {"NO_COLOR=1"});
  }

  // The C ABI reply module, which answers with its configuration, as `name` (service
  // "<name>.count", text in and out), packed into `bundle`.
  void pack(const std::string& name, const fs::path& bundle) {
    const auto dir = base_ / "src" / name;
    fs::create_directories(dir / "bin");
    fs::copy_file(fs::path(KYR_BINARY_DIR) / "fixtures/native/libreply_c_abi.so", dir / "bin" / "libtally.so",
                  fs::copy_options::overwrite_existing);
    std::ofstream(dir / "kyr.tarn") << fmt::format(
        "schema_version = \"3.0\"\n[module]\nname = \"{0}\"\nversion = \"0.1.0\"\ndescription = \"d\"\n"
        "author = \"a\"\nlicense = \"MIT\"\nruntime_targets = [\"native\"]\n[provides]\nservices = [\"{0}.count\"]\n"
        "[services.\"{0}.count\"]\ndescription = \"c\"\ninput = \"text\"\noutput = \"text\"\ntimeout_ms = 5000\n"
        "{1}[artifacts.native]\npath = \"libtally.so\"\nsha256 = \"\"\nsize_bytes = 0\n",
        name, kConfig);
    const auto packed = kyr({"bundle", "pack", dir.native(), "-o", bundle.native()});
    ASSERT_EQ(packed.status, 0) << packed.err << packed.out;
  }

  // Starts the host with `booted` packed under modules/ and named in modules.toml, and
  // `env` added to its environment.
  void start(const std::vector<std::string>& booted, const std::vector<std::string>& env) {
    std::string declared = "version = \"1.0\"\n";
    for (const auto& name : booted) {
      pack(name, data() / "modules" / (name + ".kyrz"));
      declared += "[[modules]]\nbundle = \"" + name + ".kyrz\"\n";
    }
    std::ofstream(data() / "modules.toml") << declared;
    auto host_env = test::standalone_host_env(base_, {"KYR_ENABLE_RBAC=true"});
    host_env.insert(host_env.end(), env.begin(), env.end());
    host_.emplace(base_, std::vector<std::string>{"--data-dir", data().native()}, std::move(host_env));
    ASSERT_TRUE(host_->wait_for_output(kBootstrapped, 120s)) << host_->out() << host_->err();
  }

  test::KyrRun deploy(const std::string& name) {
    const auto bundle = base_ / (name + ".kyrz");
    pack(name, bundle);
    return kyr({"module", "deploy", bundle.native()});
  }

  // The reply of `service` to the text "you", as the admin client prints it.
  json ask(const std::string& service) {
    const auto run = kyr({"admin", "sendMessage", "--service", service, "--payload", "\"you\"", "--timeout", "10000",
                          "--json"});
    auto reply = json::parse(run.out, nullptr, false);
    return reply.is_discarded() ? json{{"unparsed", run.out + run.err}} : reply;
  }

  core::TempDir dir_ = core::TempDir::create("kyr-native-config-").value();
  fs::path base_ = fs::canonical(dir_.path());
  std::optional<test::HostProcess> host_;
};

TEST_F(NativeConfigBundle, ConfiguredTextModuleRunsFromABundle) {
  start({"tally-boot"}, {"KYR_MODULE_TALLY_BOOT_OWNER=boot-team", "KYR_MODULE_TALLY_OWNER=ops-team"});
  const auto deployed = deploy("tally");
  ASSERT_EQ(deployed.status, 0) << deployed.out << deployed.err << host_->out();

  struct Road {
    const char* how;
    std::string service;
    std::string owner;
  };
  for (const auto& road : {Road{"modules.toml", "tally-boot.count", "boot-team"},
                           Road{"module deploy", "tally.count", "ops-team"}}) {
    SCOPED_TRACE(road.how);
    const auto reply = ask(road.service);
    ASSERT_TRUE(reply.value("success", false)) << reply.dump() << host_->out();
    // The defaults, and the environment's value of the field that has none, as the
    // module's init received them.
    EXPECT_EQ(reply["data"], (json{{"config", {{"greeting", "hello"}, {"limit", 3}, {"owner", road.owner}}},
                                   {"asked", "you"}}))
        << reply.dump();
  }
  // A primitive service type is no reason to drop the module's schemas.
  EXPECT_EQ(host_->out().find("Schema registration for module"), std::string::npos) << host_->out();
}

TEST_F(NativeConfigBundle, RequiredFieldWithoutAValueRefusesTheLoad) {
  start({"lack-boot"}, {});
  const auto deployed = deploy("lack");
  EXPECT_NE(deployed.status, 0) << deployed.out;

  struct Road {
    const char* how;
    std::string said;
    std::string service;
  };
  const std::string booted = host_->out();
  const auto at = booted.find("Failed to register " + (data() / "modules" / "lack-boot.kyrz").string());
  for (const auto& road : {Road{"modules.toml", at == std::string::npos ? "" : booted.substr(at), "lack-boot.count"},
                           Road{"module deploy", deployed.out + deployed.err, "lack.count"}}) {
    SCOPED_TRACE(road.how);
    const std::string said = road.said.substr(0, road.said.find('\n', road.said.find("Config resolution failed")));
    EXPECT_NE(said.find("Required configuration field 'owner' is missing. Ensure required config fields are "
                        "provided via environment variables (KYR_MODULE_<MODULE>_<KEY>) or deployment config."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("--set"), std::string::npos) << said;
    EXPECT_FALSE(ask(road.service).value("success", false));
  }
}

}  // namespace
}  // namespace kyr::host::native_config_bundle_test
