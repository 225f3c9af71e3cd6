#pragma once
// A provider over a real bus and registry, with a client module allowed to send to
// anything, and guests copied from the built fixtures into a directory of the test.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "support/runtime_fixture.hpp"
#include "support/register_module.hpp"
#include "wasm_test_support.hpp"

namespace kyr::core::runtime::wasm::testing {

namespace fs = std::filesystem;

inline message_bus::BusMessage bus_message(std::string topic, std::vector<std::uint8_t> body) {
  message_bus::BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
  return m;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class WasmProviderFixture : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    registry_ = registry::InMemoryRegistry::create();
    bus_ = run(message_bus::AsyncMessageBus::create(registry_));
    add_module(client_, {}, {"*"});
    provider_ = make_provider(WasmSecurityConfig{}, bus_);
  }
  void TearDown() override {
    if (provider_) (void)run(provider_->shutdown());
    provider_.reset();
    bus_.reset();
    settle();
  }

  // Instances are released on their engine threads and aborted relays on the run time,
  // each holding services that hold the bus: let both finish before the run time goes.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      auto threads = engine_threads(512 * 1024);
      if (threads) {
        for (auto* t : *threads) (void)t->run_and_wait([] { return 0; });
      }
      auto tick = []() -> boost::asio::awaitable<int> { co_return 0; };
      (void)run(tick());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::shared_ptr<WasmRuntimeProvider> make_provider(
      WasmSecurityConfig config, std::shared_ptr<message_bus::MessageBus> bus,
      std::shared_ptr<EventBusService> events = nullptr,
      services::ScopedKvFactory kv_factory = services::ScopedKvFactory()) {
    auto made = run(WasmRuntimeProvider::create(config, nullptr, std::move(bus), std::move(events),
                                                std::move(kv_factory)));
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made ? *made : nullptr;
  }

  void add_module(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list) {
    ASSERT_TRUE(run(kyr::test::register_module(*registry_, id, std::move(provides), std::move(requires_list))).has_value());
  }


  // A loaded module the client may address, itself allowed to send anywhere.
  void add_target(const ModuleId& id) {
    auto known = run(registry_->get_module(id));
    if (!known || !*known) add_module(id, {id.name}, {"*"});
  }

  // The fixture guest `name` written at `file` (default: <dir>/<name>.wasm).
  fs::path place(const std::string& name, fs::path file = {}) {
    if (file.empty()) file = dir_.path() / (name + ".wasm");
    const auto bytes = fixture_bytes(name);
    EXPECT_FALSE(bytes.empty()) << name;
    write_file(file, bytes);
    return file;
  }
  static void write_file(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    // A new file each time, as a build replaces its output.
    fs::remove(file);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Loads and initialises; null on failure (reported).
  std::unique_ptr<ModuleHandle> load_ready(const ModuleId& id, const std::string& fixture,
                                           std::shared_ptr<WasmRuntimeProvider> provider = nullptr) {
    if (!provider) provider = provider_;
    add_target(id);
    auto loaded = run(provider->load_module(id, place(fixture), nullptr));
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    if (!loaded) return nullptr;
    auto handle = std::move(*loaded);
    auto init = run(handle->init({}));
    EXPECT_TRUE(init.has_value()) << init.error().to_string();
    return handle;
  }

  Result<message_bus::Response> request(const ModuleId& target, std::string topic, std::vector<std::uint8_t> body) {
    return run(bus_->send_request(client_, MessageTarget::module(target), bus_message(std::move(topic), std::move(body)),
                                  Duration{10, 0}));
  }

  // The reply's payload, or the error reply's text prefixed with "error: ".
  std::string answer(const Result<message_bus::Response>& r) {
    if (!r) return "bus: " + r.error().to_string();
    if (const auto* m = std::get_if<message_bus::Response::Message>(&r->value)) return text_of(*m->message.payload);
    if (const auto* e = std::get_if<message_bus::Response::Error>(&r->value)) return "error: " + e->text;
    return "other";
  }

  const ModuleId client_{"client", "1.0.0", "c"};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<message_bus::AsyncMessageBus> bus_;
  std::shared_ptr<WasmRuntimeProvider> provider_;
  TempDir dir_ = TempDir::create().value();
};

// A message for the host_driver guest: call host function `index` with `args`; the
// reply holds the code and then `dump_len` bytes from `dump_ptr`. `data` follows the
// 36-byte header, at kDriverData in guest memory (the guest has no allocator).
inline constexpr std::int32_t kDriverData = 4096 + 36;
inline std::vector<std::uint8_t> driver_call(std::int32_t index, std::vector<std::int32_t> args,
                                             std::int32_t dump_ptr = 0, std::int32_t dump_len = 0,
                                             std::string_view data = {}) {
  args.resize(6, 0);
  std::vector<std::int32_t> words{index};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back(dump_ptr);
  words.push_back(dump_len);
  std::vector<std::uint8_t> out(words.size() * 4);
  std::memcpy(out.data(), words.data(), out.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct DriverReply {
  std::int32_t code = 0;
  std::string dump;
};
inline DriverReply driver_reply(const std::string& payload) {
  DriverReply r;
  if (payload.size() < 4) {
    r.code = INT32_MIN;
    r.dump = payload;
    return r;
  }
  std::memcpy(&r.code, payload.data(), 4);
  r.dump = payload.substr(4);
  return r;
}

}  // namespace kyr::core::runtime::wasm::testing
