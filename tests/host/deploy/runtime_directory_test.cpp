// Directory modules of the process and native runtimes, through deployment: loaded from
// modules.toml, reloaded once by a change, stopped for good by shutdown_module.
#include <gtest/gtest.h>

#include "core/event_bus/noop_event_bus.hpp"
#include "core/runtime/native/native_runtime_provider.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/deploy/module_reload.hpp"
#include "support/deploy_fixture.hpp"
#include "support/reachable_fixtures.hpp"
#include "support/native_fixture.hpp"

namespace kyr::host::testing {
namespace {

std::size_t audit_count(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

// A directory module of another runtime: its manifest names the artefact in bin/.
std::string runtime_tarn(const std::string& runtime, const std::string& artefact, const std::string& version,
                         const std::string& extra = {}) {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"echo\"\nversion = \"{}\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"{}\"]\n[provides]\nservices = [\"echo\"]\n[services.echo]\ndescription = \"e\"\ninput = \"text\"\noutput = \"text\"\ntimeout_ms = 1000\n[artifacts.{}]\npath = \"{}\"\nsha256 = \"{}\"\n"
      "size_bytes = 1\n{}",
      version, runtime, runtime, artefact, std::string(64, '0'), extra);
}

class RuntimeDirectoryTest : public DeployFixture {
 protected:
  HotReloadTimings quick{std::chrono::milliseconds(20), std::chrono::seconds(0)};

  void SetUp() override {
    DeployFixture::SetUp();
    if (HasFatalFailure()) return;
    core::registry::ModuleCapabilities caps;
    caps.requires_ = {"*"};
    core::registry::ModuleMetadata metadata;
    metadata.name = client_.name;
    metadata.version = client_.version;
    ASSERT_TRUE(run(registry_->register_module(client_, std::move(caps), std::move(metadata))).has_value());
  }

  void TearDown() override {
    if (host_) run(stop_hot_reload_tasks(host_));
    if (provider_) (void)run(provider_->shutdown());
    provider_.reset();
    DeployFixture::TearDown();
  }

  void use_process_runtime() {
    auto process = std::make_shared<core::process::ProcessRuntimeProvider>(
        bus_, core::services::InMemoryKvStore::create(), registry_, std::make_shared<core::NoopEventBus>(),
        runtime_.executor());
    host_->process_provider = process;
    provider_ = process;
  }

  void use_native_runtime() {
    core::runtime::native::NativeRuntimeSettings settings;
    settings.message_bus = bus_;
    settings.registry = registry_;
    settings.cgroup_root = data_.path() / "cgroup";
    fs::create_directories(settings.cgroup_root);
    // The test process's own resident size (large under the sanitizers) is not a module's.
    settings.status_path = core::testing::fixed_resident_size(data_.path());
    auto native = std::make_shared<core::runtime::native::NativeRuntime>(runtime_.executor(), std::move(settings));
    auto provider = std::make_shared<core::runtime::native::NativeRuntimeProvider>(std::move(native));
    host_->native_runtime = provider;
    provider_ = provider;
  }

  // A request through the bus comes back with its payload: the fixtures of both runtimes
  // echo.
  bool answers(const core::ModuleId& id) {
    auto reply = run(bus_->send_request(client_, core::MessageTarget::module(id),
                                        core::testing::native_message("echo", "ping"), core::Duration{10, 0}));
    const auto text = core::testing::native_answer(reply);
    if (text != "ping") ADD_FAILURE() << "no echo from " << id.to_string() << ": " << text;
    return text == "ping";
  }

  bool holds(const core::ModuleId& id) {
    const auto ids = registered();
    return std::ranges::count(ids, id) == 1;
  }

  bool announced_unloaded(const core::ModuleId& id) {
    for (const auto& e : events_->events()) {
      if (e.topic != kModuleUnloadedTopic || !e.payload) continue;
      if (std::string(e.payload->begin(), e.payload->end()).find(id.to_string()) != std::string::npos) return true;
    }
    return false;
  }

  // Loads the directory from modules.toml, changes its manifest once and checks the one
  // reload: the new instance answers, the old one is unloaded, unregistered and
  // announced; then the final unload leaves nothing behind.
  void load_change_and_stop(const std::string& runtime, const fs::path& fixture, const std::string& artefact) {
    const auto dir = data_.path() / "modules" / "echo";
    write_text(dir / "kyr.tarn", runtime_tarn(runtime, artefact, "1.0.0"));
    fs::create_directories(dir / "bin");
    fs::copy_file(fixture, dir / "bin" / artefact);
    // Readable and runnable by the unprivileged user a root host starts process modules as.
    fs::permissions(dir / "bin" / artefact, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(data_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    write_modules_toml("version = \"1.0\"\nmodules = [[\"echo\"]]\n");

    auto deployed = run(load_modules_from_manifest(host_, quick));
    ASSERT_TRUE(deployed.has_value()) << deployed.error().to_string();
    ASSERT_EQ(*deployed, 1U);
    const auto first = directory_module(dir);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(provider_->has_module(*first));
    EXPECT_TRUE(answers(*first));

    // A change that lands while the task drains its previous events is dropped by design:
    // the change is made again when no reload follows.
    std::optional<core::ModuleId> now;
    bool replaced = false;
    for (int attempt = 0; attempt < 6 && !replaced; ++attempt) {
      write_text(dir / "kyr.tarn", runtime_tarn(runtime, artefact, "1.0.1", fmt::format("[ext]\nnote = \"{}\"\n", attempt)));
      replaced = eventually([&] {
        now = directory_module(dir);
        return now && *now != *first && provider_->has_module(*now);
      });
    }
    ASSERT_TRUE(replaced) << "no reload of " << dir;
    EXPECT_EQ(now->version, "1.0.1");
    EXPECT_TRUE(answers(*now));
    EXPECT_FALSE(provider_->has_module(*first));
    EXPECT_FALSE(holds(*first));
    EXPECT_TRUE(holds(*now));
    EXPECT_TRUE(eventually([&] { return announced_unloaded(*first); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(directory_module(dir), now);  // no late second reload
    EXPECT_EQ(audit_count(audit_lines(), "runtime.reload_module.completed"), 1U);
    EXPECT_EQ(provider_->stats().loaded_modules, 1U);

    // The final unload: out of the runtime and the registry, once each.
    ASSERT_TRUE(run(shutdown_module(host_, *now)).has_value());
    EXPECT_FALSE(provider_->has_module(*now));
    EXPECT_FALSE(holds(*now));
    EXPECT_TRUE(eventually([&] { return announced_unloaded(*now); }));
    EXPECT_EQ(provider_->stats().loaded_modules, 0U);
  }

  const core::ModuleId client_{"client", "1.0.0", "c"};
  std::shared_ptr<core::runtime::RuntimeProvider> provider_;
};

TEST_F(RuntimeDirectoryTest, ProcessModuleChangeReloadsOnce) {
  auto abi = core::process::landlock_abi_version();
  if (!abi) GTEST_SKIP() << "Landlock unavailable, process modules cannot be sandboxed: " << abi.error();
  use_process_runtime();
  load_change_and_stop("process", ::kyr::test::reachable_process_fixtures() / "process_fixture", "process_fixture");
}

TEST_F(RuntimeDirectoryTest, NativeModuleChangeReloadsOnce) {
  use_native_runtime();
  load_change_and_stop("native", core::testing::native_fixture_path("c_echo"), "libecho.so");
}

}  // namespace
}  // namespace kyr::host::testing
