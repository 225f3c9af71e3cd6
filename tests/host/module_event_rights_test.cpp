// What a module may do on the event bus of the real kyr-host: a manifest cannot give its
// module a reserved capability, a module publishes under none of the host's prefixes,
// and only a subscriber an operator granted rbac.admin hears the host's events.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/endpoints/system_event_codec.hpp"
#include "core/formats/encoding.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/standalone_host.hpp"

namespace kyr::host::module_event_rights_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


class ModuleEventRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    // A root host starts process modules as an unprivileged user, who must pass through.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(data());
    // Declared at start with a manifest that gives itself rbac.admin.
    test::write_events_module(data() / "modules" / "events-c", "events-c", "rbac.admin = true\n");
    std::ofstream(data() / "modules.toml") << "version = \"1.0\"\nmodules = [[\"events-c\"]]\n";
    ASSERT_EQ(test::run_kyr_process(home(), home(), {"identity", "init"}, {"NO_COLOR=1"}).status, 0);
    host_.emplace(home(), std::vector<std::string>{"--data-dir", data().native()},
                  test::standalone_host_env(home(), {"KYR_ENABLE_RBAC=true"}));
    ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out();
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

  // Packs events-<letter> with `extra` capability lines.
  test::KyrRun pack(const std::string& letter, const std::string& extra, fs::path& bundle) {
    const std::string name = "events-" + letter;
    const auto dir = dir_.path() / (name + "-" + std::to_string(++packed_));
    test::write_events_module(dir, name, extra);
    bundle = dir_.path() / (name + "-" + std::to_string(packed_) + ".kyrz");
    return kyr({"bundle", "pack", dir.native(), "-o", bundle.native()});
  }
  test::KyrRun deploy(const std::string& letter) {
    fs::path bundle;
    const auto packed = pack(letter, {}, bundle);
    EXPECT_EQ(packed.status, 0) << packed.err << packed.out;
    return kyr({"module", "deploy", bundle.native()});
  }

  std::string ask(const std::string& letter, const std::string& order) {
    const auto call = test::send_echo(home(), data(), "events." + letter, order, 20000ms);
    EXPECT_TRUE(call.answered) << order << ": " << test::describe(call);
    return call.echoed;
  }

  core::TempDir dir_ = core::TempDir::create("kyr-event-rights-").value();
  std::optional<test::HostProcess> host_;
  int packed_ = 0;
};

TEST_F(ModuleEventRights, ReservedCapabilitiesComeOnlyFromAnOperator) {
  // A manifest that gives its module rbac.admin (or rbac.operator) is refused at load,
  // naming the capability and the command that grants it; `kyr bundle pack` refuses it
  // the same way.
  const std::string refusal =
      "Capability 'rbac.admin' is reserved for operators and cannot be declared in a manifest; an operator grants "
      "it with: kyr caps grant events-c rbac.admin";
  EXPECT_NE(host_->out().find(refusal), std::string::npos) << host_->out();
  EXPECT_EQ(kyr({"module", "list", "--json"}).out.find("events-c"), std::string::npos);
  for (const char* capability : {"admin", "operator"}) {
    SCOPED_TRACE(capability);
    fs::path bundle;
    const auto refused = pack("a", std::string("rbac.") + capability + " = true\n", bundle);
    EXPECT_NE(refused.status, 0);
    const auto said = refused.out + refused.err;
    EXPECT_NE(said.find(std::string("Capability 'rbac.") + capability + "' is reserved for operators"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(std::string("kyr caps grant events-a rbac.") + capability), std::string::npos) << said;
  }

  ASSERT_EQ(deploy("a").status, 0) << host_->out();
  ASSERT_EQ(deploy("b").status, 0) << host_->out();
  ASSERT_EQ(ask("b", "publish:app.news:plain"), "published");

  // No module publishes under the host's own prefixes, another module's, or security's.
  for (const char* topic : {"sys.module.unloaded", "sys.endpoints.removed", "sys.capability.changed", "system.x",
                            "security.alert", "module.other.x"}) {
    SCOPED_TRACE(topic);
    EXPECT_TRUE(ask("b", std::string("publish:") + topic + ":forged").starts_with("refused: ")) << host_->out();
  }
  // Nor hears the host's events without a grant.
  EXPECT_TRUE(ask("a", "subscribe:sys.*").starts_with("refused: "));

  const auto granted = kyr({"caps", "grant", "events-a", "rbac.admin"});
  ASSERT_EQ(granted.status, 0) << granted.err << granted.out;
  // The grant reaches the host's copy once it is applied.
  std::string answer;
  EXPECT_TRUE(test::eventually([&] { return (answer = ask("a", "subscribe:sys.*")) == "subscribed"; }, 20s))
      << answer;
  EXPECT_EQ(ask("a", "publish:system.notice:from-an-operator's-grant"), "published");
  // A grant is its module's alone.
  EXPECT_TRUE(ask("b", "subscribe:sys.*").starts_with("refused: "));
  EXPECT_TRUE(ask("b", "publish:system.x:forged").starts_with("refused: "));

  // The granted subscriber hears the host announce another module's unload.
  std::string module_id;
  const auto list = kyr({"module", "list", "--json"});
  const auto modules = nlohmann::json::parse(list.out, nullptr, false);
  ASSERT_FALSE(modules.is_discarded()) << list.out << list.err;
  for (const auto& m : modules.value("modules", nlohmann::json::array())) {
    if (m.value("name", "") == "events-b") module_id = "events-b@1.0.0/" + m.value("instance", "");
  }
  ASSERT_FALSE(module_id.empty()) << list.out;
  const auto before = core::endpoints::system_event_seconds(std::chrono::system_clock::now());
  const auto removed = kyr({"module", "remove", "events-b"});
  ASSERT_EQ(removed.status, 0) << removed.err << removed.out;
  const auto after = core::endpoints::system_event_seconds(std::chrono::system_clock::now());
  std::string heard;
  const std::string prefix = "sys.module.unloaded=";
  ASSERT_TRUE(test::eventually(
      [&] { return (heard = ask("a", "received-hex")).find(prefix) != std::string::npos; }, 20s))
      << heard << host_->out();
  auto hex = heard.substr(heard.find(prefix) + prefix.size());
  hex = hex.substr(0, hex.find(','));
  // Byte for byte the host's own event, at one of the seconds the removal took.
  bool matched = false;
  for (auto second = before; second <= after && !matched; ++second) {
    const auto expected = core::endpoints::encode_module_unloaded(second, 1, module_id, "node-1");
    ASSERT_TRUE(expected.has_value());
    matched = core::hex_encode(*expected) == hex;
  }
  EXPECT_TRUE(matched) << hex;
  // The forged events were never delivered: only the host's own reached the subscriber.
  EXPECT_EQ(heard.find("forged"), std::string::npos) << heard;
}

}  // namespace
}  // namespace kyr::host::module_event_rights_test
