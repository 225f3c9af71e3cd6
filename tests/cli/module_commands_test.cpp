// `kyr module ...` against a scripted host that keeps a registry: the admin calls each
// command makes, in order, and what the operator reads.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "cli/bundle_tool.hpp"
#include "cli/fake_admin_host.hpp"
#include "cli/kyr_client_fixture.hpp"
#include "cli/kyr_command.hpp"
#include "core/common/files.hpp"

namespace kyr::cli::module_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The registry side of a host: registered modules and the bundles it knows by path.
class ScriptedRegistry {
 public:
  // Answers one admin request with one reply line, chosen by its "method". Only registerModule and
  // unregisterModule change the registry, and a failed one leaves it as it was. A request without
  // "method" makes at() throw.
  std::string handle(const json& request) {
    std::lock_guard lock(mutex_);
    const std::string method = request.at("method");
    if (method == "listModules") {
      json modules = json::array();
      // The reply leaves the bundle path out, so a client that needs it has to ask getModuleInfo.
      for (const auto& [name, version, path] : modules_) {
        modules.push_back({{"id", name + "-" + version}, {"name", name}, {"version", version}, {"status", "READY"}});
      }
      return fakes::reply_line({{"modules", modules}});
    }
    if (method == "registerModule") {
      const std::string path = request.at("bundle_path");
      // Checked before the path is looked up, so a set refusal turns away known bundles too and
      // nothing is added.
      if (refusal) return fakes::reply_line({{"error", *refusal}, {"module_id", nullptr}, {"success", false}});
      const auto known = bundles.find(path);
      if (known == bundles.end()) return fakes::reply_line({{"error", "no such bundle"}, {"success", false}});
      // Appends without looking for an equal entry: registering the same bundle twice gives two
      // entries, in order of arrival.
      modules_.emplace_back(known->second.first, known->second.second, path);
      return fakes::reply_line(
          {{"error", nullptr}, {"module_id", known->second.first + "-" + known->second.second}, {"success", true}});
    }
    if (method == "unregisterModule") {
      const std::string id = request.at("module_id");
      const auto before = modules_.size();
      // Unregistering matches "name@version", while listModules, registerModule and getModuleInfo
      // use "name-version". An id such as "echo-wasm-0.1.0" therefore removes nothing here and is
      // answered with "not registered".
      std::erase_if(modules_, [&](const auto& m) { return std::get<0>(m) + "@" + std::get<1>(m) == id; });
      if (modules_.size() == before) return fakes::reply_line({{"error", "not registered"}, {"success", false}});
      return fakes::reply_line({{"error", nullptr}, {"success", true}});
    }
    if (method == "getModuleInfo") {
      const std::string id = request.at("module_id");
      for (const auto& [name, version, path] : modules_) {
        if (name + "-" + version != id) continue;
        json metadata{{"id", id}, {"name", name}, {"version", version}};
        // The key is missing, not empty, when no path was recorded; the restart test relies on
        // this for its module "bare".
        if (!path.empty()) metadata["bundle_path"] = path;
        return fakes::reply_line({{"error", nullptr}, {"found", true}, {"metadata", metadata}});
      }
      return fakes::reply_line({{"error", "Module not found: " + id}, {"found", false}, {"metadata", nullptr}});
    }
    // A method not scripted above gets a failure reply, so a command making an unplanned call sees
    // an error instead of a silent success.
    return fakes::reply_line({{"error", "unexpected"}, {"success", false}});
  }

  // Puts a module in place directly, without a request, so tests that check the list of calls see
  // only what the command itself sent. An empty path stands for a bundle the host did not record.
  void add(std::string name, std::string version, std::string path = {}) {
    std::lock_guard lock(mutex_);
    modules_.emplace_back(std::move(name), std::move(version), std::move(path));
  }
  // A snapshot as "name@version" in registration order, which lets tests compare contents and
  // order at once.
  [[nodiscard]] std::vector<std::string> registered() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, version, path] : modules_) out.push_back(name + "@" + version);
    return out;
  }

  // Keys are compared as exact strings, so a relative spelling of a known path is not found. The
  // bundle file is never opened here: the name and version come from this map alone.
  std::map<std::string, std::pair<std::string, std::string>> bundles;  // path -> name, version
  // While set, it is the error text of every registerModule reply. Tests write this and the map
  // above without taking the mutex, so change them only between commands.
  std::optional<std::string> refusal;

 private:
  std::mutex mutex_;
  std::vector<std::tuple<std::string, std::string, std::string>> modules_;
};

// Reduces recorded requests to their method names, keeping their order, so a whole call sequence
// can be compared in one check.
std::vector<std::string> methods_of(const std::vector<json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.at("method"));
  return out;
}

class ModuleCommandsTest : public fakes::KyrClientTest {
 protected:
  ModuleCommandsTest() : KyrClientTest("kyr-module-") {}

  void SetUp() override {
    KyrClientTest::SetUp();
    serve([this](const json& r) { return registry_.handle(r); });
  }

  // A real bundle of the WebAssembly echo example at `version`, known to the host.
  fs::path make_bundle(std::string_view version) {
    // The version is part of both the directory and the bundle name, so one test can make 0.1.0
    // and 0.2.0 side by side.
    const fs::path module = dir_.path() / fmt::format("echo-{}", version);
    fs::create_directories(module / "bin" / "wasm");
    std::string manifest = core::read_file(fs::path(KYR_SOURCE_DIR) / "examples/wasm/kyr.tarn").value();
    // 17 is the length of the text version = "0.1.0", quotes included. If the example's manifest
    // no longer holds exactly that text, find gives npos and replace throws std::out_of_range, so
    // the two must change together.
    manifest.replace(manifest.find("version = \"0.1.0\""), 17, fmt::format("version = \"{}\"", version));
    EXPECT_TRUE(core::write_file_atomic(module / "kyr.tarn", manifest));
    // The explicit length keeps the zero bytes; built from the literal alone, the string would end
    // at the first one and be empty.
    EXPECT_TRUE(core::write_file_atomic(module / "bin/wasm/echo.wasm", std::string("\0asm\1\0\0\0", 8)));
    const fs::path bundle = dir_.path() / fmt::format("echo-{}.kyrz", version);
    auto packed = pack_bundle(module, bundle);
    EXPECT_TRUE(packed) << packed.error();
    // Must agree with the name in the example's manifest, since the client can read the bundle
    // while the scripted host answers from this entry.
    registry_.bundles[bundle.native()] = {"echo-wasm", std::string(version)};
    return bundle;
  }

  ScriptedRegistry registry_;
};

// The host gets the path as the client sees it, made absolute: it runs elsewhere.
TEST_F(ModuleCommandsTest, DeployResolvesTheBundleInTheClientsDirectory) {
  const fs::path bundle = make_bundle("0.1.0");
  const fs::path relative = fs::relative(bundle, fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  ASSERT_EQ(kyr({"module", "deploy", relative.native()}), kExitOk) << err_;
  EXPECT_EQ(out_, "Deployed echo-wasm-0.1.0\n");
  ASSERT_EQ(host_->requests().size(), 1U);
  // Compares the whole request, so an extra field fails as well as a path left relative.
  EXPECT_EQ(host_->requests()[0], (json{{"method", "registerModule"}, {"bundle_path", bundle.native()}}));

  EXPECT_EQ(kyr({"module", "deploy", (dir_.path() / "missing.kyrz").native()}), kExitFailed);
  EXPECT_NE(err_.find("No bundle at"), std::string::npos) << err_;
  // Still the one request from the first deploy: the missing file was noticed by the client,
  // before any call to the host.
  EXPECT_EQ(host_->requests().size(), 1U);
}

// The new version is registered before the old one goes, and only then: afterwards one
// version answers.
TEST_F(ModuleCommandsTest, UpgradeRegistersTheNewVersionThenUnregistersTheOld) {
  const fs::path old_bundle = make_bundle("0.1.0");
  registry_.add("echo-wasm", "0.1.0", old_bundle.native());
  // An unrelated module that the upgrade has to leave alone.
  registry_.add("other", "1.0.0");
  const fs::path bundle = make_bundle("0.2.0");
  ASSERT_EQ(kyr({"module", "upgrade", bundle.native()}), kExitOk) << err_;
  EXPECT_EQ(out_, "Upgraded echo-wasm from 0.1.0 to 0.2.0\n");
  EXPECT_EQ(methods_of(host_->requests()),
            (std::vector<std::string>{"listModules", "registerModule", "unregisterModule"}));
  EXPECT_EQ(host_->requests()[2].at("module_id"), "echo-wasm@0.1.0");
  // The new entry was appended after "other" and the old one then erased from the front, which
  // gives this order.
  EXPECT_EQ(registry_.registered(), (std::vector<std::string>{"other@1.0.0", "echo-wasm@0.2.0"}));

  // The same version again, or a module never deployed, is refused before any change.
  EXPECT_EQ(kyr({"module", "upgrade", bundle.native()}), kExitFailed);
  EXPECT_NE(err_.find("echo-wasm 0.2.0 is already deployed"), std::string::npos) << err_;
  // Leaves only "other" registered, so the next upgrade finds no earlier echo-wasm to replace.
  ASSERT_EQ(kyr({"module", "remove", "echo-wasm"}), kExitOk) << err_;
  EXPECT_EQ(kyr({"module", "upgrade", bundle.native()}), kExitFailed);
  EXPECT_NE(err_.find("No version of echo-wasm is deployed"), std::string::npos) << err_;
}

// A refused registration leaves the old version serving.
TEST_F(ModuleCommandsTest, RefusedUpgradeKeepsTheOldVersion) {
  registry_.add("echo-wasm", "0.1.0");
  const fs::path bundle = make_bundle("0.2.0");
  registry_.refusal = "Failed to load module: Signature verification required but signature file not found: "
                      "/tmp/x/bin/wasm/echo.sig. Module loading requires signatures.";
  EXPECT_EQ(kyr({"module", "upgrade", bundle.native()}), kExitFailed);
  // No unregisterModule follows the failed registration; that missing call is what keeps 0.1.0 in
  // the registry.
  EXPECT_EQ(methods_of(host_->requests()), (std::vector<std::string>{"listModules", "registerModule"}));
  EXPECT_EQ(registry_.registered(), (std::vector<std::string>{"echo-wasm@0.1.0"}));
  // The refusal says how to sign the bundle and how its key comes to be trusted.
  EXPECT_NE(err_.find("Error: Failed to load module: Signature verification required"), std::string::npos) << err_;
  EXPECT_NE(err_.find("kyr bundle sign " + bundle.native() + " --key signing.key"), std::string::npos) << err_;
  EXPECT_NE(err_.find("Trust the key"), std::string::npos) << err_;
  EXPECT_NE(err_.find("KYR_REQUIRE_SIGNATURES=false"), std::string::npos) << err_;

  // A refusal that has nothing to do with signatures must not bring up the signing advice.
  registry_.refusal = "Failed to load module: Invalid manifest";
  EXPECT_EQ(kyr({"module", "deploy", bundle.native()}), kExitFailed);
  EXPECT_EQ(err_.find("bundle sign"), std::string::npos) << err_;
}

TEST_F(ModuleCommandsTest, RemoveUnregistersEveryVersionOrTheOneNamed) {
  registry_.add("echo-wasm", "0.1.0");
  registry_.add("echo-wasm", "0.2.0");
  registry_.add("echo-native", "0.1.0");
  // With "@version" only that entry goes and 0.2.0 stays; the bare name used next needs no
  // version.
  ASSERT_EQ(kyr({"module", "remove", "echo-wasm@0.1.0"}), kExitOk) << err_;
  EXPECT_EQ(out_, "Removed echo-wasm@0.1.0\n");
  ASSERT_EQ(kyr({"module", "remove", "echo-native"}), kExitOk) << err_;
  EXPECT_EQ(registry_.registered(), (std::vector<std::string>{"echo-wasm@0.2.0"}));
  EXPECT_EQ(kyr({"module", "remove", "echo-native"}), kExitFailed);
  EXPECT_NE(err_.find("No module echo-native is deployed"), std::string::npos) << err_;
}

// Restart loads the bundle the host recorded afresh; a module whose bundle the host did
// not record cannot be restarted this way.
TEST_F(ModuleCommandsTest, RestartLoadsTheRecordedBundleAgain) {
  const fs::path bundle = make_bundle("0.1.0");
  registry_.add("echo-wasm", "0.1.0", bundle.native());
  ASSERT_EQ(kyr({"module", "restart", "echo-wasm"}), kExitOk) << err_;
  EXPECT_EQ(out_, "Restarted echo-wasm-0.1.0\n");
  // The path is fetched before the module is unregistered, because the registry forgets it along
  // with the entry. Unlike an upgrade, the old entry goes before the new registration.
  EXPECT_EQ(methods_of(host_->requests()),
            (std::vector<std::string>{"listModules", "getModuleInfo", "unregisterModule", "registerModule"}));
  EXPECT_EQ(host_->requests()[3].at("bundle_path"), bundle.native());
  EXPECT_EQ(registry_.registered(), (std::vector<std::string>{"echo-wasm@0.1.0"}));

  // Added without a path, so getModuleInfo reports no "bundle_path". The restart has to stop
  // there, before unregistering, or the module would be lost with nothing to load it from.
  registry_.add("bare", "1.0.0");
  EXPECT_EQ(kyr({"module", "restart", "bare"}), kExitFailed);
  EXPECT_NE(err_.find("did not record the bundle"), std::string::npos) << err_;
  EXPECT_EQ(registry_.registered(), (std::vector<std::string>{"echo-wasm@0.1.0", "bare@1.0.0"}));
}

TEST_F(ModuleCommandsTest, ListPrintsATableOrTheReply) {
  registry_.add("echo-wasm", "0.1.0");
  ASSERT_EQ(kyr({"module", "list"}), kExitOk) << err_;
  // The scripted reply carries only id, name, version and status, so the other columns show "-".
  // The exact text also fixes the column widths and the spacing.
  EXPECT_EQ(out_,
            "NAME       VERSION  NODE  RUNTIME  STATE  RESTARTS  MEMORY  PROVIDES\n"
            "echo-wasm  0.1.0    -     -        READY  -         -       -\n");
  ASSERT_EQ(kyr({"module", "list", "--json"}), kExitOk) << err_;
  // Parsing the output proves that it is pure JSON, with no table or message mixed in.
  EXPECT_EQ(json::parse(out_).at("modules").size(), 1U);
}

}  // namespace kyr::cli::module_commands_test
