/*
 * Sets the three sides that reconciliation compares and records what it does about them: `place`
 * says what the registry wants, `cache` and `offer` decide where the bundle's bytes can be found,
 * and a provider's `run` says what is already loaded. SetUp hangs these parts on one HostRuntime,
 * so the code under test reaches them through the host while the test keeps its own pointers. The
 * BLAKE3 checksum ties a bundle together: it is the cache key, the key on the peer's shelf and the
 * value in the registry record.
 */
#pragma once
// A host for reconciliation tests: a registry double, a real bundle cache in a
// temporary directory, a bundle client whose one peer serves what the test offers, and
// runtime doubles that record loads and unloads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_sha256.hpp"
#include "host/bundle_rpc/bundle_client.hpp"
#include "host/host_runtime.hpp"
#include "host/bundle_cache_fixture.hpp"
#include "host/fake_mesh_transport.hpp"
#include "support/bundle_builder.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::host::reconcile_test {

namespace fs = std::filesystem;
using core::ModuleId;
using core::runtime::RuntimeTarget;

class FakeHandle final : public core::runtime::ModuleHandle {
 public:
  FakeHandle(ModuleId id, RuntimeTarget target) : id_(std::move(id)), target_(target) {}
  [[nodiscard]] const ModuleId& module_id() const override { return id_; }
  [[nodiscard]] RuntimeTarget runtime_type() const override { return target_; }
  boost::asio::awaitable<core::Result<void>> init(core::runtime::Bytes) override { co_return core::Result<void>{}; }
  boost::asio::awaitable<core::Result<core::runtime::Bytes>> handle(core::runtime::Bytes m) override { co_return m; }
  boost::asio::awaitable<core::Result<void>> shutdown() override { co_return core::Result<void>{}; }
  [[nodiscard]] nlohmann::json module_info() const override { return {}; }
  boost::asio::awaitable<core::Result<bool>> health_check() override { co_return true; }

 private:
  ModuleId id_;
  RuntimeTarget target_;
};

// Records every load (with whether its artefact was there to read) and unload.
class RecordingProvider final : public core::runtime::RuntimeProvider {
 public:
  explicit RecordingProvider(RuntimeTarget target) : target_(target) {}

  [[nodiscard]] RuntimeTarget runtime_type() const override { return target_; }
  boost::asio::awaitable<core::Result<std::unique_ptr<core::runtime::ModuleHandle>>> load_module(
      ModuleId id, fs::path artefact, std::shared_ptr<const core::tarn::TarnManifest>) override {
    core::runtime::ModuleLoadRecord record;
    record.id = std::move(id);
    record.artefact = std::move(artefact);
    co_return co_await load_module_record(std::move(record));
  }
  // The call enters `loads` before the refusal, so a refused load still counts but leaves `loaded`
  // as it was: with fail_load set, one call gives load_calls().size() == 1 and has_module(id) ==
  // false.
  boost::asio::awaitable<core::Result<std::unique_ptr<core::runtime::ModuleHandle>>> load_module_record(
      core::runtime::ModuleLoadRecord record) override {
    // The error_code overload turns a path that cannot be read into `false`; an exception would
    // leave the coroutine before the load is recorded.
    std::error_code ec;
    const bool readable = fs::is_regular_file(record.artefact, ec);
    // No co_await may follow while this is held: a std::mutex must be released by the thread that
    // took it, and a resumed coroutine may be on another one.
    std::lock_guard lock(mutex_);
    loads.push_back(record.id);
    // Sticky: one load of a missing file keeps this false for the rest of the test, whatever later
    // loads find.
    artefacts_readable = artefacts_readable && readable;
    if (fail_load) co_return core::fail(core::CoreError::runtime("load refused"));
    loaded.insert(record.id);
    co_return std::make_unique<FakeHandle>(record.id, target_);
  }
  // The call is recorded first, then fail_unload keeps the module loaded, stopped_elsewhere_first
  // removes it and still reports an error, and otherwise it is removed with success, even if it
  // was not loaded. fail_unload wins when both are set.
  boost::asio::awaitable<core::Result<void>> unload_module(const ModuleId& id) override {
    std::lock_guard lock(mutex_);
    unloads.push_back(id);
    if (fail_unload) co_return core::fail(core::CoreError::runtime("unload refused"));
    if (stopped_elsewhere_first) {
      // Another task (the reconciler's orphan sweep) let go of it between the caller's
      // look and this unload.
      loaded.erase(id);
      co_return core::fail(core::CoreError::runtime(fmt::format("Module not found: {}", id.to_string())));
    }
    loaded.erase(id);
    co_return core::Result<void>{};
  }
  // Does not touch `loaded`: a module whose readiness fails is still held by the provider.
  boost::asio::awaitable<core::Result<void>> on_ready_module(const ModuleId&) override {
    if (fail_ready) co_return core::fail(core::CoreError::runtime("not ready"));
    co_return core::Result<void>{};
  }
  [[nodiscard]] core::runtime::RuntimeStats stats() const override { return {}; }
  boost::asio::awaitable<core::Result<void>> shutdown() override { co_return core::Result<void>{}; }
  boost::asio::awaitable<core::Result<void>> on_ready_all(core::runtime::Bytes) override {
    co_return core::Result<void>{};
  }
  [[nodiscard]] bool has_module(const ModuleId& id) const override {
    std::lock_guard lock(mutex_);
    return loaded.contains(id);
  }
  [[nodiscard]] std::vector<ModuleId> loaded_modules() const override {
    std::lock_guard lock(mutex_);
    return {loaded.begin(), loaded.end()};
  }

  // Makes a module count as running without a load call, so load_calls() keeps showing just what
  // the code under test asked for.
  void run(ModuleId id) {
    std::lock_guard lock(mutex_);
    loaded.insert(std::move(id));
  }
  std::vector<ModuleId> load_calls() const {
    std::lock_guard lock(mutex_);
    return loads;
  }
  std::vector<ModuleId> unload_calls() const {
    std::lock_guard lock(mutex_);
    return unloads;
  }

  std::atomic<bool> fail_load{false};
  std::atomic<bool> fail_ready{false};
  std::atomic<bool> fail_unload{false};
  std::atomic<bool> stopped_elsewhere_first{false};
  bool artefacts_readable = true;

 private:
  RuntimeTarget target_;
  mutable std::mutex mutex_;
  std::set<ModuleId> loaded;
  std::vector<ModuleId> loads;
  std::vector<ModuleId> unloads;
};

struct Bundle {
  std::vector<std::uint8_t> bytes;
  std::string checksum;
};

// Two digests with different reach: the manifest carries the SHA-256 of the artefact alone, the
// checksum is BLAKE3 over the finished archive. So "echo" 1.2.0 and "echo" 2.0.0 share an artefact
// but have different checksums and cache entries.
inline Bundle make_bundle(const std::string& name, const std::string& version = "1.2.0",
                          const std::string& runtime = "wasm") {
  // The length is spelled out because the literal begins with a NUL: built from the bare pointer,
  // the string would be empty. The name is appended so that modules differ in their artefact too.
  const std::string artifact = runtime == "wasm" ? std::string("\0asm\1\0\0\0", 8) + name : "ELF" + name;
  const std::string file = runtime == "wasm" ? "module.wasm" : "libm.so";
  const auto manifest = fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{}\"\nversion = \"{}\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"{}\"]\n[artifacts.{}]\npath = \"{}/{}\"\nsha256 = \"{}\"\n"
      "size_bytes = 1\n",
      name, version, runtime, runtime, runtime, file, core::security::sha256_hex(artifact));
  Bundle b;
  // The manifest names the artefact relative to bin/: for wasm it says wasm/module.wasm and the
  // archive entry is bin/wasm/module.wasm.
  b.bytes = test::build_kyrz({{"META-INF/MANIFEST.tarn", manifest}, {"bin/" + runtime + "/" + file, artifact}});
  b.checksum = core::security::blake3_hex(b.bytes);
  return b;
}

// The echo guest of the WebAssembly fixtures, bundled under `name`: a module the real
// provider runs.
inline Bundle make_echo_bundle(const std::string& name, const std::string& version = "1.2.0") {
  std::ifstream in(std::string(kyr::test::binary_dir()) + "/fixtures/wasm/echo.wasm", std::ios::binary);
  const std::string wasm{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A stream that failed to open reads as an empty string, so a missing guest shows here. EXPECT
  // and not ASSERT, as ASSERT needs a function that returns void.
  EXPECT_FALSE(wasm.empty());
  const auto manifest = fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{}\"\nversion = \"{}\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"wasm\"]\n[artifacts.wasm]\npath = \"wasm/module.wasm\"\n"
      "sha256 = \"{}\"\nsize_bytes = 1\n",
      name, version, core::security::sha256_hex(wasm));
  Bundle b;
  b.bytes = test::build_kyrz({{"META-INF/MANIFEST.tarn", manifest}, {"bin/wasm/module.wasm", wasm}});
  b.checksum = core::security::blake3_hex(b.bytes);
  return b;
}

// The one peer answers from the table the test fills.
struct PeerShelf {
  // The test fills the map on its own thread while the peer's coroutine may read it, hence the
  // mutex.
  std::mutex mutex;
  std::map<std::string, std::vector<std::uint8_t>> bundles;
};

// A checksum that was not offered gets a normal reply without bytes, not a transport error. The
// shelf comes by value, so the coroutine's frame owns a share of it for as long as the answer
// takes.
inline boost::asio::awaitable<core::mesh::TransportResult<core::mesh::MeshMessage>> shelf_answer(
    std::shared_ptr<PeerShelf> shelf, core::mesh::MeshMessage message) {
  const auto request = std::get<core::mesh::BundleFetch>(message);
  const auto& checksum = request.checksum;
  std::lock_guard lock(shelf->mutex);
  auto it = shelf->bundles.find(checksum);
  if (it == shelf->bundles.end()) co_return core::mesh::BundleFetchResult{request.request_id, std::nullopt};
  co_return core::mesh::BundleFetchResult{request.request_id, it->second};
}

class ReconcileFixture : public core::testing::RuntimeFixture {
 protected:
  // The order matters: `configure` must have its say before HostRuntime takes the config, and the
  // cache must exist before the client is built on it.
  void SetUp() override {
    RuntimeFixture::SetUp();
    HostConfig config;
    config.data_dir = data_.path();
    config.node_id = "node-t";
    config.require_signatures = false;
    configure(config);
    host_ = std::make_shared<HostRuntime>(config);
    host_->registry = registry_;
    host_->blocking_pool = &runtime_.blocking_pool();
    host_->native_runtime = native_;
    host_->wasm_provider = wasm_;
    host_->process_provider = process_;
    auto cache = run(BundleCache::create(runtime_.blocking_pool(), data_.path() / "bundle_cache"));
    ASSERT_TRUE(cache.has_value());
    cache_ = *cache;
    host_->bundle_cache = cache_;
    transport_->add_peer("peer-1", [shelf = shelf_](core::mesh::MeshMessage m) { return shelf_answer(shelf, std::move(m)); });
    host_->bundle_client = BundleClient::create("node-t", transport_, cache_);
  }

  void TearDown() override { host_.reset(); }

  // Called from SetUp and not from a constructor, so the most derived override runs, with the
  // members already initialised. It comes after the defaults and may replace them.
  virtual void configure(HostConfig& config) { (void)config; }

  void offer(const Bundle& b) {
    std::lock_guard lock(shelf_->mutex);
    shelf_->bundles[b.checksum] = b.bytes;
  }
  // The ASSERT ends this helper alone: the test goes on after a failed store, with the failure
  // recorded.
  void cache(const Bundle& b) {
    auto data = std::make_shared<const std::vector<std::uint8_t>>(b.bytes);
    ASSERT_TRUE(run(cache_->store(b.checksum, data)).has_value());
  }
  fs::path cached_path(const std::string& checksum) const { return cache_->bundle_path(checksum); }
  // Tells whether a file is there, not whether its content still matches the checksum.
  bool cached(const std::string& checksum) const { return fs::exists(cached_path(checksum)); }

  // Registers the module with the bundle's checksum (none: a directory module). The
  // in-memory registry holds one instance per version: a further one is a record of the
  // double, placed beside the registry's modules.
  ModuleId place(const std::string& name, const std::optional<Bundle>& bundle, const std::string& instance = "i1",
                 const std::string& version = "1.2.0", bool extra_instance = false) {
    // Touches the registry alone: the bundle is neither cached nor offered and nothing starts, so
    // a test can want a module that is not to be had.
    ModuleId id{name, version, instance};
    core::registry::ModuleMetadata md;
    md.name = name;
    md.version = version;
    if (bundle) md.bundle_checksum = bundle->checksum;
    if (extra_instance) {
      registry_->add_record(id, md);
    } else {
      EXPECT_TRUE(run(registry_->register_module(id, {}, md)).has_value());
    }
    return id;
  }

  // Initialised before SetUp runs, so a `configure` override can already use the directory; cache_
  // and host_ are null until SetUp fills them.
  core::TempDir data_ = core::TempDir::create().value();
  std::shared_ptr<core::testing::RegistryDouble> registry_ = std::make_shared<core::testing::RegistryDouble>();
  std::shared_ptr<RecordingProvider> native_ = std::make_shared<RecordingProvider>(RuntimeTarget::Native);
  std::shared_ptr<RecordingProvider> wasm_ = std::make_shared<RecordingProvider>(RuntimeTarget::Wasm);
  std::shared_ptr<RecordingProvider> process_ = std::make_shared<RecordingProvider>(RuntimeTarget::Process);
  std::shared_ptr<cache_test::FakeMeshTransport> transport_ = std::make_shared<cache_test::FakeMeshTransport>();
  std::shared_ptr<PeerShelf> shelf_ = std::make_shared<PeerShelf>();
  std::shared_ptr<BundleCache> cache_;
  std::shared_ptr<HostRuntime> host_;
};

}  // namespace kyr::host::reconcile_test
