// One round trip per method family through the service-call dispatch, against calling
// the service directly: kvstore get and set, localstore get, messagebus send to an
// in-process handler, observability record_metric. Each in Cap'n Proto through
// dispatch_service_request (a process module's road) and through service_call_entry
// (a native module's road: the hop onto the host runtime and back), and in JSON where
// the service has it.
//
// Read ns per item. The dispatch's own cost is the difference to `direct`; the native
// road adds a thread hop per call, which bounds it from below.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/event_bus/noop_event_bus.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/dispatch/capnp_codec.hpp"
#include "core/runtime/dispatch/capnp_dispatch.hpp"
#include "core/runtime/dispatch/native_entry.hpp"
#include "core/runtime/module_metric_registry.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/sqlite_local_store.hpp"
#include "core/services/noop_services.hpp"
#include "schema/dispatch_services.capnp.h"
#include "support/quiet_log.hpp"

namespace {

namespace asio = boost::asio;
namespace d = kyr::core::dispatch;
namespace s = kyr::schema::dispatch;
using kyr::core::ModuleId;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBatch = 200;  // calls per coroutine run on the host runtime

Bytes bytes_of(std::string_view t) { return Bytes(t.begin(), t.end()); }

// One host: runtime, services, the caller's context, its native token, and a handler
// that drains the messages sent to "sink".
struct Host {
  Host() {
    (void)runtime.start();
    registry = kyr::core::registry::InMemoryRegistry::create();
    kyr::core::registry::ModuleCapabilities sink_caps;
    sink_caps.provides = {"sink"};
    kyr::core::registry::ModuleCapabilities caller_caps;
    caller_caps.requires_ = {"sink"};
    kyr::core::registry::ModuleMetadata meta;
    (void)kyr::core::block_on(runtime, registry->register_module(sink, sink_caps, meta));
    (void)kyr::core::block_on(runtime, registry->register_module(caller, caller_caps, meta));
    bus = kyr::core::block_on(runtime, kyr::core::message_bus::AsyncMessageBus::create(registry));
    auto [tx, rx] = kyr::core::bounded_channel<kyr::core::message_bus::HandlerEnvelope>(
        kyr::core::message_bus::kHandlerChannelCapacity);
    (void)kyr::core::block_on(runtime, bus->register_handler(sink, std::move(tx)));
    asio::co_spawn(runtime.executor(), drain(std::move(rx), drained), asio::detached);
    kv = kyr::core::services::InMemoryKvStore::create();
    local = *kyr::core::services::SqliteLocalStore::open_in_memory();
    (void)kyr::core::block_on(runtime, kv->set("k", Bytes(64, 0x5a)));
    (void)kyr::core::block_on(runtime, local->set("k", Bytes(64, 0x5a)));

    d::ProcessServiceContext c;
    c.module_id = caller;
    c.capabilities = {"observability.metrics.record"};
    c.message_bus = bus;
    c.event_bus = std::make_shared<kyr::core::NoopEventBus>();
    c.kv_store = kv;
    c.watch_manager = std::make_shared<kyr::core::services::KvWatchManager>(runtime.executor());
    c.watch_acl = std::make_shared<kyr::core::services::WatchAcl>();
    c.blob_store = std::make_shared<kyr::core::services::NoopBlobStore>();
    c.local_store = local;
    c.assets = std::make_shared<kyr::core::services::NoopAssetResolver>();
    ctx = std::make_shared<const d::ProcessServiceContext>(c);
    auto native = std::make_shared<d::NativeServiceContext>();
    native->host_executor = runtime.executor();
    native->module_executor = runtime.executor();
    native->services = c;
    token = d::issue_native_context(std::move(native));
  }
  // Nothing may stay suspended when the runtime goes: the bus's workers are joined and
  // the drain ends on its closed channel first.
  ~Host() {
    d::release_native_context(token);
    (void)kyr::core::block_on(runtime, bus->join_workers(std::chrono::seconds(1)));
    ctx.reset();
    bus.reset();
    for (int i = 0; i < 1000 && !drained->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runtime.stop();
    runtime.join();
  }

  static asio::awaitable<void> drain(kyr::core::message_bus::HandlerReceiver rx,
                                     std::shared_ptr<std::atomic<bool>> done) {
    for (;;) {
      auto got = co_await rx.recv();
      if (!got) break;
    }
    done->store(true);
  }

  kyr::bench::QuietLog quiet;
  kyr::core::Runtime runtime{kyr::core::RuntimeOptions{.worker_threads = 2}};
  ModuleId caller{"caller", "1.0.0", "c1"};
  ModuleId sink{"sink", "1.0.0", "s1"};
  std::shared_ptr<kyr::core::registry::InMemoryRegistry> registry;
  std::shared_ptr<kyr::core::message_bus::AsyncMessageBus> bus;
  std::shared_ptr<kyr::core::services::InMemoryKvStore> kv;
  std::shared_ptr<kyr::core::services::SqliteLocalStore> local;
  std::shared_ptr<const d::ProcessServiceContext> ctx;
  void* token = nullptr;
  std::shared_ptr<std::atomic<bool>> drained = std::make_shared<std::atomic<bool>>(false);
};

Host& host() {
  static Host h;
  return h;
}

struct Call {
  std::string service;
  std::string method;
  Bytes capnp;
  Bytes json;  // empty when the service has no JSON form
};

const Call& call_of(int family) {
  static const std::vector<Call> calls = [] {
    std::vector<Call> c;
    c.push_back({"kvstore", "get", d::build_answer<s::KvGetRequest>([](auto b) { b.setKey("k"); }),
                 bytes_of(R"({"key":"k"})")});
    c.push_back({"kvstore", "set", d::build_answer<s::KvSetRequest>([](auto b) {
                   b.setKey("k");
                   b.setValue(d::data_of(Bytes(64, 0x5a)));
                 }),
                 bytes_of(R"({"key":"k","value":")" + std::string(84, 'W') + R"("})")});
    c.push_back({"localstore", "get", d::build_answer<s::LocalStoreGetRequest>([](auto b) { b.setKey("k"); }),
                 bytes_of(R"({"key":"k"})")});
    c.push_back({"messagebus", "send", d::build_answer<s::MessageBusSendRequest>([](auto b) {
                   b.setTarget("sink");
                   b.setTopic("t");
                   b.setPayload(d::data_of(Bytes(64, 1)));
                 }),
                 bytes_of(R"({"target":"sink","topic":"t","payload":")" + std::string(84, 'A') + R"("})")});
    c.push_back({"observability", "record_metric", d::build_answer<s::MetricsRecordRequest>([](auto b) {
                   b.setName("jobs");
                   b.setMetricType(1);
                   b.setValue(1.5);
                 }),
                 {}});
    return c;
  }();
  return calls[family];
}

const char* kFamilies[] = {"kvstore_get", "kvstore_set", "localstore_get", "messagebus_send", "record_metric"};

asio::awaitable<int> direct_batch(int family) {
  auto& h = host();
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    switch (family) {
      case 0:
        ok += (co_await h.kv->get("k")).has_value();
        break;
      case 1:
        ok += (co_await h.kv->set("k", Bytes(64, 0x5a))).has_value();
        break;
      case 2:
        ok += (co_await h.local->get("k")).has_value();
        break;
      case 3: {
        kyr::core::message_bus::BusMessage m;
        m.topic = "t";
        m.payload = std::make_shared<const Bytes>(64, 1);
        auto target = kyr::core::MessageTarget::service("sink");
        ok += (co_await h.bus->send_message(h.caller, std::move(target), std::move(m))).has_value();
        break;
      }
      default: {
        const std::vector<kyr::core::runtime::MetricLabel> none;
        ok += kyr::core::runtime::record_module_metric("jobs", true, h.caller, none, 1.5).has_value();
      }
    }
  }
  co_return ok;
}

asio::awaitable<int> process_batch(int family) {
  auto& h = host();
  const auto& c = call_of(family);
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await d::dispatch_service_request(h.ctx, c.service, c.method, c.capnp);
    ok += r.has_value();
  }
  co_return ok;
}

void BM_Direct(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  state.SetLabel(kFamilies[family]);
  for (auto _ : state) {
    const int ok = kyr::core::block_on(host().runtime, direct_batch(family));
    if (ok != kBatch) state.SkipWithError("direct call failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ProcessCapnp(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  state.SetLabel(kFamilies[family]);
  for (auto _ : state) {
    const int ok = kyr::core::block_on(host().runtime, process_batch(family));
    if (ok != kBatch) state.SkipWithError("dispatch failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void native_calls(benchmark::State& state, bool json) {
  const int family = static_cast<int>(state.range(0));
  state.SetLabel(kFamilies[family]);
  const auto& c = call_of(family);
  const auto& request = json ? c.json : c.capnp;
  auto& h = host();
  for (auto _ : state) {
    std::uint8_t* ptr = nullptr;
    std::uint64_t len = 0;
    const auto status = service_call_entry(h.token, reinterpret_cast<const std::uint8_t*>(c.service.data()),
                                           c.service.size(), reinterpret_cast<const std::uint8_t*>(c.method.data()),
                                           c.method.size(), request.data(), request.size(), &ptr, &len);
    if (status != 0) state.SkipWithError(std::string(reinterpret_cast<const char*>(ptr), len).c_str());
    host_free_buffer(ptr, len);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NativeCapnp(benchmark::State& state) { native_calls(state, false); }
void BM_NativeJson(benchmark::State& state) { native_calls(state, true); }

// The bare hop the native road pays per call: an empty coroutine spawned onto the host
// runtime and waited for from this thread.
void BM_NativeHopOnly(benchmark::State& state) {
  auto nothing = []() -> asio::awaitable<int> { co_return 0; };
  for (auto _ : state) benchmark::DoNotOptimize(kyr::core::block_on(host().runtime, nothing()));
  state.SetItemsProcessed(state.iterations());
}

// The work runs on the runtime's workers, so wall time is the measure.
BENCHMARK(BM_Direct)->DenseRange(0, 4)->UseRealTime();
BENCHMARK(BM_ProcessCapnp)->DenseRange(0, 4)->UseRealTime();
BENCHMARK(BM_NativeCapnp)->DenseRange(0, 4)->UseRealTime();
BENCHMARK(BM_NativeJson)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_NativeHopOnly)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
