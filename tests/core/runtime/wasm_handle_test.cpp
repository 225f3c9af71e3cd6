/*
 * Runs WebAssembly fixture modules through the engine and checks the results, error texts, logs
 * and counters a host sees. The usual path is fixture bytes, then a compile on a WasmEngine, then
 * a WasmModuleHandle, then one init and any number of messages, with the test thread blocked on
 * each coroutine. A handle refuses messages until init has succeeded, and a failed init cannot be
 * repeated. Some tests take instances from the handle's pool directly, or create them on an engine
 * thread, to look at pooling, teardown and thread ownership. The last two tests check the limit
 * arithmetic without running a module.
 */
#include "core/runtime/wasm/wasm_module_handle.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/events/event_bus.hpp"
#include "core/log/log_capture.hpp"
#include "core/async/runtime.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/tarn/manifest.hpp"
#include "wasm_test_support.hpp"

namespace kyr::core::runtime::wasm {
namespace {

using testing::fixture_bytes;
using testing::on_thread;

namespace asio = boost::asio;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads through memcpy because the offset need not be aligned for an int32. There is no bounds
// check: the caller must know that offset + 4 lies within the buffer.
std::int32_t i32_at(const Bytes& b, std::size_t offset) {
  std::int32_t v = 0;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

const ModuleId kId{"echo", "1.0.0", "a"};

// GoogleTest builds a new object for each test, so a test starts with its own run time and its own
// engine, and pool or usage counters do not carry over.
class WasmHandleTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use runtime_ and
  // engine_ without checking them. The engine gets the default config, which meters fuel.
  void SetUp() override {
    ASSERT_TRUE(runtime_.start().has_value());
    auto engine = WasmEngine::create(WasmSecurityConfig{});
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    engine_ = *engine;
  }

  // Compiles on the shared engine_, so the config argument reaches only the handle; a test that
  // needs different engine settings must create its own engine. Expectations are non-fatal here
  // because ASSERT macros need a function returning void. Failure is therefore reported and then
  // returned as null, which callers must check before they use the handle.
  std::shared_ptr<WasmModuleHandle> load(const std::string& fixture, WasmSecurityConfig config = {}) {
    auto bytes = fixture_bytes(fixture);
    EXPECT_FALSE(bytes.empty()) << fixture;
    auto compiled = engine_->compile(bytes);
    EXPECT_TRUE(compiled.has_value()) << compiled.error().to_string();
    if (!compiled) return nullptr;
    auto handle = WasmModuleHandle::create(kId, *compiled, engine_, config);
    EXPECT_TRUE(handle.has_value()) << handle.error().to_string();
    return handle ? *handle : nullptr;
  }

  // Turns a coroutine into an ordinary call: the test thread waits until the work is finished and
  // gets its result. Objects of the test that the coroutine refers to therefore outlive it.
  template <class T>
  T run(asio::awaitable<T> work) {
    return block_on(runtime_, std::move(work));
  }
  Result<void> init(WasmModuleHandle& h, std::string_view payload = "") { return run(h.init(bytes_of(payload))); }
  Result<Bytes> send(WasmModuleHandle& h, std::string_view message) { return run(h.handle(bytes_of(message))); }

  // Declared before engine_ so that it is destroyed after it: members go in reverse order, and the
  // engine reference is dropped while the run time still exists.
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 8}};
  std::shared_ptr<WasmEngine> engine_;
};

TEST_F(WasmHandleTest, DisabledFeaturesAreRefusedAtCompilation) {
  struct Case {
    std::string fixture;
    std::string text;
  };
  // The last case has its forbidden reference type inside a function body and must give the same
  // text as a module that fails on the feature elsewhere, so bodies have to be checked during
  // compilation too.
  const std::vector<Case> cases = {
      {"reference_types", "Failed to compile WASM module: reference types support is disabled"},
      {"multi_memory", "Failed to compile WASM module: multi-memory support is disabled"},
      {"ref_in_body", "Failed to compile WASM module: reference types support is disabled"},
  };
  for (const auto& c : cases) {
    auto compiled = engine_->compile(fixture_bytes(c.fixture));
    ASSERT_FALSE(compiled.has_value()) << c.fixture;
    EXPECT_EQ(compiled.error().text(), c.text);
  }
  const std::vector<std::uint8_t> garbage = {0, 'a', 's', 'm', 1, 0, 0, 0, 0x01, 0x05};
  auto compiled = engine_->compile(garbage);
  ASSERT_FALSE(compiled.has_value());
  // Only the prefix is compared for this input, while the truncated body below pins the whole
  // text.
  EXPECT_TRUE(compiled.error().text().starts_with("Failed to compile WASM module: "));
  // (module (func)) whose body lacks its final end.
  const std::vector<std::uint8_t> truncated_body = {0, 'a', 's', 'm', 1, 0, 0, 0, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00,
                                                    0x03, 0x02, 0x01, 0x00, 0x0A, 0x03, 0x01, 0x01, 0x00};
  compiled = engine_->compile(truncated_body);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().text(), "Failed to compile WASM module: malformed function body: unexpected end");
}

TEST_F(WasmHandleTest, WasiImportsAreRefusedWithoutEnableWasi) {
  auto compiled = engine_->compile(fixture_bytes("wasi_import"));
  ASSERT_TRUE(compiled.has_value());
  // Compilation has passed, so the refusal comes from comparing the module's imports with the
  // handle's config. It happens at creation, before any instance exists, and the same compiled
  // module is accepted below once the flag is set.
  auto refused = WasmModuleHandle::create(kId, *compiled, engine_, WasmSecurityConfig{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Configuration);
  EXPECT_EQ(refused.error().text(),
            "Module 'echo@1.0.0/a' imports WASI functions but 'enable_wasi' is false in security config. Set "
            "'enable_wasi: true' in the module's security configuration.");
  WasmSecurityConfig with_wasi;
  with_wasi.enable_wasi = true;
  EXPECT_TRUE(WasmModuleHandle::create(kId, *compiled, engine_, with_wasi).has_value());
}

TEST_F(WasmHandleTest, InitShapes) {
  struct Case {
    std::string fixture;
    std::string payload;
    std::string error;      // empty: init succeeds
    std::string response;   // hex-free check: expected handle answer, when init succeeds
  };
  // Gives the four raw bytes of the number in host order, which on a little-endian host is how
  // WebAssembly stores an i32 in memory. For example le(5) is the bytes 5, 0, 0, 0, the answer
  // expected after an init with the five characters of hello.
  auto le = [](std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // The fixtures differ in the signature and result of their init function, and the handle must
  // pick the matching way to call it. For init_ptr_len with a payload the answer is the address
  // 16384, a release count of 1 and then the payload as the guest saw it.
  const std::vector<Case> cases = {
      {"echo_noalloc", "ignored", "", ""},
      {"init_len", "hello", "", le(5)},
      {"init_len", "", "", le(0)},
      // Payload written into a kyr_alloc buffer (16384), released once after the call.
      {"init_ptr_len", "payload", "", le(16384) + le(1) + "payload"},
      // An empty payload is passed as (0, 0): nothing allocated, nothing released.
      {"init_ptr_len", "", "", le(0) + le(0)},
      {"init_code7", "", "Module echo@1.0.0/a initialization failed: init() returned non-zero code 7", ""},
      {"init_i64", "", "Module echo@1.0.0/a initialization failed: init() returned unexpected type I64(0), expected i32",
       ""},
      {"init_three", "", "Unsupported init function signature with 3 parameters", ""},
      {"no_init", "",
       "Module echo@1.0.0/a missing required 'kyr_module_init' function. Available exports: memory, kyr_module_handle, "
       "helper",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture + " payload '" + c.payload + "'");
    auto h = load(c.fixture);
    ASSERT_TRUE(h);
    auto result = init(*h, c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(h->lifecycle()->state(), ModuleLifecycleState::Ready);
      // An empty expected response means that only the init result matters; no message is sent in
      // that case.
      if (!c.response.empty()) {
        auto answer = send(*h, "x");
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(std::string(answer->begin(), answer->end()), c.response);
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Runtime);
      EXPECT_EQ(result.error().text(), c.error);
      // A failed init does not fall back to Loading. The handle stays in Initializing, which is
      // why the second attempt below is refused as an invalid transition instead of running the
      // guest again.
      EXPECT_EQ(h->lifecycle()->state(), ModuleLifecycleState::Initializing);
      auto again = init(*h, c.payload);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), CoreError::Kind::InvalidStateTransition);
    }
  }
}

TEST_F(WasmHandleTest, MessagesWithoutAllocatorGoAtTheFixedOffset) {
  auto h = load("echo_noalloc");
  ASSERT_TRUE(h);
  // Sent before init on purpose: the state check refuses the message and its text names the state,
  // here Loading.
  auto early = send(*h, "hi");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "Module echo@1.0.0/a not ready to handle messages (state: Loading)");
  ASSERT_TRUE(init(*h).has_value());

  // With 100 bytes the layout can be followed by hand. The message starts at 4096 and ends at
  // 4196, the response buffer starts 64 bytes further on at 4260, and its capacity is what is left
  // of the 65536-byte page, 61276.
  const std::string message(100, 'm');
  auto answer = send(*h, message);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  // Four i32 values, 16 bytes, followed by the 100 bytes of the message. The size is asserted
  // first because the reads below are not bounds-checked.
  ASSERT_EQ(answer->size(), 116u);
  EXPECT_EQ(i32_at(*answer, 0), 4096);
  EXPECT_EQ(i32_at(*answer, 4), 100);
  EXPECT_EQ(i32_at(*answer, 8), 4260);
  EXPECT_EQ(i32_at(*answer, 12), 65536 - 4260);
  EXPECT_EQ(std::string(answer->begin() + 16, answer->end()), message);

  // That is 61441 bytes, one more than the 61440 between the fixed offset 4096 and the end of the
  // page. The host must refuse it before writing anything past the guest's memory.
  auto too_large = send(*h, std::string(65536 - 4096 + 1, 'x'));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "Message too large for WASM memory");
  // The module keeps serving after a refused message.
  EXPECT_TRUE(send(*h, "ok").has_value());
}

TEST_F(WasmHandleTest, AllocatedBuffersAreReleasedAndOnlyThose) {
  auto h = load("echo_alloc");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  auto first = send(*h, "hello");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The answer begins with the guest's release count at the time it handles the message. It is 0
  // here because the message and response buffers are released only after the handler has
  // returned; the next message then sees 2.
  EXPECT_EQ(i32_at(*first, 0), 0);
  EXPECT_EQ(std::string(first->begin() + 4, first->end()), "hello");
  // The pooled instance is reused: both buffers of the first message were released.
  auto second = send(*h, "again");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(i32_at(*second, 0), 2);
  // Metered by default: the call used some fuel, far from the limit.
  EXPECT_GT(h->usage().fuel_consumed, 0u);
  EXPECT_LT(h->usage().fuel_consumed, 100u);
  // Both messages ran in pooled instances: the one init ran in, and at most one more
  // kept warm behind it.
  EXPECT_EQ(h->pool_hits(), 2u);
  // An upper bound and not an exact count, because the spare instance is built in the background
  // and may or may not be finished by now.
  EXPECT_LE(h->instances_created(), 2u);
}

TEST_F(WasmHandleTest, ResponseLengthsOutsideTheBufferGiveEmptyResponses) {
  auto h = load("lifecycle");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  // The strings are built with an explicit length because a literal holding a zero byte would end
  // at that byte and give an empty message. In both cases the guest call itself succeeds, so a
  // response length that makes no sense is answered with no bytes and not with an error.
  for (std::string message : {std::string(1, '\0'), std::string(1, '\1')}) {
    auto answer = send(*h, message);
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_TRUE(answer->empty());
  }
}

TEST_F(WasmHandleTest, InstancesCarryTheHandlesServicesAndEventBus) {
  auto compiled = engine_->compile(fixture_bytes("echo_noalloc"));
  ASSERT_TRUE(compiled.has_value());
  auto services = std::make_shared<WasmHostServices>();
  services->kv_store = services::InMemoryKvStore::create();
  auto manifest = std::make_shared<const tarn::TarnManifest>();
  auto created = WasmModuleHandle::create(kId, *compiled, engine_, {}, manifest, services);
  ASSERT_TRUE(created.has_value());
  auto h = *created;
  EXPECT_EQ(h->manifest(), manifest);
  EXPECT_EQ(h->host_services(), services);
  EXPECT_EQ(h->event_bus(), nullptr);
  auto events = std::shared_ptr<EventBusService>(EventBus::make(nullptr, nullptr));
  // The bus is attached after creation but before the first instance is made. The instance taken
  // below must carry it, so the handle has to pass on its current bus when it builds one.
  h->set_event_bus(events);

  struct Seen {
    std::shared_ptr<WasmHostServices> services;
    std::shared_ptr<EventBusService> events;
  };
  // The handle is passed by value so that the coroutine frame holds its own reference. Only the
  // two pointers are copied out, and the instance itself ends inside the coroutine.
  auto take = [](std::shared_ptr<WasmModuleHandle> handle) -> asio::awaitable<std::optional<Seen>> {
    // No init has run on this handle: get_instance already works in the Loading state, unlike
    // handling a message.
    auto instance = co_await handle->get_instance();
    if (!instance) co_return std::nullopt;
    co_return Seen{(*instance)->state().host_services, (*instance)->state().event_bus};
  };
  auto seen = run(take(h));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->services, services);
  EXPECT_EQ(seen->events, events);
}

TEST_F(WasmHandleTest, EveryNewInstanceRunsInitBeforeItsFirstMessage) {
  auto h = load("lifecycle");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  // Hold instances so that the messages below need new ones.
  auto held = [](std::shared_ptr<WasmModuleHandle> handle) -> asio::awaitable<std::vector<std::int32_t>> {
    // Lives until the coroutine returns, so these three instances stay out of the pool while the
    // messages below run.
    std::vector<WasmInstancePtr> taken;
    for (int i = 0; i < 3; ++i) {
      auto instance = co_await handle->get_instance();
      if (instance) taken.push_back(std::move(*instance));
    }
    std::vector<std::int32_t> counts;
    for (int i = 0; i < 3; ++i) {
      Bytes message(1, 'x');
      auto answer = co_await handle->handle(std::move(message));
      // A failed or oddly sized answer becomes -100, so it shows up as a wrong count in the
      // expectations and i32_at never reads a short buffer.
      counts.push_back(answer && answer->size() == 4 ? i32_at(*answer, 0) : -100);
    }
    co_return counts;
  };
  auto counts = run(held(h));
  for (auto count : counts) EXPECT_EQ(count, 1);
  // Three instances are held and at least one more must serve the messages. The three messages run
  // one after another and may share that one, so 4 is the lowest count that can be relied on.
  EXPECT_GE(h->instances_created(), 4u);
}

TEST_F(WasmHandleTest, OnReadyAndShutdown) {
  auto h = load("lifecycle");
  ASSERT_TRUE(h);
  // on_ready works before init; the guest's (len) shape fails on a non-empty payload.
  EXPECT_TRUE(run(h->on_ready({})).has_value());
  auto refused = run(h->on_ready(bytes_of("x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Module echo@1.0.0/a on_ready failed: returned non-zero code 1");

  // This module has no on_ready to call, and that counts as success. No guest call is recorded,
  // and the instance used to find that out ends up in the pool.
  auto skipping = load("echo_noalloc");
  ASSERT_TRUE(skipping);
  EXPECT_TRUE(run(skipping->on_ready(bytes_of("x"))).has_value());
  EXPECT_EQ(skipping->usage().calls, 0u);
  EXPECT_EQ(skipping->pooled(), 1u);

  // This handle never went through init, and shutdown must still bring it to Stopped and empty its
  // pool. Stopped is final, so a second shutdown is an invalid transition.
  ASSERT_TRUE(run(h->shutdown()).has_value());
  EXPECT_EQ(h->lifecycle()->state(), ModuleLifecycleState::Stopped);
  EXPECT_EQ(h->pooled(), 0u);
  auto again = run(h->shutdown());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::InvalidStateTransition);
}

TEST_F(WasmHandleTest, ATrapFailsTheCallAndTheHostStaysHealthy) {
  // Has to exist before the failing message is sent, or the log line checked below would be
  // missed.
  log::ScopedLogCapture capture;
  auto h = load("trap");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  auto failed = send(*h, "boom");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Runtime);
  const std::string text(failed.error().text());
  // Four line breaks make five lines: the headline, the error, the signature, the arguments and
  // the exports. An engine error that spanned several lines would break this count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_TRUE(text.starts_with("WASM function 'kyr_module_handle' execution failed in module echo@1.0.0/a:\n  Error: "))
      << text;
  // The arguments follow from the fixed layout: the 4-byte message boom at 4096, the response
  // buffer at 4096 + 4 + 64 = 4164, and 65536 - 4164 = 61372 bytes of capacity.
  EXPECT_NE(text.find("\n  Function signature: (i32, i32, i32, i32) -> (i32)\n  Arguments: [I32(4096), I32(4), "
                      "I32(4164), I32(61372)]\n  Module exports: memory, kyr_module_init, kyr_module_handle"),
            std::string::npos)
      << text;
  // The log check is left out when the capture could not be installed. Otherwise the text returned
  // to the caller must also have been logged, and exactly once.
  if (capture.ok()) {
    EXPECT_EQ(capture.sink().count(text), 1u);
  }
  auto healthy = load("echo_noalloc");
  ASSERT_TRUE(init(*healthy).has_value());
  EXPECT_TRUE(send(*healthy, "still here").has_value());
}

TEST_F(WasmHandleTest, EachEngineKeepsItsOwnStackLimit) {
  // The engine threads are shared; the limit must follow the engine of each module.
  auto depth_ok = [this](std::uint64_t stack_bytes, std::int32_t depth) {
    // A new engine and handle are built on each call with the same limit in both, while the engine
    // threads underneath stay the same ones from call to call.
    WasmSecurityConfig config;
    config.max_stack_bytes = stack_bytes;
    auto engine = WasmEngine::create(config);
    EXPECT_TRUE(engine.has_value());
    auto compiled = (*engine)->compile(fixture_bytes("recurse_depth"));
    EXPECT_TRUE(compiled.has_value()) << compiled.error().to_string();
    auto h = WasmModuleHandle::create(kId, *compiled, *engine, config);
    EXPECT_TRUE(h.has_value());
    EXPECT_TRUE(init(**h).has_value());
    // The guest reads its recursion depth from the message as a raw 4-byte integer.
    Bytes message(4);
    std::memcpy(message.data(), &depth, 4);
    return run((*h)->handle(message)).has_value();
  };
  constexpr std::int32_t kDepth = 20'000;
  // The same depth fails with 64 KiB and succeeds with 4 MiB. The third call repeats the small
  // limit to show that the large one did not stay behind on the shared threads.
  EXPECT_FALSE(depth_ok(64 * 1024, kDepth));
  EXPECT_TRUE(depth_ok(4 * 1024 * 1024, kDepth));
  EXPECT_FALSE(depth_ok(64 * 1024, kDepth));
  // A limit beyond the thread's own stack is held below it: the guest fails, the host lives.
  EXPECT_FALSE(depth_ok(std::uint64_t{1} << 40, 10'000'000));
  // Run after the oversized limit, this shows that the threads still accept ordinary work.
  EXPECT_TRUE(depth_ok(512 * 1024, 100));
}

TEST_F(WasmHandleTest, FuelExhaustionStopsEndlessGuests) {
  WasmSecurityConfig config;
  // Large enough for init, which uses fewer than 10 units, so it is the endless handler that runs
  // out and not the set-up.
  config.fuel_per_call = 10'000;
  auto h = load("endless", config);
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  EXPECT_LT(h->usage().fuel_consumed, 10u);
  auto exhausted = send(*h, "spin");
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), CoreError::Kind::Runtime);
  EXPECT_NE(exhausted.error().text().find("\n  Error: all fuel consumed by WebAssembly\n"), std::string::npos)
      << exhausted.error().text();

  // A module that asks for metering on an engine built without it gets no instance.
  WasmSecurityConfig unmetered;
  unmetered.fuel_metering = false;
  auto plain_engine = WasmEngine::create(unmetered);
  ASSERT_TRUE(plain_engine.has_value());
  auto compiled = (*plain_engine)->compile(fixture_bytes("echo_noalloc"));
  ASSERT_TRUE(compiled.has_value());
  auto refused = WasmModuleHandle::create(kId, *compiled, *plain_engine, WasmSecurityConfig{});
  // Creating the handle succeeds although its config and the engine disagree about metering. The
  // mismatch comes out only when init needs an instance.
  ASSERT_TRUE(refused.has_value());
  auto failed = init(**refused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Failed to set fuel yield interval: fuel metering is disabled in the engine");
}

TEST_F(WasmHandleTest, TheTimeLimitStopsEndlessGuestsAndAllocators) {
  WasmSecurityConfig config;
  config.execution_timeout = 200ms;
  // With fuel off, the clock is what has to end these calls, and the error must be a Timeout and
  // not a Runtime error about fuel.
  config.fuel_metering = false;
  auto h = load("endless", config);
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  // The message length selects where the guest spins: 13 bytes make its allocator loop, 2 bytes
  // its handler. The limit must cover both calls, and the operation in the error must name the one
  // that was running.
  for (std::string message : {std::string("ok"), std::string(13, 'a')}) {
    auto timed_out = send(*h, message);
    ASSERT_FALSE(timed_out.has_value());
    // Fatal on purpose: get_if below is dereferenced without a null check, which is valid only for
    // an error of kind Timeout.
    ASSERT_EQ(timed_out.error().kind(), CoreError::Kind::Timeout) << timed_out.error().to_string();
    const auto* t = timed_out.error().get_if<CoreError::Timeout>();
    EXPECT_EQ(t->duration, 200ms);
    EXPECT_EQ(t->context, "Module echo@1.0.0/a");
    EXPECT_EQ(t->operation, message.size() == 13 ? "WASM function 'kyr_alloc'" : "WASM function 'kyr_module_handle'");
  }
  // The engine threads are free again.
  auto healthy = load("echo_noalloc");
  ASSERT_TRUE(init(*healthy).has_value());
  EXPECT_TRUE(send(*healthy, "after").has_value());
}

TEST_F(WasmHandleTest, AServicesDeclaredTimeOutBoundsItsHandler) {
  WasmSecurityConfig config;
  config.execution_timeout = 30s;
  config.fuel_metering = false;
  auto compiled = engine_->compile(fixture_bytes("endless"));
  ASSERT_TRUE(compiled.has_value());
  auto manifest = std::make_shared<tarn::TarnManifest>();
  // The limit is declared under the topic that set_pending_message gives to the next message. The
  // 150 ms must win over the 30 s of the security config, and the reported duration must be the
  // declared one.
  manifest->services["endless.run"].timeout_ms = 150;
  auto h = WasmModuleHandle::create(kId, *compiled, engine_, config, manifest);
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(init(**h).has_value());
  (*h)->set_pending_message("endless.run", "caller@1.0.0/a");
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = send(**h, "ok");
  ASSERT_FALSE(timed_out.has_value());
  ASSERT_EQ(timed_out.error().kind(), CoreError::Kind::Timeout) << timed_out.error().to_string();
  EXPECT_EQ(timed_out.error().get_if<CoreError::Timeout>()->duration, 150ms);
  // A loose bound: far enough above 150 ms for a slow machine, yet well below the 30 s that would
  // pass if the declared limit were ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(WasmHandleTest, AnEndlessStartFunctionIsStopped) {
  // Without fuel the clock stops it; with fuel, the start function's allowance runs out first.
  for (bool fuel : {false, true}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    WasmSecurityConfig config;
    // With fuel on, the time limit is long enough that the fuel runs out first; with fuel off it
    // is short so that the test ends soon. Each round thus has one expected cause.
    config.execution_timeout = fuel ? 30s : 200ms;
    config.fuel_metering = fuel;
    // The engine decides whether guests are metered at all.
    auto engine = WasmEngine::create(config);
    ASSERT_TRUE(engine.has_value());
    // Compiling succeeds because a start function runs at instantiation. The failure therefore
    // appears in init, which needs the first instance.
    auto compiled = (*engine)->compile(fixture_bytes("endless_start"));
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    auto h = WasmModuleHandle::create(kId, *compiled, *engine, config);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    auto failed = init(**h);
    ASSERT_FALSE(failed.has_value());
    if (fuel) {
      EXPECT_EQ(failed.error().kind(), CoreError::Kind::Runtime) << failed.error().to_string();
      EXPECT_TRUE(failed.error().text().starts_with("Failed to instantiate WASM module echo@1.0.0/a"));
    } else {
      ASSERT_EQ(failed.error().kind(), CoreError::Kind::Timeout) << failed.error().to_string();
      // The operation names the instantiation and no guest function, since no export had been
      // called yet.
      EXPECT_EQ(failed.error().get_if<CoreError::Timeout>()->operation, "WASM instantiation");
    }
  }
  auto healthy = load("echo_noalloc");
  ASSERT_TRUE(init(*healthy).has_value());
  EXPECT_TRUE(send(*healthy, "after").has_value());
}

TEST_F(WasmHandleTest, MemoryGrowthStopsAtTheLimit) {
  WasmSecurityConfig config;
  // Four pages are 262144 bytes. The messages below ask for growth by their byte value and build
  // on one another: 1 page grows by 2 to 3, a further 2 is refused because 5 exceeds 4, and 1 more
  // reaches the limit exactly.
  config.max_memory_bytes = 4 * kWasmPageSize;
  auto h = load("grow", config);
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  auto grown = send(*h, std::string(1, '\2'));
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(i32_at(*grown, 0), 1);  // the old size in pages
  EXPECT_EQ(h->usage().memory_used_bytes, 3 * kWasmPageSize);
  EXPECT_TRUE(run(h->health_check()).value());  // 75 % of the limit
  auto refused = send(*h, std::string(1, '\2'));
  ASSERT_TRUE(refused.has_value());
  // The guest gets -1 from the refused growth and carries on, so the call itself succeeds. The old
  // size of 3 in the next answer shows that the refusal changed nothing.
  EXPECT_EQ(i32_at(*refused, 0), -1);
  auto exact = send(*h, std::string(1, '\1'));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(i32_at(*exact, 0), 3);
  // At the limit the module reports itself unhealthy, and a degraded module still serves.
  EXPECT_FALSE(run(h->health_check()).value());
  ASSERT_TRUE(h->lifecycle()->transition(ModuleLifecycleState::Degraded).has_value());
  EXPECT_TRUE(send(*h, std::string(1, '\0')).has_value());

  // Its minimum of 20 pages is already above the 4 allowed. Compiling and creating the handle
  // pass, and only the instance is refused.
  auto too_big = load("big_min", config);
  ASSERT_TRUE(too_big);
  auto failed = init(*too_big);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("Failed to instantiate WASM module echo@1.0.0/a: ")) << failed.error().text();
}

TEST_F(WasmHandleTest, RefusedGrowthOverTheLimitIsLogged) {
  // The amounts are whole memory sizes and not increments: 5 pages of 65536 bytes requested, 4
  // pages allowed.
  const std::string warning = "Memory limit exceeded: requested 327680 bytes, limit 262144 bytes";
  for (bool fuel : {true, false}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    WasmSecurityConfig config;
    config.max_memory_bytes = 4 * kWasmPageSize;
    config.fuel_metering = fuel;
    auto engine = WasmEngine::create(config);
    ASSERT_TRUE(engine.has_value());
    // The load method of the test class would compile on engine_, which is metered. This one uses
    // the engine of the current round, so both the metered and the unmetered case are covered.
    auto load_with = [&](const std::string& fixture, const WasmSecurityConfig& c) {
      auto compiled = (*engine)->compile(fixture_bytes(fixture));
      EXPECT_TRUE(compiled.has_value());
      auto handle = WasmModuleHandle::create(kId, *compiled, *engine, c);
      EXPECT_TRUE(handle.has_value());
      return *handle;
    };
    // Created anew in each round, so the counts below start at zero.
    log::ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    auto h = load_with("grow", config);
    ASSERT_TRUE(init(*h).has_value());
    ASSERT_EQ(i32_at(*send(*h, std::string(1, '\2')), 0), 1);
    EXPECT_EQ(capture.sink().count(warning), 0u);
    // 3 pages + 2 asked for, 4 allowed.
    ASSERT_EQ(i32_at(*send(*h, std::string(1, '\2')), 0), -1);
    auto logged = capture.sink().find(warning);
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->target, "kyr_core::runtime::wasm::security");
    EXPECT_EQ(logged->level, log::Level::Warn);
    // Reported once: later calls that grow nothing log nothing.
    ASSERT_EQ(i32_at(*send(*h, std::string(1, '\0')), 0), 3);
    EXPECT_EQ(capture.sink().count(warning), 1u);
    EXPECT_EQ(h->usage().memory_used_bytes, 3 * kWasmPageSize);

    // A guest refused by its own smaller maximum is within the host's limit: no warning.
    WasmSecurityConfig roomy = config;
    // At 64 MiB the host would allow the growth by 5 pages, so the -1 below can come only from the
    // maximum in the module itself.
    roomy.max_memory_bytes = 64ULL << 20;
    // Drops the warning of the first module, which would otherwise fail the loop below.
    capture.sink().clear();
    auto capped = load_with("grow_capped", roomy);
    ASSERT_TRUE(init(*capped).has_value());
    ASSERT_EQ(i32_at(*send(*capped, std::string(1, '\5')), 0), -1);
    for (const auto& e : capture.sink().events()) EXPECT_FALSE(e.message.starts_with("Memory limit exceeded")) << e.message;
  }
}

TEST_F(WasmHandleTest, DeepRecursionHitsTheStackLimit) {
  auto h = load("deep_recursion");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  auto failed = send(*h, "down");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Runtime);
  // The overflow comes back as an ordinary Runtime error of the call.
  EXPECT_NE(failed.error().text().find("too much recursion"), std::string::npos) << failed.error().text();
  // The engine thread survives the overflow.
  auto healthy = load("echo_noalloc");
  ASSERT_TRUE(init(*healthy).has_value());
  EXPECT_TRUE(send(*healthy, "x").has_value());
}

TEST_F(WasmHandleTest, HostFunctionsAreLinkedWithTheirSignatures) {
  auto h = load("host_imports");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  // Gives the topic for the next message only; the second send below finds none and reads a length
  // of 0.
  h->set_pending_message("orders.created", "shop@1.0.0/b");
  auto answer = send(*h, "a log line");
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  // Four i32 results make 16 bytes, and the 14 characters of orders.created follow.
  ASSERT_EQ(answer->size(), 16u + 14u);
  EXPECT_EQ(i32_at(*answer, 0), 14);
  EXPECT_EQ(i32_at(*answer, 4), 0);    // log: no log service, the line is dropped
  EXPECT_EQ(i32_at(*answer, 8), -5);   // kv_get: a handle without services has no store
  EXPECT_EQ(i32_at(*answer, 12), -2);  // negative capacity refused
  EXPECT_EQ(std::string(answer->begin() + 16, answer->end()), "orders.created");
  // Outside a message there is no topic.
  auto idle = send(*h, "x");
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(i32_at(*idle, 0), 0);

  // Both modules compile and get a handle. A wrong signature or an unknown import is found when
  // the imports are linked, so init fails and no instance is counted as created.
  for (std::string fixture : {"bad_host_signature", "unknown_host_import"}) {
    auto bad = load(fixture);
    ASSERT_TRUE(bad);
    auto failed = init(*bad);
    ASSERT_FALSE(failed.has_value()) << fixture;
    EXPECT_TRUE(failed.error().text().starts_with("Failed to instantiate WASM module echo@1.0.0/a: "))
        << failed.error().text();
    EXPECT_EQ(bad->instances_created(), 0u);
  }
}

TEST_F(WasmHandleTest, ModuleInfoAndHealth) {
  auto h = load("echo_noalloc");
  ASSERT_TRUE(h);
  auto info = h->module_info();
  EXPECT_EQ(info["module_id"], "echo@1.0.0/a");
  EXPECT_EQ(info["initialized"], false);
  EXPECT_EQ(info["lifecycle_state"], "Loading");
  EXPECT_EQ(info["runtime"], "wasm");
  // Nothing has asked for an instance yet, so the rate must come out as 0.0 and not as the result
  // of a division by zero.
  EXPECT_EQ(info["performance"]["pool_hit_rate_percent"], 0.0);
  EXPECT_EQ(info["capabilities"]["kv_watch"], false);
  // Before init the check completes normally and reports false; it is not an error.
  EXPECT_EQ(run(h->health_check()).value(), false);
  ASSERT_TRUE(init(*h).has_value());
  EXPECT_EQ(run(h->health_check()).value(), true);
  EXPECT_EQ(h->module_info()["lifecycle_state"], "Ready");
}

TEST_F(WasmHandleTest, ThePoolKeepsAtMostTenInstances) {
  auto h = load("echo_noalloc");
  ASSERT_TRUE(h);
  auto take_eleven = [](std::shared_ptr<WasmModuleHandle> handle) -> asio::awaitable<void> {
    // All eleven are held at once, so none can be reused and each request has to build a new one.
    // When they come back the pool keeps ten and drops the last.
    std::vector<WasmInstancePtr> taken;
    for (int i = 0; i < 11; ++i) {
      auto instance = co_await handle->get_instance();
      if (instance) taken.push_back(std::move(*instance));
    }
    for (auto& instance : taken) handle->return_instance(std::move(instance));
  };
  run(take_eleven(h));
  EXPECT_EQ(h->instances_created(), 11u);
  EXPECT_EQ(h->pooled(), 10u);
}

// Polls for a state that background work reaches; false after ten seconds.
template <class Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so that a state reached during it still counts.
  return ready();
}

TEST_F(WasmHandleTest, MessagesFindAWarmInstanceAndNeverAFailedOne) {
  auto h = load("scarred");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  // Splits an 8-byte answer into its two numbers. A failed or short answer becomes (-1, -1), which
  // cannot be mistaken for the expected (0, 1).
  auto marks = [](const Result<Bytes>& answer) {
    return answer && answer->size() == 8 ? std::pair{i32_at(*answer, 0), i32_at(*answer, 4)} : std::pair{-1, -1};
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(send(*h, "x").has_value());
    // The failed instance is dropped and a new, initialised one takes its place off
    // the message path.
    ASSERT_TRUE(eventually([&] { return h->pooled() >= 1; }));
    // Served from the pool, so without waiting for an instantiation.
    const auto hits = h->pool_hits();
    EXPECT_EQ(marks(send(*h, "ok")), std::pair(0, 1));
    EXPECT_EQ(h->pool_hits(), hits + 1);
  }
  // Steady traffic reuses what the pool holds; the pool never outgrows its bound.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(marks(send(*h, "ok")), std::pair(0, 1));
  EXPECT_LE(h->pooled(), WasmModuleHandle::kMaxPoolSize);
}

TEST_F(WasmHandleTest, ShutdownDropsWarmInstancesEvenOnesStillBeingBuilt) {
  auto h = load("echo_noalloc");
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  ASSERT_EQ(h->pooled(), 1u);
  // Hold every engine thread so that the refill below is still queued at shutdown.
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  // Its shared future is copied into one waiting task per engine thread. If an assertion ends the
  // test early, the destructor of the promise makes the future ready as well, so the threads are
  // not left blocked.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (EngineThread* t : *threads) t->submit([released] { released.wait(); });
  auto take = [](std::shared_ptr<WasmModuleHandle> handle) -> asio::awaitable<bool> {
    auto instance = co_await handle->get_instance();
    co_return instance.has_value();
  };
  // Read before the pool is emptied, so that the later rise of the count can be put down to the
  // refill.
  const auto created = h->instances_created();
  // With the engine threads blocked, this can finish only because the instance comes ready-made
  // from the pool. The shutdown that follows must not wait for an engine thread either, or the
  // test would hang before the release.
  ASSERT_TRUE(run(take(h)));  // the pool runs dry: a refill is queued
  ASSERT_TRUE(run(h->shutdown()).has_value());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return h->instances_created() > created; }));
  // Waits for a task on each engine thread after the build was counted, so that a late attempt to
  // put the new instance into the pool would already have happened when the pool is read.
  for (EngineThread* t : *threads) t->run_and_wait([] { return 0; });
  EXPECT_EQ(h->pooled(), 0u);
}

TEST_F(WasmHandleTest, DroppedInstancesTakeTheHostServicesWithThemWhileTheEngineIsBusy) {
  auto compiled = engine_->compile(fixture_bytes("echo_noalloc"));
  ASSERT_TRUE(compiled.has_value());
  auto services = std::make_shared<WasmHostServices>();
  // Watches the services without keeping them alive. The test's own pointer is moved into the
  // handle below, so the use count shows just the references held by the handle and its instances.
  std::weak_ptr<WasmHostServices> watched = services;
  auto created = WasmModuleHandle::create(kId, *compiled, engine_, {}, nullptr, std::move(services));
  ASSERT_TRUE(created.has_value());
  auto h = *created;
  ASSERT_TRUE(init(*h).has_value());
  ASSERT_EQ(h->pooled(), 1u);
  // Engine threads busy elsewhere: the instances' engine objects wait for them, the
  // host's objects must not (their run time may be gone by then).
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (EngineThread* t : *threads) t->submit([released] { released.wait(); });
  // Runs while the engine threads are still blocked. The count must drop at once, without waiting
  // for the engine objects to be destroyed, so it is read before the release.
  ASSERT_TRUE(run(h->shutdown()).has_value());
  // The handle's own reference is the only one left.
  EXPECT_EQ(watched.use_count(), 1);
  release.set_value();
  // Lets each thread work through what was waiting for it before the test ends.
  for (EngineThread* t : *threads) t->run_and_wait([] { return 0; });
}

// A guest call whose caller stopped waiting can still be running when the host's run
// time is torn down; its next host call must get no answer, not post to the io_context
// that is gone.
TEST_F(WasmHandleTest, AHostCallAfterTheRunTimeIsGoneGetsNoAnswer) {
  auto compiled = engine_->compile(fixture_bytes("host_driver"));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  // One thread serves the whole test: the instance is created, called and destroyed on it through
  // on_thread.
  EngineThread& thread = *threads->front();
  auto services = std::make_shared<WasmHostServices>();
  services->kv_store = std::make_shared<services::InMemoryKvStore>();
  // Separate from runtime_, which has to last for the whole test, so that this one can be
  // destroyed halfway through.
  auto gone = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(gone->start().has_value());
  WasmStoreState state{kId, std::nullopt, std::nullopt, WasmResourceLimiter(kWasmPageSize), WasmCapabilities{}};
  state.host_services = services;
  state.executor = gone->executor();
  state.executor_gate = executor_gate(state.executor);
  state.host_wait = 2s;
  auto instance = on_thread(thread, [&] { return WasmInstance::create(thread, *compiled, std::move(state)); });
  ASSERT_TRUE(instance.has_value()) << instance.error().to_string();
  // kv_set("k", "v"): the driver's call header at 4096, the key and value after it.
  std::vector<std::uint8_t> call(36, 0);
  // Nine words of 4 bytes fill the 36-byte header, so the key lies at 4096 + 36 and the value one
  // byte after it, each 1 byte long. With both appended the call is 38 bytes.
  const std::int32_t words[9] = {3, 4096 + 36, 1, 4096 + 37, 1, 0, 0, 0, 0};
  std::memcpy(call.data(), words, sizeof words);
  call.push_back('k');
  call.push_back('v');
  auto code_after = [&] {
    return on_thread(thread, [&]() -> std::int32_t {
      // INT32_MIN stands for a failure of the test's own steps and cannot be confused with the 0
      // and -3 that the guest passes on from the host.
      if (!(*instance)->write_memory(4096, call)) return INT32_MIN;
      const std::int32_t args[4] = {4096, static_cast<std::int32_t>(call.size()), 8192, 64};
      auto result = (*instance)->call("kyr_module_handle", args, 2s);
      auto out = (*instance)->read_memory(8192, 4);
      if (!result || !out) return INT32_MIN;
      return i32_at(*out, 0);
    });
  };
  // This first call shows that the set-up works, so the different code after the reset can only
  // come from the missing run time.
  ASSERT_EQ(code_after(), 0);  // answered while the run time runs
  gone.reset();
  EXPECT_EQ(code_after(), -3);  // "KV set failed", nothing posted
  // The instance is destroyed on the thread that made it, and before the locals it was built with
  // go out of scope.
  on_thread(thread, [&] {
    instance->reset();
    return 0;
  });
}

TEST_F(WasmHandleTest, CompiledCodeServesEveryThreadAndAnUnlimitedMemoryIsNeverInstantiated) {
  struct Case {
    std::string fixture;
    std::string outcome;  // of an instance on every engine thread
  };
  const std::vector<Case> cases = {
      {"echo_noalloc", "created"},
      {"big_min",
       "Failed to instantiate WASM module echo@1.0.0/a: memory minimum of 20 pages exceeds the limit of 4 pages"},
  };
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Compiled once and then used by every engine thread. The 4-page limit given here does not
    // refuse big_min; its 20-page minimum is rejected only when an instance is made.
    auto compiled = engine_->compile(fixture_bytes(c.fixture), 4 * kWasmPageSize);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    for (EngineThread* t : *threads) {
      auto outcome = on_thread(*t, [&] {
        // The instance is destroyed inside this task, on its own engine thread; only the text
        // leaves it.
        auto made = WasmInstance::create(*t, *compiled,
                                         WasmStoreState{kId, std::nullopt, std::nullopt,
                                                        WasmResourceLimiter(4 * kWasmPageSize), WasmCapabilities{}});
        return made ? std::string("created") : std::string(made.error().text());
      });
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

TEST_F(WasmHandleTest, OneDeadlineBoundsAWholeMessage) {
  // Each step of a message takes 120 ms of a 200 ms limit: every step is within the
  // limit, the message is not.
  WasmSecurityConfig config;
  config.execution_timeout = 200ms;
  config.fuel_metering = false;
  config.enable_wasi = true;
  auto h = load("slow_steps", config);
  ASSERT_TRUE(h);
  ASSERT_TRUE(init(*h).has_value());
  // If the clock restarted for each step, 120 ms would stay below 200 ms and the message would
  // succeed. With one deadline, the second step already goes past it at 240 ms.
  auto answer = send(*h, "m");
  ASSERT_FALSE(answer.has_value());
  ASSERT_EQ(answer.error().kind(), CoreError::Kind::Timeout) << answer.error().to_string();
  // The reported duration is the limit for the whole message, not the time that was left for the
  // step that ran out.
  EXPECT_EQ(answer.error().get_if<CoreError::Timeout>()->duration, 200ms);
}

TEST(WasmBundleLimits, ABundleMayLowerButNeverRaiseTheHostLimits) {
  WasmSecurityConfig base;
  // Set to something other than its default, so the check below can tell a copied value from a
  // freshly constructed config.
  base.enable_wasi = true;
  struct Case {
    std::uint64_t pages;
    std::uint64_t fuel;
    std::uint64_t memory;
    std::uint64_t expected_fuel;
  };
  // Each limit becomes the smaller of the bundle's and the host's, and the two are decided
  // separately: the third row keeps the host's memory but lowers the fuel to 10. A million pages
  // are 65,536,000,000 bytes, so the product needs 64 bits. Zero is a real limit of zero and does
  // not mean unlimited.
  const std::vector<Case> cases = {
      {16, 500, 16 * kWasmPageSize, 500},
      {2048, 5'000'000, base.max_memory_bytes, base.fuel_per_call},
      {1'000'000, 10, base.max_memory_bytes, 10},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto out = apply_wasm_bundle_limits(base, {c.pages, c.fuel});
    EXPECT_EQ(out.max_memory_bytes, c.memory) << c.pages;
    EXPECT_EQ(out.fuel_per_call, c.expected_fuel);
    EXPECT_EQ(out.execution_timeout, base.execution_timeout);
    EXPECT_TRUE(out.enable_wasi);
    EXPECT_EQ(out.capabilities, base.capabilities);
  }
}

TEST(WasmResourceLimiter, GrowthDecisions) {
  // The memory limit is inclusive: exactly 64 MiB is granted, and one byte more is refused without
  // changing the granted amount. The table check works the other way at its bound, where 99999
  // passes and 100000 is already refused.
  WasmResourceLimiter limiter(64ULL << 20);
  EXPECT_TRUE(limiter.memory_growing(64ULL << 20));
  EXPECT_EQ(limiter.granted_memory_bytes(), 64ULL << 20);
  EXPECT_FALSE(limiter.memory_growing((64ULL << 20) + 1));
  EXPECT_EQ(limiter.granted_memory_bytes(), 64ULL << 20);
  EXPECT_TRUE(limiter.table_growing(99999));
  EXPECT_FALSE(limiter.table_growing(100000));
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
