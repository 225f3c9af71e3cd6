#pragma once
// A host built by hand for deployment tests: an in-memory registry, a message bus, the
// WebAssembly provider, an event bus that records system events, an audit log, and
// helpers that write module directories and bundles.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/common/files.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "host/deploy/hot_reload_task.hpp"
#include "host/host_runtime.hpp"
#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::host::testing {

namespace fs = std::filesystem;

class RecordingEventBus final : public core::EventBusService {
 public:
  boost::asio::awaitable<core::Result<core::SubscriptionId>> subscribe(const core::RequestContext&, std::string_view,
                                                                       core::EventHandler) override {
    co_return core::fail(core::CoreError::runtime("not supported"));
  }
  boost::asio::awaitable<core::Result<void>> unsubscribe(const core::RequestContext&,
                                                         const core::SubscriptionId&) override {
    co_return core::Result<void>{};
  }
  boost::asio::awaitable<core::Result<void>> publish(core::Event) override {
    co_return core::fail(core::CoreError::runtime("not supported"));
  }
  boost::asio::awaitable<core::Result<void>> publish_system(core::Event event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    co_return core::Result<void>{};
  }
  boost::asio::awaitable<core::Result<std::vector<std::pair<core::SubscriptionId, std::string>>>> list_subscriptions(
      const core::RequestContext&) override {
    co_return std::vector<std::pair<core::SubscriptionId, std::string>>{};
  }
  boost::asio::awaitable<core::Result<void>> publish_secure(const core::RequestContext&, core::Event) override {
    co_return core::fail(core::CoreError::runtime("not supported"));
  }
  boost::asio::awaitable<core::Result<core::SubscriptionId>> subscribe_secure(const core::RequestContext&,
                                                                              std::string_view,
                                                                              core::SecureEventSender) override {
    co_return core::fail(core::CoreError::runtime("not supported"));
  }

  std::vector<core::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::Event> events_;
};

inline std::string guest_bytes(const std::string& name) {
  std::ifstream in(std::string(kyr::test::binary_dir()) + "/fixtures/wasm/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string module_tarn(const std::string& name, const std::string& version, const std::string& extra = {},
                               const std::string& artifact = "module.wasm") {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{}\"\nversion = \"{}\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"wasm\"]\n[artifacts.wasm]\npath = \"{}\"\nsha256 = \"{}\"\n"
      "size_bytes = 1\n{}",
      name, version, artifact, std::string(64, '0'), extra);
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes the text beside the file and renames it over the file, as editors save.
inline void save_by_rename(const fs::path& path, const std::string& text) {
  const auto temp = path.parent_path() / (path.filename().string() + ".swp~");
  write_text(temp, text);
  fs::rename(temp, path);
}

class DeployFixture : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    HostConfig config;
    config.data_dir = data_.path();
    config.node_id = "node-t";
    config.require_signatures = false;
    config.dev_mode.debounce_ms = 50;
    configure(config);
    host_ = std::make_shared<HostRuntime>(config);
    host_->ready.store(true);
    registry_ = core::registry::InMemoryRegistry::create();
    host_->registry = registry_;
    bus_ = run(core::message_bus::AsyncMessageBus::create(registry_));
    auto made = run(core::runtime::wasm::WasmRuntimeProvider::create({}, nullptr, bus_));
    ASSERT_TRUE(made.has_value());
    wasm_ = *made;
    host_->wasm_provider = wasm_;
    events_ = std::make_shared<RecordingEventBus>();
    host_->event_bus = events_;
    host_->blocking_pool = &runtime_.blocking_pool();
    auto audit = core::rbac::AuditLogger::open(data_.path() / "audit.jsonl");
    ASSERT_TRUE(audit.has_value());
    host_->audit_logger = *audit;
  }

  void TearDown() override {
    if (host_) run(stop_hot_reload_tasks(host_));
    if (wasm_) (void)run(wasm_->shutdown());
    host_.reset();
    wasm_.reset();
    bus_.reset();
  }

  virtual void configure(HostConfig& config) { (void)config; }

  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return kyr::test::eventually(condition, deadline);
  }

  fs::path module_dir(const std::string& name, const std::string& version, const std::string& extra = {},
                      const std::string& guest = "echo") {
    const auto dir = data_.path() / "modules" / name;
    write_text(dir / "kyr.tarn", module_tarn(name, version, extra));
    write_text(dir / "bin" / "module.wasm", guest_bytes(guest));
    return dir;
  }

  void write_modules_toml(const std::string& text) { write_text(data_.path() / "modules.toml", text); }

  std::vector<core::ModuleId> registered() {
    auto listed = run(registry_->list_modules());
    return listed.value_or(std::vector<core::ModuleId>{});
  }

  std::optional<core::ModuleId> directory_module(const fs::path& dir) {
    auto body = [](std::shared_ptr<HostRuntime> host, fs::path d) -> boost::asio::awaitable<std::optional<core::ModuleId>> {
      auto table = co_await host->module_directories->lock();
      for (const auto& entry : *table) {
        if (entry.second == d) co_return entry.first;
      }
      co_return std::nullopt;
    };
    return run(body(host_, dir));
  }

  // The module echoes what it is sent.
  bool answers(const core::ModuleId& id) {
    auto entry = wasm_->find_module(id);
    if (!entry) return false;
    auto call = [](std::shared_ptr<core::runtime::wasm::LockedWasmModuleHandle> e)
        -> boost::asio::awaitable<std::optional<std::string>> {
      auto guard = co_await e->lock();
      core::runtime::Bytes message{'h', 'i'};
      auto reply = co_await (*guard)->handle(std::move(message));
      if (!reply) co_return std::nullopt;
      co_return std::string(reply->begin(), reply->end());
    };
    return run(call(std::move(entry))) == std::optional<std::string>("hi");
  }

  std::vector<std::string> audit_lines() {
    std::ifstream in(data_.path() / "audit.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  core::TempDir data_ = core::TempDir::create().value();
  std::shared_ptr<HostRuntime> host_;
  std::shared_ptr<core::registry::InMemoryRegistry> registry_;
  std::shared_ptr<core::message_bus::AsyncMessageBus> bus_;
  std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider> wasm_;
  std::shared_ptr<RecordingEventBus> events_;
};

}  // namespace kyr::host::testing
