// The example modules the build bundles, deployed from the modules.toml it writes: each
// answers a request for its service sent through the host's message bus.
#include <gtest/gtest.h>

#include "core/event_bus/noop_event_bus.hpp"
#include "core/log/log_capture.hpp"
#include "core/runtime/native/native_runtime_provider.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "support/deploy_fixture.hpp"
#include "support/native_fixture.hpp"

namespace kyr::host::testing {
namespace {

class ExampleModulesTest : public DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    if (HasFatalFailure()) return;
    core::registry::ModuleCapabilities caps;
    caps.requires_ = {"*"};
    core::registry::ModuleMetadata metadata;
    metadata.name = client_.name;
    metadata.version = client_.version;
    ASSERT_TRUE(run(registry_->register_module(client_, std::move(caps), std::move(metadata))).has_value());

    core::runtime::native::NativeRuntimeSettings settings;
    settings.message_bus = bus_;
    settings.registry = registry_;
    settings.cgroup_root = data_.path() / "cgroup";
    fs::create_directories(settings.cgroup_root);
    settings.status_path = core::testing::fixed_resident_size(data_.path());
    auto native = std::make_shared<core::runtime::native::NativeRuntime>(runtime_.executor(), std::move(settings));
    native_ = std::make_shared<core::runtime::native::NativeRuntimeProvider>(std::move(native));
    host_->native_runtime = native_;
    process_ = std::make_shared<core::process::ProcessRuntimeProvider>(
        bus_, core::services::InMemoryKvStore::create(), registry_, std::make_shared<core::NoopEventBus>(),
        runtime_.executor());
    host_->process_provider = process_;
  }

  void TearDown() override {
    if (host_) run(stop_hot_reload_tasks(host_));
    if (process_) (void)run(process_->shutdown());
    if (native_) (void)run(native_->shutdown());
    process_.reset();
    native_.reset();
    DeployFixture::TearDown();
  }

  std::string ask(const std::string& service, const std::string& text) {
    auto reply = run(bus_->send_request(client_, core::MessageTarget::service(service),
                                        core::testing::native_message("echo", text), core::Duration{10, 0}));
    return core::testing::native_answer(reply);
  }

  const core::ModuleId client_{"client", "1.0.0", "c"};
  std::shared_ptr<core::runtime::RuntimeProvider> native_;
  std::shared_ptr<core::runtime::RuntimeProvider> process_;
};

TEST_F(ExampleModulesTest, EachExampleAnswersItsServiceThroughTheBus) {
  const bool sandboxed = core::process::landlock_abi_version().has_value();
  fs::copy_file(fs::path(KYR_BINARY_DIR) / "examples" / "modules.toml", data_.path() / "modules.toml");
  core::log::ScopedLogCapture capture;
  auto deployed = run(load_modules_from_manifest(host_));
  ASSERT_TRUE(deployed.has_value()) << deployed.error().to_string();
  // Their manifests register cleanly: no warning (a skipped schema, a checksum).
  for (const auto& event : capture.sink().events()) {
    // The fixture's event bus takes system events only.
    if (event.message.starts_with("Failed to publish")) continue;
    EXPECT_LT(event.level, core::log::Level::Warn) << event.target << ": " << event.message;
  }
  // Without Landlock no process module can start.
  EXPECT_EQ(*deployed, sandboxed ? 3U : 2U);

  std::vector<std::string> services = {"echo.native", "echo.wasm"};
  if (sandboxed) services.push_back("echo.process");
  for (const auto& service : services) {
    SCOPED_TRACE(service);
    EXPECT_EQ(ask(service, "ping " + service), "ping " + service);
    EXPECT_EQ(ask(service, ""), "");
  }
  EXPECT_EQ(native_->stats().loaded_modules, 1U);
  EXPECT_EQ(wasm_->stats().loaded_modules, 1U);
  EXPECT_EQ(process_->stats().loaded_modules, sandboxed ? 1U : 0U);
}

}  // namespace
}  // namespace kyr::host::testing
