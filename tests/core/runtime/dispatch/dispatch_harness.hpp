#pragma once
// A module's service context over real in-memory services (bus, event bus, key/value
// store, SQLite local store in memory, assets in a temporary bundle, registry double),
// with a blob store and a bus that fail or answer as a test says, and the two ways in:
// the process dispatch and the native C entry.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/events/event_bus.hpp"
#include "core/message_bus/bus_harness.hpp"
#include "core/runtime/dispatch/capnp_codec.hpp"
#include "core/runtime/dispatch/capnp_dispatch.hpp"
#include "core/runtime/dispatch/native_entry.hpp"
#include "core/services/assets.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/sqlite_local_store.hpp"
#include "schema/dispatch_services.capnp.h"

namespace kyr::core::dispatch::testing {

namespace asio = boost::asio;
namespace s = kyr::schema::dispatch;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of_bytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Blobs in a map; every operation fails with `failure` while it is set.
class FakeBlobStore final : public services::BlobStore {
 public:
  asio::awaitable<Result<std::string>> put(std::string_view key, services::BlobData data) override {
    if (auto f = failing()) co_return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    blobs_[std::string(key)] = data;
    co_return "sum:" + std::string(key);
  }
  asio::awaitable<Result<std::optional<services::BlobData>>> get(std::string_view key) override {
    if (auto f = failing()) co_return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(std::string(key));
    if (it == blobs_.end()) co_return std::optional<services::BlobData>{};
    co_return std::optional<services::BlobData>{it->second};
  }
  asio::awaitable<Result<bool>> delete_key(std::string_view key) override {
    if (auto f = failing()) co_return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    co_return blobs_.erase(std::string(key)) > 0;
  }
  asio::awaitable<Result<bool>> exists(std::string_view key) override {
    if (auto f = failing()) co_return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    co_return blobs_.contains(std::string(key));
  }
  asio::awaitable<Result<std::vector<std::string>>> list(std::optional<std::string_view> prefix) override {
    if (auto f = failing()) co_return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    list_prefixes.push_back(prefix ? std::optional<std::string>(std::string(*prefix)) : std::nullopt);
    std::vector<std::string> keys;
    for (const auto& [k, v] : blobs_) {
      if (!prefix || k.starts_with(*prefix)) keys.push_back(k);
    }
    co_return keys;
  }

  std::optional<CoreError> failure;
  std::vector<std::optional<std::string>> list_prefixes;

 private:
  std::optional<CoreError> failing() {
    std::lock_guard lock(mutex_);
    return failure;
  }
  std::mutex mutex_;
  std::map<std::string, services::BlobData> blobs_;
};

// A module bus that answers every request with `reply` and records what it was asked.
class ScriptedBus final : public message_bus::ModuleMessageBus {
 public:
  using Response = message_bus::Response;
  asio::awaitable<Result<void>> send_message(ModuleId, MessageTarget target, message_bus::BusMessage m) override {
    std::lock_guard lock(mutex_);
    targets.push_back(target.debug_string());
    co_return Result<void>{};
  }
  asio::awaitable<Result<Response>> send_request(ModuleId, MessageTarget target, message_bus::BusMessage,
                                                 Duration timeout) override {
    std::lock_guard lock(mutex_);
    targets.push_back(target.debug_string());
    timeouts.push_back(timeout);
    if (failure) co_return std::unexpected(*failure);
    co_return reply;
  }
  asio::awaitable<Result<void>> register_handler(ModuleId, message_bus::HandlerSender) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId, std::string, message_bus::BusMessage) override {
    co_return std::size_t{0};
  }
  asio::awaitable<Result<void>> route_zero_copy(ModuleId, message_bus::SharedBytes) override { co_return Result<void>{}; }
  asio::awaitable<message_bus::MessageBusStats> get_stats() override { co_return message_bus::MessageBusStats{}; }
  [[nodiscard]] message_bus::MessageBusStats stats() const override { return {}; }
  asio::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
  asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId) override { co_return std::size_t{0}; }

  Response reply{Response::Empty{}};
  std::optional<CoreError> failure;
  std::vector<std::string> targets;
  std::vector<Duration> timeouts;

 private:
  std::mutex mutex_;
};

// What a native call returned, read back as a dispatch result.
struct NativeAnswer {
  std::int32_t status = 0;
  std::uint8_t* ptr = nullptr;
  std::uint64_t len = 0;
};

inline DispatchResult as_result(const NativeAnswer& a) {
  const Bytes bytes = a.ptr ? Bytes(a.ptr, a.ptr + a.len) : Bytes{};
  if (a.status == 0) return bytes;
  return std::unexpected(text_of_bytes(bytes));
}

class DispatchFixture : public message_bus::testing::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    auto dir = TempDir::create("kyr-dispatch-");
    ASSERT_TRUE(dir.has_value());
    bundle_.emplace(std::move(*dir));
    std::ofstream(bundle_->path() / "readme.txt") << "hello";
    kv_ = services::InMemoryKvStore::create();
    auto local = services::SqliteLocalStore::open_in_memory();
    ASSERT_TRUE(local.has_value());
    ctx_.module_id = ModuleId{"caller", "1.0.0", "c1"};
    ctx_.capabilities = {"eventbus.publish", "storage.watch", "observability.metrics.record",
                         "observability.health.register"};
    ctx_.message_bus = bus_;
    ctx_.event_bus = EventBus::make(bus_, kv_);
    ctx_.kv_store = kv_;
    ctx_.watch_manager = std::make_shared<services::KvWatchManager>(runtime_.executor());
    ctx_.watch_acl = std::make_shared<services::WatchAcl>();
    ctx_.blob_store = blobs_;
    ctx_.local_store = *local;
    ctx_.assets = std::make_shared<services::AssetService>(ctx_.module_id, bundle_->path(),
                                                           std::unordered_set<std::string>{"readme.txt"});
    ctx_.registry = registry_;
  }

  void TearDown() override {
    release_native_context(token_);
    token_ = nullptr;
    // The context holds the bus; the handlers end only once it is gone.
    ctx_ = ProcessServiceContext{};
    BusFixture::TearDown();
  }

  // Each call sees the context as it is now.
  DispatchResult process(std::string service, std::string method, Bytes payload) {
    auto ctx = std::make_shared<const ProcessServiceContext>(ctx_);
    return run(dispatch_service_request(std::move(ctx), std::move(service), std::move(method), std::move(payload)));
  }

  // Through the C entry, on this (non-runtime) thread.
  NativeAnswer native_raw(std::string_view service, std::string_view method, const Bytes& request) {
    reissue();
    NativeAnswer a;
    static const std::uint8_t kEmpty = 0;
    const auto* req = request.empty() ? &kEmpty : request.data();
    a.status = service_call_entry(token_, reinterpret_cast<const std::uint8_t*>(service.data()), service.size(),
                                  reinterpret_cast<const std::uint8_t*>(method.data()), method.size(), req,
                                  request.size(), &a.ptr, &a.len);
    return a;
  }

  DispatchResult native(std::string_view service, std::string_view method, const Bytes& request) {
    auto a = native_raw(service, method, request);
    auto result = as_result(a);
    host_free_buffer(a.ptr, a.len);
    return result;
  }

  DispatchResult call(DispatchSide side, std::string service, std::string method, Bytes payload) {
    return side == DispatchSide::Process ? process(std::move(service), std::move(method), std::move(payload))
                                         : native(service, method, payload);
  }

  void reissue() {
    release_native_context(token_);
    auto native = std::make_shared<NativeServiceContext>();
    native->host_executor = runtime_.executor();
    native->module_executor = runtime_.executor();
    native->services = ctx_;
    token_ = issue_native_context(std::move(native));
  }

  std::shared_ptr<services::InMemoryKvStore> kv_;
  std::shared_ptr<FakeBlobStore> blobs_ = std::make_shared<FakeBlobStore>();
  std::optional<TempDir> bundle_;
  ProcessServiceContext ctx_;
  void* token_ = nullptr;
};

// One request message whose root is S.
template <class S, class Fill>
Bytes encode(Fill&& fill) {
  return build_answer<S>(std::forward<Fill>(fill));
}

// A message whose root is a struct with no data and no pointers: every field reads as
// its default.
inline Bytes empty_struct_message() { return {0, 0, 0, 0, 1, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff, 0, 0, 0, 0}; }

// Reads an answer as S and hands its root to `check`.
template <class S, class Check>
void read_answer(const DispatchResult& answer, Check&& check) {
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto message = CapnpRequest::read(*answer, "answer");
  ASSERT_TRUE(message.has_value()) << message.error();
  auto root = (*message)->template root<S>();
  ASSERT_TRUE(root.has_value()) << root.error();
  check(*root);
}

inline std::string str(capnp::Text::Reader t) { return std::string(t.cStr(), t.size()); }
inline std::string str(capnp::Data::Reader d) { return std::string(d.begin(), d.end()); }

inline constexpr DispatchSide kBothSides[] = {DispatchSide::Process, DispatchSide::Native};
inline const char* side_name(DispatchSide s) { return s == DispatchSide::Process ? "process" : "native"; }

}  // namespace kyr::core::dispatch::testing
