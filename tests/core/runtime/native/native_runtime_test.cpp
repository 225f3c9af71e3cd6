/*
 * Drives NativeRuntime through whole module lifetimes: acceptance of a load record, start,
 * messages over the bus, unload, and the failures in between. The fixture sets up a registry, a
 * bus and a temporary directory, and its bundle helper makes a fresh library copy with a guard
 * that owns the copy's directory. Tests note the library path and directory before moving the
 * record into the runtime, then check that the library is closed and the directory removed. Where
 * that cleanup can finish after the call has returned, they poll for it.
 */
#include "core/runtime/native/native_runtime.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <capnp/serialize.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "schema/native_sdk.capnp.h"
#include "support/native_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/register_module.hpp"

namespace kyr::core::runtime::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library's handle if it is still loaded, without loading it.
bool library_loaded(const fs::path& path) {
  // RTLD_NOLOAD finds a library that is already mapped, but success still adds a reference. The
  // handle is closed again below, since otherwise the probe itself would keep the library loaded
  // and spoil later checks.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// Shared setup for tests that load real libraries. The runtime under test uses the executor of the
// base fixture, and run() drives its coroutines to a result, so a test body reads as plain
// sequential steps.
class NativeRuntimeTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    // The base goes first because run() and runtime_, used below, come from it.
    RuntimeFixture::SetUp();
    auto dir = TempDir::create("kyr-native-");
    // A fatal failure here makes gtest skip the test body but still call TearDown, which therefore
    // has to cope with pointers that were never set.
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    registry_ = registry::InMemoryRegistry::create();
    bus_ = run(message_bus::AsyncMessageBus::create(registry_));
    add_module(client_, {}, {"*"});
    NativeRuntimeSettings settings;
    settings.message_bus = bus_;
    // An ordinary directory takes the place of the cgroup tree, so loads do not touch the system's
    // cgroups and leftovers can be seen by listing it.
    settings.cgroup_root = dir_->path() / "cgroup";
    fs::create_directories(settings.cgroup_root);
    // Replaces the process's real memory figure with a fixed one, so the host-memory warning does
    // not depend on how large the test binary happens to be.
    settings.status_path = testing::fixed_resident_size(dir_->path());
    runtime_native_ = std::make_unique<NativeRuntime>(runtime_.executor(), std::move(settings));
  }
  void TearDown() override {
    // The runtime goes before the bus it was configured with. The temporary directory goes later
    // still, with the members.
    runtime_native_.reset();
    bus_.reset();
  }

  void add_module(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list) {
    // A fatal failure leaves only this helper, not the test that called it, so the test continues
    // with the module unregistered.
    ASSERT_TRUE(run(kyr::test::register_module(*registry_, id, std::move(provides), std::move(requires_list))).has_value());
  }


  // A bundle directory holding a copy of the fixture, as the bundle loader leaves it.
  NativeLoadRecord bundle(const ModuleId& id, const std::string& variant) {
    auto unpacked = TempDir::create_in(dir_->path(), "bundle-");
    EXPECT_TRUE(unpacked);
    // Shared ownership decides when the directory is deleted: it goes with the last holder of the
    // guard. After this function returns, that is whoever holds record.files.
    auto guard = std::make_shared<TempDir>(std::move(*unpacked));
    const auto library = guard->path() / "lib" / ("libnative_" + variant + ".so");
    fs::create_directories(library.parent_path());
    // A real copy matters. The dynamic loader recognises a file it has already mapped, so a link
    // to the fixture would share one library and its globals between bundles.
    fs::copy_file(testing::native_fixture_path(variant), library);
    auto manifest = std::make_shared<tarn::TarnManifest>();
    manifest->module.name = id.name;
    manifest->module.version = id.version;
    NativeLoadRecord record;
    record.module_id = id;
    record.library_path = library;
    record.manifest = std::move(manifest);
    record.bundle_dir = guard->path();
    // Set directly, with no checksum computed, so that a record passes by default and a test can
    // clear the flag to see the refusal.
    record.checksums_verified = true;
    record.files = guard;
    return record;
  }

  // Declared first and so destroyed last of these members, because the bundle directories and the
  // cgroup root lie inside it.
  std::optional<TempDir> dir_;
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<message_bus::AsyncMessageBus> bus_;
  std::unique_ptr<NativeRuntime> runtime_native_;
  ModuleId client_{"client", "1.0.0", "c"};
};

TEST_F(NativeRuntimeTest, OnlyVerifiedBundlesAndMarkedDevelopmentLoadsAreAccepted) {
  const ModuleId id{"echo", "1.0.0", "v"};
  struct Case {
    const char* name;
    // Alters a fresh record that would load as it stands when signatures are not required, so a
    // refusal can be traced to the change or to the signature setting.
    std::function<void(NativeLoadRecord&)> change;
    bool require_signatures;
    std::string error;  // prefix; empty: loads
  };
  const Case cases[] = {
      {"unsigned", [](NativeLoadRecord& r) { r.checksums_verified = false; }, false,
       "Invalid module signature: Module echo@1.0.0/v was not verified against its bundle's checksums"},
      {"signature required", [](NativeLoadRecord&) {}, true,
       "Invalid module signature: Module echo@1.0.0/v has no verified bundle signature"},
      {"outside its bundle",
       [](NativeLoadRecord& r) { r.library_path = testing::native_fixture_path("c_echo"); },
       false, "Invalid path"},
      {"link out of the bundle",
       [](NativeLoadRecord& r) {
         // The link's own path lies inside the bundle and only its target is outside. The refusal
         // shows that the path is judged after links are resolved.
         const auto link = r.bundle_dir / "escape.so";
         fs::create_symlink(testing::native_fixture_path("c_echo"), link);
         r.library_path = link;
       },
       false, "Invalid path"},
      {"signed", [](NativeLoadRecord& r) { r.signature_verified = true; }, true, ""},
      {"development",
       [](NativeLoadRecord& r) {
         // A development record loads here without verified checksums and even while signatures
         // are required.
         r.origin = NativeLoadOrigin::Development;
         r.checksums_verified = false;
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings stay on the runtime between cases, so the value is written for both true and false.
    runtime_native_->update_settings([&](NativeRuntimeSettings& s) { s.require_signatures = c.require_signatures; });
    auto record = bundle(id, "c_echo");
    c.change(record);
    auto loaded = run(runtime_native_->load_module(std::move(record)));
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(*loaded, id);
      // Frees the id for the next case, which loads the same one again.
      EXPECT_TRUE(run(runtime_native_->unload_native_module(id)));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string().substr(0, c.error.size()), c.error);
      // A refused record must leave no module thread behind under its id.
      EXPECT_FALSE(runtime_native_->module_thread(id));
    }
  }
  // This overload takes a bare path and no record, so it carries no checksum or origin information
  // and is refused by error kind.
  auto bare = run(runtime_native_->load_module(id, testing::native_fixture_path("c_echo"),
                                               std::make_shared<tarn::TarnManifest>()));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), CoreError::Kind::SignatureInvalid);
}

// Follows one module from load to unload. While loaded it has a lifecycle cell, a context and a
// bundle entry, and it answers requests; after the unload these are gone and further calls name
// the missing module.
TEST_F(NativeRuntimeTest, LoadsServesThroughTheBusAndUnloadsCleanly) {
  const ModuleId id{"echo", "1.0.0", "a"};
  add_module(id, {"echo"}, {"*"});
  log::ScopedLogCapture capture;
  auto record = bundle(id, "init_full_ok");
  // Both paths are copied out now because the record is moved into load_module below.
  const auto library = record.library_path;
  const auto directory = record.bundle_dir;
  auto loaded = run(runtime_native_->load_module(std::move(record)));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The manifest sets no limit, so the default appears: 536870912 bytes is 512 MiB.
  EXPECT_TRUE(capture.sink().find("Module loaded successfully: echo@1.0.0/a (memory limit: 536870912 bytes)"));
  // Without an event-bus capability the announcement is refused, and the load goes on.
  EXPECT_TRUE(capture.sink().find("Failed to publish module.loaded event (non-fatal)"));
  ASSERT_TRUE(runtime_native_->lifecycle(id));
  EXPECT_EQ(runtime_native_->lifecycle(id)->state(), ModuleLifecycleState::Ready);
  EXPECT_TRUE(runtime_native_->module_context(id));
  EXPECT_TRUE(runtime_native_->has_bundle_extraction(id));

  auto reply = run(bus_->send_request(client_, MessageTarget::module(id), testing::native_message("echo", "hello"),
                                      Duration{10, 0}));
  EXPECT_EQ(testing::native_answer(reply), "hello");
  EXPECT_TRUE(run(runtime_native_->native_on_ready(id)));

  ASSERT_TRUE(run(runtime_native_->unload_native_module(id)));
  EXPECT_FALSE(runtime_native_->module_thread(id));
  EXPECT_FALSE(runtime_native_->module_context(id));
  EXPECT_FALSE(runtime_native_->lifecycle(id));
  EXPECT_FALSE(runtime_native_->has_bundle_extraction(id));
  // The library was closed before the bundle's files went.
  EXPECT_FALSE(library_loaded(library));
  // The runtime held the last guard on the directory, so releasing it at unload deletes the files.
  EXPECT_FALSE(fs::exists(directory));
  // A message for the unloaded module is answered, not delivered.
  auto late = run(bus_->send_request(client_, MessageTarget::module(id), testing::native_message("echo", "x"), Duration{10, 0}));
  EXPECT_EQ(testing::native_answer(late), "error: Module thread echo@1.0.0/a not found");
  // A second unload is an error, not a silent success.
  auto again = run(runtime_native_->unload_native_module(id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Runtime error: Module not found: echo@1.0.0/a");
  auto ready = run(runtime_native_->native_on_ready(id));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().to_string(), "Runtime error: Module not found for on_ready: echo@1.0.0/a");
}

TEST_F(NativeRuntimeTest, AHostLargerThanTheModuleLimitOnlyWarns) {
  // The host's resident size says nothing about one module; without a cgroup of the
  // module's own it is reported once, and the load goes on.
  const auto status = dir_->path() / "large-status";
  // 4194304 kB times 1024 is 4294967296 bytes, eight times the module's limit of 536870912. The
  // temporary stream closes at the end of this statement, so the file is complete before the
  // runtime reads it.
  std::ofstream(status) << "VmRSS:\t4194304 kB\n";
  runtime_native_->update_settings([&](NativeRuntimeSettings& s) { s.status_path = status; });
  const ModuleId id{"echo", "1.0.0", "big"};
  add_module(id, {"echo"}, {"*"});
  // Capture starts before the load, since the warning is logged during it.
  log::ScopedLogCapture capture;
  auto loaded = run(runtime_native_->load_module(bundle(id, "c_echo")));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(capture.sink().count("Host resident memory of 4294967296 bytes is above the 536870912 byte memory limit "
                                 "of module echo@1.0.0/big; without a cgroup of its own the limit is not enforced"),
            1U);
  // The cgroup root is a plain directory: the module's directory did not stay.
  EXPECT_TRUE(fs::is_empty(dir_->path() / "cgroup"));
  auto reply = run(bus_->send_request(client_, MessageTarget::module(id), testing::native_message("echo", "hi"),
                                      Duration{10, 0}));
  EXPECT_EQ(testing::native_answer(reply), "hi");
  EXPECT_TRUE(run(runtime_native_->unload_native_module(id)));
  // The unload must not leave a directory in the cgroup root either.
  EXPECT_TRUE(fs::is_empty(dir_->path() / "cgroup"));
}

// Unloads a module while it is busy. The caller gets a timeout after the short limit, but the
// library and its files must outlast the running call, because the module's thread is still
// executing that code.
TEST_F(NativeRuntimeTest, ShutdownTimeOutIsReportedAndFilesWaitForTheLibrary) {
  const ModuleId id{"slow", "1.0.0", "a"};
  add_module(id, {"slow"}, {"*"});
  // Far below the 1500 ms the module is told to sleep, so the shutdown wait runs out during the
  // call.
  runtime_native_->update_settings([](NativeRuntimeSettings& s) { s.limits.shutdown = 100ms; });
  auto record = bundle(id, "c_echo");
  const auto library = record.library_path;
  const auto directory = record.bundle_dir;
  ASSERT_TRUE(run(runtime_native_->load_module(std::move(record))));
  // Opens the copy the runtime has already mapped, so the variables found through it are the ones
  // the module uses. This extra reference is closed before the unload; kept, it would hold the
  // library loaded and the last check would fail.
  void* peek = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(peek, nullptr);
  auto* sleep_ms = static_cast<volatile int*>(::dlsym(peek, "fixture_sleep_ms"));
  auto* sleeping = static_cast<volatile int*>(::dlsym(peek, "fixture_sleeping"));
  *sleep_ms = 1500;
  // The request runs on the executor and its reply is collected later through the future, which
  // leaves this thread free to unload the module meanwhile.
  auto pending = boost::asio::co_spawn(
      runtime_.executor(),
      bus_->send_request(client_, MessageTarget::module(id), testing::native_message("sleep", ""), Duration{10, 0}),
      boost::asio::use_future);
  while (*sleeping == 0) std::this_thread::yield();  // the module is inside its slow call
  ::dlclose(peek);

  auto unloaded = run(runtime_native_->unload_native_module(id));
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().kind(), CoreError::Kind::Timeout);
  // Removed all the same; the cell stays as Failed.
  EXPECT_FALSE(runtime_native_->module_thread(id));
  EXPECT_FALSE(runtime_native_->module_context(id));
  ASSERT_TRUE(runtime_native_->lifecycle(id));
  EXPECT_EQ(runtime_native_->lifecycle(id)->state(), ModuleLifecycleState::Failed);
  // The module is still inside its call: its files stay until the library is closed.
  EXPECT_TRUE(fs::exists(directory));
  // get() blocks until the slow call has finished, so from here on the library may be closed.
  EXPECT_EQ(testing::native_answer(pending.get()).rfind("sleep|", 0), 0U);  // the late call still answers
  // Closing happens outside this thread, so the test polls: 500 rounds of 10 ms give it about 5
  // seconds.
  for (int i = 0; i < 500 && fs::exists(directory); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_FALSE(library_loaded(library));
}

TEST_F(NativeRuntimeTest, ThreadCreationFailureFailsOnlyThatLoad) {
  const ModuleId id{"echo", "1.0.0", "t"};
  runtime_native_->update_settings([](NativeRuntimeSettings& s) {
    // Throws the kind of error std::thread raises when the system has no more threads. The load
    // must turn it into a returned error and not let it escape.
    s.thread_starter = [](std::move_only_function<void()>) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
    };
  });
  auto refused = run(runtime_native_->load_module(bundle(id, "c_echo")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Runtime);
  EXPECT_FALSE(runtime_native_->module_thread(id));
  // The module's cgroup entry must be gone too, not just its thread.
  EXPECT_FALSE(runtime_native_->cgroup_dir(id));

  // Loading the same id on the same runtime with a working starter shows that the failed attempt
  // left nothing in the way.
  runtime_native_->update_settings([](NativeRuntimeSettings& s) { s.thread_starter = default_thread_starter(); });
  auto loaded = run(runtime_native_->load_module(bundle(id, "c_echo")));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(run(runtime_native_->unload_native_module(id)));
}

TEST_F(NativeRuntimeTest, FailedInitStopsTheThreadAndReleasesTheBundle) {
  const ModuleId id{"bad", "1.0.0", "a"};
  auto record = bundle(id, "init_seven");
  const auto library = record.library_path;
  const auto directory = record.bundle_dir;
  auto loaded = run(runtime_native_->load_module(std::move(record)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Initialization failed: Module initialization failed");
  // The error can come back before the module's thread has let go of the library, so the directory
  // gets up to about 5 seconds to disappear.
  for (int i = 0; i < 500 && fs::exists(directory); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_FALSE(library_loaded(library));
}

TEST_F(NativeRuntimeTest, ConfigurationFieldsNeedARegistry) {
  // No message bus is set here, unlike in the fixture's runtime, so this test builds a runtime of
  // its own.
  NativeRuntimeSettings settings;
  settings.cgroup_root = dir_->path() / "cgroup";
  settings.status_path = testing::fixed_resident_size(dir_->path());
  NativeRuntime bare_runtime(runtime_.executor(), std::move(settings));
  const ModuleId id{"cfg", "1.0.0", "a"};
  auto record = bundle(id, "c_echo");
  // Changes a copy of the manifest and swaps it into the record, leaving the shared original
  // alone.
  auto manifest = std::make_shared<tarn::TarnManifest>(*record.manifest);
  // One configuration field is enough to make the load need a registry. The later load of the same
  // id has none and succeeds.
  manifest->config["port"] = tarn::ConfigField{.type = "u16"};
  record.manifest = manifest;
  auto refused = run(bare_runtime.load_module(std::move(record)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("Initialization failed: Registry must be initialized before loading "
                                              "modules.",
                                              0),
            0U);
  // Without a bus or configuration fields the module loads, with a warning.
  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(bare_runtime.load_module(bundle(id, "c_echo"))));
  EXPECT_TRUE(capture.sink().find("MessageBus not available for module: cfg@1.0.0/a - message handling will NOT work!"));
  // The event bus exists even though no message bus was given.
  EXPECT_TRUE(bare_runtime.shared_event_bus());
  EXPECT_TRUE(run(bare_runtime.unload_native_module(id)));
}

// Loads the same id twice with no unload between. The second module takes over the id, while the
// first has to be stopped and its library closed before its directory is deleted.
TEST_F(NativeRuntimeTest, ALoadOverALoadedIdStopsTheOldModuleBeforeItsFilesGo) {
  const ModuleId id{"echo", "1.0.0", "r"};
  add_module(id, {"echo"}, {"*"});
  auto first = bundle(id, "c_echo");
  const auto first_library = first.library_path;
  // The two bundles share an id and a variant but have separate directories, so the first can
  // vanish while the second stays in use.
  const auto first_directory = first.bundle_dir;
  ASSERT_TRUE(run(runtime_native_->load_module(std::move(first))));
  ASSERT_TRUE(run(runtime_native_->load_module(bundle(id, "c_echo"))));
  // The old module may finish stopping after the second load has returned, hence the wait.
  for (int i = 0; i < 500 && fs::exists(first_directory); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(first_directory));
  EXPECT_FALSE(library_loaded(first_library));
  // The first library is already closed, so this answer can come only from the replacement.
  auto reply = run(bus_->send_request(client_, MessageTarget::module(id), testing::native_message("echo", "hi"), Duration{10, 0}));
  EXPECT_EQ(testing::native_answer(reply), "hi");
  EXPECT_TRUE(run(runtime_native_->unload_native_module(id)));
}

TEST(ModuleLoadedEvent, PayloadLayout) {
  const auto bytes = encode_module_loaded_event(ModuleId{"echo", "1.0.0", "a"}, 1700000000, "node-1");
  // A Cap'n Proto word is 8 bytes, so the byte count is divided by 8; a size that is no multiple
  // of 8 would lose its tail. The reader works on this memory in place, so bytes must outlive it.
  kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8);
  capnp::FlatArrayMessageReader reader(words);
  auto root = reader.getRoot<schema::ModuleLoadedEvent>();
  EXPECT_EQ(root.getKind(), 0);
  EXPECT_EQ(root.getLoadedAt(), 1700000000U);
  EXPECT_EQ(std::string(root.getModuleId().cStr()), "echo@1.0.0/a");
  EXPECT_EQ(std::string(root.getNodeId().cStr()), "node-1");
}

}  // namespace
}  // namespace kyr::core::runtime::native
