#include "bundle/wasm_bundle_extractor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/log/log_capture.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/bundle_builder.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::bundle {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::ModuleId;
using core::runtime::wasm::WasmRuntimeProvider;
using test::KyrzEntry;

std::string built_guest(const std::string& name) {
  std::ifstream in(std::string(KYR_BINARY_DIR) + "/fixtures/wasm/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string module_manifest(std::string_view wasm_tables = {}) {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"demo\"\nversion = \"1.0.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"wasm\"]\n[ext.runtime]\ntype = \"wasm\"\n[ext.runtime.wasm]\n"
      "interface = \"kyr:demo\"\n{}",
      wasm_tables);
}

class WasmBundleLoadTest : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    fs::create_directory(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    registry_ = core::registry::InMemoryRegistry::create();
    bus_ = run(core::message_bus::AsyncMessageBus::create(registry_));
    provider_ = make_provider({});
  }
  void TearDown() override {
    if (provider_) (void)run(provider_->shutdown());
    provider_.reset();
    bus_.reset();
    settle();
    old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR");
  }

  std::shared_ptr<WasmRuntimeProvider> make_provider(WasmExtractionOptions options) {
    auto made = run(WasmRuntimeProvider::create({}, nullptr, bus_));
    EXPECT_TRUE(made.has_value());
    (*made)->set_bundle_extractor(make_wasm_bundle_extractor(runtime_.blocking_pool(), options));
    return *made;
  }

  // Released handles let go of their directories on other threads: wait for them.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      if (auto threads = core::runtime::wasm::engine_threads(512 * 1024)) {
        for (auto* t : *threads) (void)t->run_and_wait([] { return 0; });
      }
      auto tick = []() -> asio::awaitable<int> { co_return 0; };
      (void)run(tick());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path tmp() const { return dir_.path() / "tmp"; }
  std::size_t unpacked() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp()), fs::directory_iterator()));
  }
  fs::path bundle(const std::string& name, const std::string& wasm, std::string_view tables = {}) {
    const auto p = dir_.path() / (name + ".kyrz");
    test::write_bytes(p, test::build_kyrz({{"META-INF/MANIFEST.tarn", module_manifest(tables)},
                                           {"bin/wasm/module.wasm", wasm}}));
    return p;
  }

  core::TempDir dir_ = core::TempDir::create().value();
  std::optional<std::string> old_;
  std::shared_ptr<core::registry::InMemoryRegistry> registry_;
  std::shared_ptr<core::message_bus::AsyncMessageBus> bus_;
  std::shared_ptr<WasmRuntimeProvider> provider_;
};

TEST_F(WasmBundleLoadTest, ABundledModuleAnswersAndItsDirectoryLivesWhileLoaded) {
  const ModuleId id{"demo", "1.0.0", "a"};
  const ModuleId client{"client", "1.0.0", "c"};
  for (const auto& [m, provides] : {std::pair{id, std::string("demo")}, std::pair{client, std::string()}}) {
    core::registry::ModuleCapabilities caps;
    if (!provides.empty()) caps.provides = {provides};
    caps.requires_ = {"*"};
    core::registry::ModuleMetadata md;
    md.name = m.name;
    md.version = m.version;
    ASSERT_TRUE(run(registry_->register_module(m, caps, md)));
  }
  auto loaded = run(provider_->load_module_from_bundle(id, bundle("echo", built_guest("echo_quiet"), "[ext.runtime.wasm.limits]\nmemory_pages = 16\n")));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  ASSERT_TRUE(run((*loaded)->init({})));
  core::message_bus::BusMessage m;
  m.topic = "demo.echo";
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'h', 'i'});
  auto reply = run(bus_->send_request(client, core::MessageTarget::module(id), m, core::Duration{10, 0}));
  ASSERT_TRUE(reply.has_value());
  const auto* msg = std::get_if<core::message_bus::Response::Message>(&reply->value);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::string(msg->message.payload->begin(), msg->message.payload->end()), "hi");

  // The bundle's limits, not the provider's.
  auto entry = provider_->find_module(id);
  ASSERT_TRUE(entry);
  // Waits for the relay to let go of the handle after its last message.
  auto guard = std::optional(run(entry->lock()));
  ASSERT_TRUE(guard);
  EXPECT_EQ((**guard)->config().max_memory_bytes, 16U * 65536U);
  guard.reset();
  entry.reset();

  EXPECT_TRUE(provider_->has_bundle_extraction(id));
  EXPECT_EQ(unpacked(), 1U);
  core::log::ScopedLogCapture capture;
  ASSERT_TRUE(run(provider_->unload_module(id)));
  EXPECT_TRUE(capture.sink().find(fmt::format("Removed bundle extraction for module {}, temp directory: {}",
                                              id.to_string(), (*fs::directory_iterator(tmp())).path().string())));
  EXPECT_FALSE(provider_->has_bundle_extraction(id));
  loaded->reset();
  settle();
  EXPECT_EQ(unpacked(), 0U);
}

TEST_F(WasmBundleLoadTest, FailuresLeaveNoDirectoryAndNoEntry) {
  const ModuleId id{"demo", "1.0.0", "b"};
  core::log::ScopedLogCapture capture;
  struct Case {
    const char* what;
    fs::path path;
    std::string prefix;
  };
  const auto junk = dir_.path() / "junk.kyrz";
  std::ofstream(junk) << "not a zip";
  const std::vector<Case> cases = {
      {"missing file", dir_.path() / "absent.kyrz", "Runtime error: WASM bundle error: "},
      {"not a zip", junk, "Runtime error: WASM bundle error: "},
      {"WASI import without enable_wasi", bundle("wasi", built_guest("wasi_import")), "Configuration error: "},
  };
  for (const auto& c : cases) {
    auto r = run(provider_->load_module_from_bundle(id, c.path));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << c.what << ": " << r.error().to_string();
    EXPECT_FALSE(provider_->find_module(id)) << c.what;
    EXPECT_FALSE(provider_->has_bundle_extraction(id)) << c.what;
    settle();
    EXPECT_EQ(unpacked(), 0U) << c.what;
  }
  EXPECT_EQ(provider_->stats().loaded_modules, 0U);
}

TEST_F(WasmBundleLoadTest, SignaturesAreRequiredWhenTheHostRequiresThem) {
  auto strict = make_provider(WasmExtractionOptions{.require_signatures = true, .trust_store = nullptr});
  auto r = run(strict->load_module_from_bundle(ModuleId{"demo", "1.0.0", "s"}, bundle("unsigned", built_guest("echo_quiet"))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Runtime error: WASM bundle error: ")) << r.error().to_string();
  EXPECT_FALSE(strict->find_module(ModuleId{"demo", "1.0.0", "s"}));
  (void)run(strict->shutdown());
}

TEST_F(WasmBundleLoadTest, ConcurrentLoadsOfOneIdLeaveOneConsistentEntry) {
  const ModuleId id{"demo", "1.0.0", "c"};
  const auto first = bundle("one", built_guest("echo_quiet"));
  const auto second = bundle("two", built_guest("echo_quiet"));
  auto a = asio::co_spawn(runtime_.executor(), provider_->load_module_from_bundle(id, first), asio::use_future);
  auto b = asio::co_spawn(runtime_.executor(), provider_->load_module_from_bundle(id, second), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(provider_->stats().loaded_modules, 1U);
  EXPECT_EQ(provider_->relay_count(), 1U);
  EXPECT_TRUE(provider_->has_bundle_extraction(id));
  ra->reset();
  rb->reset();
  settle();
  // Only the directory of the module that stayed loaded is left.
  EXPECT_EQ(unpacked(), 1U);
  auto entry = provider_->find_module(id);
  ASSERT_TRUE(entry);
  // Waits for the relay to let go of the handle after its last message.
  auto guard = std::optional(run(entry->lock()));
  ASSERT_TRUE(guard);
  auto init = run((**guard)->init({}));
  EXPECT_TRUE(init.has_value());
  guard.reset();
  entry.reset();
  ASSERT_TRUE(run(provider_->unload_module(id)));
  settle();
  EXPECT_EQ(unpacked(), 0U);
}

}  // namespace
}  // namespace kyr::bundle
