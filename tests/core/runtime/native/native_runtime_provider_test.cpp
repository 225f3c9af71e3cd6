#include "core/runtime/native/native_runtime_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/common/files.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/native_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::runtime::native {
namespace {

namespace fs = std::filesystem;

class NativeProviderTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    registry_ = registry::InMemoryRegistry::create();
    bus_ = run(message_bus::AsyncMessageBus::create(registry_));
    NativeRuntimeSettings settings;
    settings.message_bus = bus_;
    settings.cgroup_root = dir_.path() / "cgroup";
    fs::create_directories(settings.cgroup_root);
    // The test process's own resident size (large under the sanitizers) is not a module's.
    settings.status_path = testing::fixed_resident_size(dir_.path());
    native_ = std::make_shared<NativeRuntime>(runtime_.executor(), std::move(settings));
    provider_ = std::make_shared<NativeRuntimeProvider>(native_);
  }
  void TearDown() override {
    if (provider_) (void)run(provider_->shutdown());
    provider_.reset();
    native_.reset();
    bus_.reset();
  }

  void require_signatures(bool on) {
    native_->update_settings([on](NativeRuntimeSettings& s) { s.require_signatures = on; });
  }

  // The fixture copied into a directory of its own, as the loader or a developer leaves it.
  ModuleLoadRecord record(const ModuleId& id, bool development) {
    auto unpacked = TempDir::create_in(dir_.path(), "bundle-");
    EXPECT_TRUE(unpacked);
    auto guard = std::make_shared<TempDir>(std::move(*unpacked));
    const auto library = guard->path() / "bin" / "libecho.so";
    fs::create_directories(library.parent_path());
    fs::copy_file(testing::native_fixture_path("c_echo"), library);
    auto manifest = std::make_shared<tarn::TarnManifest>();
    manifest->module.name = id.name;
    manifest->module.version = id.version;
    ModuleLoadRecord r{id, library, std::move(manifest), guard->path(), guard, development};
    return r;
  }

  TempDir dir_ = TempDir::create("kyr-native-provider-").value();
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<message_bus::AsyncMessageBus> bus_;
  std::shared_ptr<NativeRuntime> native_;
  std::shared_ptr<NativeRuntimeProvider> provider_;
};

// Which records load: a marked development record always (the host refuses directories
// where signatures are required); a bundle record as the loader left it, and with a
// signature check only when signatures are required. A bare path never.
TEST_F(NativeProviderTest, RecordsLoadByTheirOriginAndBarePathsAreRefused) {
  const ModuleId id{"echo", "1.0.0", "p"};
  struct Case {
    const char* name;
    bool development;
    bool signatures_required;
    bool signature_verified;
    std::string error;  // prefix; empty: loads
  };
  const Case cases[] = {
      {"development", true, false, false, ""},
      {"development, signatures required", true, true, false, ""},
      {"bundle", false, false, false, ""},
      {"bundle, signature required but unchecked", false, true, false,
       "Invalid module signature: Module echo@1.0.0/p has no verified bundle signature"},
      {"bundle, signature checked", false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    require_signatures(c.signatures_required);
    auto r = record(id, c.development);
    r.signature_verified = c.signature_verified;
    auto loaded = run(provider_->load_module_record(std::move(r)));
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string().substr(0, c.error.size()), c.error);
      EXPECT_FALSE(provider_->has_module(id));
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ((*loaded)->module_id(), id);
    EXPECT_EQ((*loaded)->runtime_type(), RuntimeTarget::Native);
    EXPECT_TRUE(provider_->has_module(id));
    EXPECT_TRUE(run(provider_->unload_module(id)));
  }
  require_signatures(false);
  auto bare = run(provider_->load_module(id, record(id, false).artefact, record(id, false).manifest));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().to_string().starts_with("Invalid module signature: Refusing to load module echo@1.0.0/p "
                                                   "from a bare library path"))
      << bare.error().to_string();
  EXPECT_FALSE(provider_->has_module(id));
}

// The module lives from load to unload through the provider: it answers on the bus, is
// counted, becomes ready; the unload stops it, releases its files, and leaves its
// registration to the caller.
TEST_F(NativeProviderTest, UnloadStopsTheModuleReleasesItsFilesAndKeepsTheRegistration) {
  const ModuleId id{"echo", "1.0.0", "u"};
  const ModuleId client{"client", "1.0.0", "c"};
  for (const auto& m : {id, client}) {
    registry::ModuleCapabilities caps;
    caps.requires_ = {"*"};
    if (m == id) caps.provides = {"echo"};
    registry::ModuleMetadata metadata;
    metadata.name = m.name;
    metadata.version = m.version;
    ASSERT_TRUE(run(registry_->register_module(m, std::move(caps), std::move(metadata))).has_value());
  }
  auto r = record(id, false);
  std::weak_ptr<void> files = r.files;
  auto loaded = run(provider_->load_module_record(std::move(r)));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  loaded->reset();
  EXPECT_FALSE(files.expired());  // held while the module is loaded
  EXPECT_TRUE(run(provider_->on_ready_module(id)));
  EXPECT_TRUE(run(provider_->on_ready_all({})));
  EXPECT_EQ(provider_->stats().loaded_modules, 1U);
  auto reply = run(bus_->send_request(client, MessageTarget::module(id), testing::native_message("echo", "hello"),
                                      Duration{10, 0}));
  EXPECT_EQ(testing::native_answer(reply), "hello");

  ASSERT_TRUE(run(provider_->unload_module(id)));
  EXPECT_FALSE(provider_->has_module(id));
  EXPECT_EQ(provider_->stats().loaded_modules, 0U);
  EXPECT_TRUE(files.expired());
  auto still = run(registry_->get_module(id));
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(still->has_value());
  auto again = run(provider_->unload_module(id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Runtime error: Module not found: echo@1.0.0/u");
}

}  // namespace
}  // namespace kyr::core::runtime::native
