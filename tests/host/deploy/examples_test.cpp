// The example modules the build bundles, on a host from initialize_runtime: deployed from
// the modules.toml the build writes (bundles named relative to the data directory), each answers a request for its service sent through
// the host's message bus, and the host then shuts down cleanly.
#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "core/runtime/native/native_runtime_provider.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/startup/initialize_runtime.hpp"
#include "support/example_modules.hpp"
#include "support/native_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::host::testing {
namespace {

namespace fs = std::filesystem;

class ExampleModulesTest : public core::testing::RuntimeFixture {
 protected:
  void TearDown() override {
    if (host_) (void)run(shutdown_gracefully(host_));
    host_.reset();
  }

  HostConfig config() const {
    HostConfig c;
    c.data_dir = dir_.path() / "data";
    derive_data_dir_paths(c);
    c.node_id = "node-1";
    c.enable_rbac = false;
    c.require_signatures = false;  // the examples are unsigned
    c.master_key_file = std::nullopt;
    // Deployed by the test itself, below.
    c.bootstrap_base_modules = false;
    return c;
  }

  StartupOptions options() {
    StartupOptions o;
    o.blocking_pool = &runtime_.blocking_pool();
    o.environment = Environment(Environment::Vars{
        {"HOME", (dir_.path() / "home").string()},
        {"KYR_MASTER_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}});
    return o;
  }

  std::string ask(const std::string& service, const std::string& text) {
    auto reply = run(host_->message_bus->send_request(client_, core::MessageTarget::service(service),
                                                      core::testing::native_message("echo", text),
                                                      core::Duration{10, 0}));
    return core::testing::native_answer(reply);
  }

  core::TempDir dir_ = core::TempDir::create("kyr-examples-").value();
  std::shared_ptr<HostRuntime> host_;
  const core::ModuleId client_{"client", "1.0.0", "c"};
};

TEST_F(ExampleModulesTest, EachExampleAnswersItsServiceThroughTheHostsBus) {
  const bool sandboxed = core::process::landlock_abi_version().has_value();
  fs::create_directories(dir_.path() / "home");
  auto started = run(initialize_runtime(config(), options()));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  host_ = *started;
  // As scripts/run lays them out: the manifest in the data directory, the bundles it
  // names by relative path under modules/.
  const auto data_dir = host_->config().data_dir;
  test::copy_examples(data_dir);
  // The native runtime's memory check reads the whole process, which the sanitizers
  // make larger than a module's limit by themselves.
  auto native = std::dynamic_pointer_cast<core::runtime::native::NativeRuntimeProvider>(host_->native_runtime);
  ASSERT_TRUE(native);
  native->runtime()->update_settings([&](core::runtime::native::NativeRuntimeSettings& settings) {
    settings.status_path = core::testing::fixed_resident_size(dir_.path());
  });
  core::registry::ModuleCapabilities caps;
  caps.requires_ = {"*"};
  core::registry::ModuleMetadata metadata;
  metadata.name = client_.name;
  metadata.version = client_.version;
  ASSERT_TRUE(run(host_->registry->register_module(client_, std::move(caps), std::move(metadata))).has_value());

  {
    core::log::ScopedLogCapture capture;
    // Start-up's own deployment step.
    auto deployed = run(load_modules_from_manifest(host_));
    ASSERT_TRUE(deployed.has_value()) << deployed.error().to_string();
    // Without Landlock no process module can start.
    EXPECT_EQ(*deployed, sandboxed ? 3U : 2U);
    // Their manifests and entry points are what the host expects: no warning.
    for (const auto& event : capture.sink().events()) {
      const auto* error = event.field("error");
      EXPECT_LT(event.level, core::log::Level::Warn)
          << event.target << ": " << event.message << (error ? " " + std::string(error->text()) : "");
    }
  }

  std::vector<std::string> services = {"echo.native", "echo.wasm"};
  if (sandboxed) services.push_back("echo.process");
  for (const auto& service : services) {
    SCOPED_TRACE(service);
    EXPECT_EQ(ask(service, "ping " + service), "ping " + service);
    EXPECT_EQ(ask(service, ""), "");
  }

  auto process = host_->process_provider;
  ASSERT_TRUE(run(shutdown_gracefully(host_)).has_value());
  EXPECT_EQ(process->stats().loaded_modules, 0U);
  EXPECT_EQ(native->stats().loaded_modules, 0U);
  EXPECT_FALSE(fs::exists(host_->config().data_dir / "kyr.sock"));
  host_.reset();
}

}  // namespace
}  // namespace kyr::host::testing
