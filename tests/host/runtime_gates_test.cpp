#include "host/reconcile/runtime_gates.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "core/common/files.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;

TEST(ReconcileError, DisplayTexts) {
  const std::vector<std::pair<ReconcileError, std::string>> cases = {
      {ReconcileError::registry("x"), "Registry error: x"},
      {ReconcileError::module_not_found("m"), "Module m not found in registry"},
      {ReconcileError::missing_checksum("m"), "Module m missing bundle checksum in metadata"},
      {ReconcileError::bundle_not_found("b"), "Bundle b not found in cache"},
      {ReconcileError::fetch_failed("x"), "Bundle fetch failed: x"},
      {ReconcileError::no_peers(), "No peers available to fetch bundle"},
      {ReconcileError::verification_failed("x"), "Bundle verification failed: x"},
      {ReconcileError::module_load_failed("x"), "Module load failed: x"},
      {ReconcileError::module_unload_failed("x"), "Module unload failed: x"},
      {ReconcileError::cache("x"), "Cache error: x"},
      {ReconcileError::client_not_configured(), "Bundle client not configured"},
      {ReconcileError::cache_not_configured(), "Bundle cache not configured"},
      {ReconcileError::internal("x"), "Internal error: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(RuntimeGates, MissingProvidersAreModuleLoadFailures) {
  auto wasm = require_wasm_provider(std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider>{});
  ASSERT_FALSE(wasm);
  EXPECT_EQ(wasm.error().kind(), ReconcileError::Kind::ModuleLoadFailed);
  EXPECT_EQ(wasm.error().to_string(), "Module load failed: WASM runtime not available in this configuration");
  auto process = require_process_provider(std::shared_ptr<core::process::ProcessRuntimeProvider>{});
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().to_string(), "Module load failed: Process runtime not available in this configuration");
}

TEST(RuntimeGates, APresentProcessProviderIsHandedBack) {
  boost::asio::io_context io;
  auto provider = std::make_shared<core::process::ProcessRuntimeProvider>(nullptr, nullptr, nullptr, nullptr,
                                                                          io.get_executor());
  auto gate = require_process_provider(provider);
  ASSERT_TRUE(gate);
  EXPECT_EQ(&gate->get(), provider.get());
}

class ArtifactLookupTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "bundle" / "artifacts"; }
  void file(const fs::path& rel) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << "x";
  }
  void dir(const fs::path& rel) { fs::create_directories(root() / rel); }
  core::TempDir dir_ = core::TempDir::create().value();
};

TEST_F(ArtifactLookupTest, Layouts) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    core::RuntimeType runtime;
    std::string expected;  // relative to the artefacts directory; empty: not found
  };
  const std::vector<Case> cases = {
      {"this platform's file comes first", {"native/zz-first", "native/linux-x86_64/mod.so"}, {}, {},
       core::RuntimeType::Native, "native/linux-x86_64/mod.so"},
      {"files in byte order", {"native/b.so", "native/a.so", "native/B.so"}, {}, {}, core::RuntimeType::Native,
       "native/B.so"},
      {"another platform is not looked into", {"process/darwin-arm64/run"}, {}, {}, core::RuntimeType::Process, ""},
      {"an empty platform directory falls back", {"native/mod.so"}, {"native/linux-x86_64"}, {},
       core::RuntimeType::Native, "native/mod.so"},
      {"only an empty subdirectory", {}, {"process/sub"}, {}, core::RuntimeType::Process, ""},
      {"two levels down is not found", {"native/linux-x86_64/deep/mod.so"}, {}, {}, core::RuntimeType::Native, ""},
      {"a link to a file inside", {"native/real/mod.so"}, {}, {{"native/a-link", "real/mod.so"}},
       core::RuntimeType::Native, "native/a-link"},
      {"a link leading outside is skipped", {"native/z.so"}, {}, {{"native/a-out", "/etc/hostname"}},
       core::RuntimeType::Native, "native/z.so"},
      {"no runtime directory", {}, {}, {}, core::RuntimeType::Process, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path() / "bundle");
    dir("");
    for (const auto& f : c.files) file(f);
    for (const auto& d : c.dirs) dir(d);
    for (const auto& [name, target] : c.links) fs::create_symlink(target, root() / name);
    auto found = find_runtime_artifact(root(), c.runtime, "linux-x86_64");
    if (c.expected.empty()) {
      ASSERT_FALSE(found) << c.what;
      const char* name = c.runtime == core::RuntimeType::Process ? "Process" : "Native";
      EXPECT_EQ(found.error().to_string(),
                std::string("Module load failed: ") + name + " artifact not found in bundle artifacts_dir")
          << c.what;
    } else {
      ASSERT_TRUE(found) << c.what << ": " << found.error().to_string();
      EXPECT_EQ(*found, root() / c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace kyr::host
