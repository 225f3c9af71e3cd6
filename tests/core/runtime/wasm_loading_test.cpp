/*
 * Drives guest modules through a real provider: each guest is copied to a file, loaded, and then
 * reached either by a request over the bus or directly through the handle that the load returned.
 * A bus request comes back as a reply, as an error reply or as a failure of the bus itself, and
 * answer() folds these into one string whose prefix tells them apart. Several tests then compare
 * the provider's loaded count, relay count and compile cache to see what a reload, unload or
 * shutdown left behind. Engine threads and module health entries are reached through free
 * functions, so tests that use them clean up or wait explicitly. The last test needs no provider
 * and exercises the compile cache alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sys/stat.h>
#include <thread>

#include "core/log/log_capture.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/wasm/host_functions.hpp"
#include "wasm_loading_support.hpp"

namespace kyr::core::runtime::wasm {
namespace {

using namespace testing;
namespace asio = boost::asio;

class WasmLoadingTest : public WasmProviderFixture {};

TEST_F(WasmLoadingTest, ALoadedModuleAnswersThroughTheBus) {
  const ModuleId id{"echo", "1.0.0", "a"};
  auto handle = load_ready(id, "echo");
  ASSERT_TRUE(handle);
  auto reply = request(id, "echo.say", bytes_of("hello"));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  const auto* m = std::get_if<message_bus::Response::Message>(&reply->value);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->message.topic, "echo.say");
  EXPECT_EQ(text_of(*m->message.payload), "hello");
  EXPECT_EQ(provider_->stats().loaded_modules, 1U);
}

// The load alone connects the module to the bus, so the request is delivered and the instance
// itself refuses it. The "error: " prefix shows an error reply; an undeliverable request would
// read "bus: " instead.
TEST_F(WasmLoadingTest, AModuleNotYetInitialisedAnswersWithTheErrorText) {
  const ModuleId id{"echo", "1.0.0", "b"};
  add_target(id);
  auto loaded = run(provider_->load_module(id, place("echo"), nullptr));
  ASSERT_TRUE(loaded.has_value());
  log::ScopedLogCapture capture;
  EXPECT_EQ(answer(request(id, "t", bytes_of("x"))),
            "error: Runtime error: Module echo@1.0.0/b not ready to handle messages (state: Loading)");
  EXPECT_TRUE(capture.sink().find("WASM module failed to handle inbound message"));
}

TEST_F(WasmLoadingTest, MessagesOfOneModuleAreHandledInOrder) {
  const ModuleId id{"echo", "1.0.0", "c"};
  auto handle = load_ready(id, "echo");
  ASSERT_TRUE(handle);
  log::ScopedLogCapture capture;
  // Queued back to back without waiting: the guest must see them in this order.
  for (const char* body : {"first", "second"}) {
    ASSERT_TRUE(run(bus_->send_message(client_, MessageTarget::module(id), bus_message("t", bytes_of(body)))));
  }
  // The request doubles as a barrier: it is queued last, so once its reply is here the two plain
  // messages, which send no answer back to the test, have been handled and logged.
  EXPECT_EQ(answer(request(id, "t", bytes_of("third"))), "third");
  std::vector<std::string> seen;
  for (const auto& event : capture.sink().events()) {
    for (const char* body : {"first", "second", "third"}) {
      // The guest's log line ends in "] " followed by the body, so matching on that ending skips
      // the provider's own log lines.
      if (std::string_view(event.message).ends_with(std::string("] ") + body)) seen.emplace_back(body);
    }
  }
  // Comparing the whole list catches a message handled twice or lost as well as a wrong order.
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(WasmLoadingTest, AMessageDuringUnloadIsAnsweredOrDroppedButNeverHangs) {
  const ModuleId id{"echo", "1.0.0", "d"};
  auto handle = load_ready(id, "echo");
  ASSERT_TRUE(handle);
  // Spawned with a future instead of run(), which would wait for the reply: the request has to be
  // in flight while the unload below proceeds.
  auto pending = asio::co_spawn(runtime_.executor(),
                                bus_->send_request(client_, MessageTarget::module(id), bus_message("t", bytes_of("x")),
                                                   Duration{10, 0}),
                                asio::use_future);
  ASSERT_TRUE(run(provider_->unload_module(id)));
  // The 20 s bound lies above the request's own 10 s timeout, so reaching it means that not even
  // the bus gave up on the request. A reply that is a bus failure is accepted too, as the dropped
  // case.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto reply = pending.get();
  // Answered by the guest, or refused by the stopping instance with an error reply.
  if (reply) {
    const auto text = answer(reply);
    EXPECT_TRUE(text == "x" || text.find("not ready to handle messages") != std::string::npos) << text;
  }
  // After the unload the module's channel is closed: a new request fails in the bus.
  EXPECT_TRUE(answer(request(id, "t", bytes_of("y"))).starts_with("bus: "));
  EXPECT_EQ(provider_->stats().loaded_modules, 0U);
}

TEST_F(WasmLoadingTest, QueuedMessagesOfOneModuleLeaveItsEngineThreadToOtherWork) {
  // Each message runs into the 100 ms limit. While it runs, the rest are queued: the
  // module must not keep its engine thread until its queue is empty.
  WasmSecurityConfig config;
  config.execution_timeout = std::chrono::milliseconds(100);
  // With metering on, an endless guest could run out of fuel before the 100 ms pass, and the
  // replies would then not carry the timeout text expected below.
  config.fuel_metering = false;
  // The changed limits need a provider of their own on the shared bus. TearDown shuts down only
  // provider_, hence the explicit shutdown at the end of the test.
  auto provider = make_provider(config, bus_);
  const ModuleId id{"endless", "1.0.0", "a"};
  auto handle = load_ready(id, "endless", provider);
  ASSERT_TRUE(handle);
  // Six messages at 100 ms each keep the guest busy for about 600 ms, long enough to tell one
  // finished message from a drained queue.
  constexpr int kQueued = 6;
  std::vector<std::future<Result<message_bus::Response>>> replies;
  for (int i = 0; i < kQueued; ++i) {
    replies.push_back(asio::co_spawn(runtime_.executor(),
                                     bus_->send_request(client_, MessageTarget::module(id), bus_message("t", bytes_of("x")),
                                                        Duration{30, 0}),
                                     asio::use_future));
  }
  // The first message is in the guest by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  // An empty job returns only once its engine thread gets to it. Posted about 30 ms into the first
  // message, it should run when that message times out at 100 ms; if the module kept its thread,
  // it would run after all six.
  for (auto* t : *threads) (void)t->run_and_wait([] { return 0; });
  int answered = 0;
  // A zero wait only polls. One reply is expected by now, and a second is allowed because the next
  // message may finish while the jobs go round the threads; six would mean the queue was drained
  // first.
  for (auto& r : replies) answered += r.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
  EXPECT_LE(answered, 2) << "the other work waited for the whole queue";
  for (auto& r : replies) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // get() empties the future, so each reply is taken once and kept as text.
    const auto text = answer(r.get());
    EXPECT_NE(text.find("Timeout after"), std::string::npos) << text;
  }
  (void)run(provider->shutdown());
}

TEST_F(WasmLoadingTest, ModulesWritingOneKeyEachReadTheirOwnValue) {
  const ModuleId a{"kv-a", "1.0.0", "a"};
  const ModuleId b{"kv-b", "1.0.0", "a"};
  auto ha = load_ready(a, "host_driver");
  auto hb = load_ready(b, "host_driver");
  ASSERT_TRUE(ha && hb);
  // kv_set("key", value) then kv_get("key") into 1024.
  auto set = [&](const ModuleId& id, std::string value) {
    // Key and value travel as one string, "keyfrom-a" for the first module: the key is the 3 bytes
    // at kDriverData and the value the 6 bytes from kDriverData + 3.
    const std::string data = "key" + value;
    return driver_reply(answer(request(
        id, "t", driver_call(3, {kDriverData, 3, kDriverData + 3, static_cast<std::int32_t>(value.size())}, 0, 0, data))));
  };
  EXPECT_EQ(set(a, "from-a").code, 0);
  EXPECT_EQ(set(b, "from-b").code, 0);
  // Read only after both modules have written. The code is the value's length, which is 6 for
  // "from-a" and "from-b" alike, so with a shared store only the dumped bytes would give it away.
  auto get_a = driver_reply(answer(request(a, "t", driver_call(2, {kDriverData, 3, 1024, 64}, 1024, 6, "key"))));
  EXPECT_EQ(get_a.code, 6);
  EXPECT_EQ(get_a.dump, "from-a");
}

TEST_F(WasmLoadingTest, AFileRewrittenAtTheSamePathServesItsNewCode) {
  const ModuleId id{"swap", "1.0.0", "a"};
  const auto file = dir_.path() / "module.wasm";
  add_target(id);
  place("echo_quiet", file);
  auto first = run(provider_->load_module(id, file, nullptr));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(run((*first)->init({})));
  EXPECT_EQ(answer(request(id, "t", bytes_of("abc"))), "abc");

  place("init_code7", file);
  // Loaded again under the same id with no unload in between, while the first handle is still
  // held.
  auto second = run(provider_->load_module(id, file, nullptr));
  ASSERT_TRUE(second.has_value());
  auto init = run((*second)->init({}));
  // The failing init is the proof that the new bytes ran: the first guest initialised without
  // error, this one returns 7.
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().to_string().find("non-zero code 7"), std::string::npos);
  // A reload of one id is one loaded module.
  EXPECT_EQ(provider_->stats().loaded_modules, 1U);
  EXPECT_EQ(provider_->relay_count(), 1U);
  // The cache goes by content, not by path, so one file with two successive contents leaves two
  // entries.
  EXPECT_EQ(provider_->compile_cache().size(), 2U);
}

TEST_F(WasmLoadingTest, HealthEntriesOfTwoInstancesSurviveEachOthersUnload) {
  const ModuleId a{"healthy-pair", "1.0.0", "1"};
  const ModuleId b{"healthy-pair", "1.0.0", "2"};
  // Two instances of one name: driven through their handles (the registry holds one
  // registration per name).
  auto ha = run(provider_->load_module(a, place("host_driver"), nullptr));
  auto hb = run(provider_->load_module(b, place("host_driver"), nullptr));
  ASSERT_TRUE(ha && hb);
  for (auto* h : {&*ha, &*hb}) {
    ASSERT_TRUE(run((*h)->init({})));
    // The payload is the status, a newline and a reason. The instance serves as the reason, "1" or
    // "2", so an entry can be traced to the module that reported it; "degraded\n1" is 10 bytes
    // long.
    const std::string payload = "degraded\n" + (*h)->module_id().instance;
    auto r = run((*h)->handle(driver_call(12, {kDriverData, static_cast<std::int32_t>(payload.size())}, 0, 0, payload)));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(driver_reply(text_of(*r)).code, 0);
  }
  // Without this check the one after the unload would also pass if no entry had ever been
  // recorded.
  ASSERT_TRUE(module_health(wasm_health_component(a)));
  ASSERT_TRUE(run(provider_->unload_module(a)));
  EXPECT_FALSE(module_health(wasm_health_component(a)));
  auto kept = module_health(wasm_health_component(b));
  ASSERT_TRUE(kept);
  // Reason "2" shows that the surviving entry is b's own report and not a's under another key.
  EXPECT_EQ(kept->snapshot().reason, "2");
  EXPECT_EQ(kept->snapshot().module_id, b);
}

// A bus that refuses every handler registration and does nothing else.
class RefusingBus final : public message_bus::MessageBus {
 public:
  using R = Result<void>;
  // The other operations report success with empty results, so a load on this bus can fail only at
  // its handler registration.
  asio::awaitable<R> send_message(ModuleId, MessageTarget, message_bus::BusMessage) override { co_return R{}; }
  asio::awaitable<Result<message_bus::Response>> send_request(ModuleId, MessageTarget, message_bus::BusMessage,
                                                              Duration) override {
    co_return message_bus::Response{};
  }
  // The text comes back at the end of the load error, after the provider's own prefix; the test
  // below compares the complete string.
  asio::awaitable<R> register_handler(ModuleId, message_bus::HandlerSender) override {
    co_return fail(CoreError::runtime("registration refused"));
  }
  asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId, std::string, message_bus::BusMessage) override {
    co_return std::size_t{0};
  }
  asio::awaitable<R> route_zero_copy(ModuleId, message_bus::SharedBytes) override { co_return R{}; }
  asio::awaitable<message_bus::MessageBusStats> get_stats() override { co_return message_bus::MessageBusStats{}; }
  [[nodiscard]] message_bus::MessageBusStats stats() const override { return {}; }
  asio::awaitable<R> shutdown() override { co_return R{}; }
  asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId) override { co_return std::size_t{0}; }
};

TEST_F(WasmLoadingTest, AFailedHandlerRegistrationLeavesTheTablesEmpty) {
  auto provider = make_provider({}, std::make_shared<RefusingBus>());
  const ModuleId id{"refused", "1.0.0", "a"};
  auto loaded = run(provider->load_module(id, place("echo"), nullptr));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Runtime error: Failed to register MessageBus handler for WASM module refused@1.0.0/a: Runtime error: "
            "registration refused");
  EXPECT_FALSE(provider->find_module(id));
  EXPECT_EQ(provider->relay_count(), 0U);
  EXPECT_EQ(provider->stats().loaded_modules, 0U);
  // The failed load must be undone completely: to a later unload the id is as unknown as one that
  // was never loaded.
  auto unload = run(provider->unload_module(id));
  ASSERT_FALSE(unload);
  EXPECT_EQ(unload.error().to_string(), "Runtime error: Module not found: refused@1.0.0/a");
}

TEST_F(WasmLoadingTest, LoadFailuresNameTheirStep) {
  const ModuleId id{"broken", "1.0.0", "a"};
  auto missing = run(provider_->load_module(id, dir_.path() / "absent.wasm", nullptr));
  ASSERT_FALSE(missing);
  // Only the start is compared, as the rest carries the cause and is not fixed here.
  EXPECT_TRUE(missing.error().to_string().starts_with("Runtime error: Failed to read WASM file: ")) << missing.error().to_string();
  const auto junk = dir_.path() / "junk.wasm";
  write_file(junk, bytes_of("not wasm"));
  // This file can be read, so the load gets past the reading step and fails in the compiler.
  auto bad = run(provider_->load_module(id, junk, nullptr));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("Runtime error: Failed to compile WASM module: "))
      << bad.error().to_string();
  auto dir = run(provider_->load_module(id, dir_.path(), nullptr));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), "Runtime error: Failed to read WASM file: Is a directory");
  // A pipe would block the reader until someone writes to it.
  const auto fifo = dir_.path() / "pipe.wasm";
  // Nothing ever opens the pipe for writing, so the load has to refuse it by its file type; an
  // ordinary blocking open would never return and the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = run(provider_->load_module(id, fifo, nullptr));
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().to_string(), "Runtime error: Failed to read WASM file: Invalid argument");
  // The same id went through all four failed loads, and none may leave an entry.
  EXPECT_FALSE(provider_->find_module(id));
  EXPECT_EQ(provider_->stats().loaded_modules, 0U);
}

TEST_F(WasmLoadingTest, OnReadyOfOneModuleThroughTheInterface) {
  const ModuleId id{"ready", "1.0.0", "a"};
  auto handle = load_ready(id, "lifecycle");
  ASSERT_TRUE(handle);
  // Called through the base class, the way a host that knows only the interface would.
  RuntimeProvider& base = *provider_;
  EXPECT_TRUE(run(base.on_ready_module(id)));
  // Differs from the loaded id in the instance alone, so the lookup has to compare the whole id.
  auto unknown = run(base.on_ready_module(ModuleId{"ready", "1.0.0", "zz"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Runtime error: Module not found for on_ready: ready@1.0.0/zz");
}

TEST_F(WasmLoadingTest, UnloadTwiceAndShutdownEmptiesEverything) {
  const ModuleId a{"pair-a", "1.0.0", "a"};
  const ModuleId b{"pair-b", "1.0.0", "b"};
  // The returned handle is dropped at the end of the statement. The count of 2 below shows that
  // the provider keeps the module loaded regardless.
  ASSERT_TRUE(load_ready(a, "echo_quiet"));
  ASSERT_TRUE(load_ready(b, "echo_quiet"));
  EXPECT_EQ(provider_->stats().loaded_modules, 2U);
  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(provider_->unload_module(a)));
  EXPECT_TRUE(capture.sink().find("Unloaded WASM module: pair-a@1.0.0/a"));
  // The guest came from a plain .wasm file, so there is no extracted bundle to remove.
  EXPECT_FALSE(capture.sink().find("Removed bundle extraction"));
  // The second unload fails and must not touch the count, which stays at 1 for the other module.
  EXPECT_FALSE(run(provider_->unload_module(a)));
  EXPECT_EQ(provider_->stats().loaded_modules, 1U);
  ASSERT_TRUE(run(provider_->shutdown()));
  EXPECT_EQ(provider_->stats().loaded_modules, 0U);
  EXPECT_EQ(provider_->relay_count(), 0U);
  EXPECT_EQ(provider_->compile_cache().size(), 0U);
  // Still usable afterwards.
  EXPECT_TRUE(load_ready(a, "echo_quiet"));
}

TEST_F(WasmLoadingTest, AFailedGuestShutdownIsReportedAndTheModuleStillLeaves) {
  const ModuleId bad{"stubborn", "1.0.0", "a"};
  const ModuleId good{"fine", "1.0.0", "a"};
  auto stopped = load_ready(bad, "echo_quiet");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(load_ready(good, "echo_quiet"));
  // Already stopped through its own handle: the unload's shutdown cannot move it again.
  ASSERT_TRUE(run(stopped->shutdown()));
  // Recorded by the test itself so that there is an entry to remove; the check at the end shows
  // that it goes even when the module's shutdown fails.
  record_module_health(wasm_health_component(bad), ModuleHealthReport{.module_id = bad});
  // One failure must not stop the round: the error names the stubborn module, yet both modules are
  // gone afterwards.
  auto result = run(provider_->shutdown());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with(
      "Runtime error: WASM shutdown failures: Error shutting down module stubborn@1.0.0/a: "))
      << result.error().to_string();
  EXPECT_FALSE(module_health(wasm_health_component(bad)));
  EXPECT_FALSE(provider_->find_module(good));
  EXPECT_EQ(provider_->stats().loaded_modules, 0U);
}

TEST(CompiledModuleCache, KeysByContentAndSettingsAndEvictsLeastRecentlyUsed) {
  WasmSecurityConfig config;
  const std::vector<std::uint8_t> a{1, 2, 3};
  const std::vector<std::uint8_t> b{1, 2, 4};
  EXPECT_NE(CompiledModuleCache::key_for(a, config), CompiledModuleCache::key_for(b, config));
  auto other = config;
  other.max_memory_bytes /= 2;
  EXPECT_NE(CompiledModuleCache::key_for(a, config), CompiledModuleCache::key_for(a, other));
  // Reset to the base settings first, so that each comparison differs in one setting only.
  other = config;
  other.fuel_metering = false;
  EXPECT_NE(CompiledModuleCache::key_for(a, config), CompiledModuleCache::key_for(a, other));
  other = config;
  other.execution_timeout *= 2;  // does not change the code
  EXPECT_EQ(CompiledModuleCache::key_for(a, config), CompiledModuleCache::key_for(a, other));

  // Builds an entry that weighs as much as its bytes; nothing is compiled.
  auto module = [](std::size_t size) {
    auto m = std::make_shared<WasmCompiledModule>();
    m->bytes.resize(size);
    return std::shared_ptr<const WasmCompiledModule>(m);
  };
  // Two entries of 40 make 80 and fit into 100. The third would make 120, so one has to go, and
  // the get() of "one" before it leaves "two" as the least recently used.
  CompiledModuleCache cache(100);
  auto held = module(40);
  cache.insert("one", held);
  cache.insert("two", module(40));
  ASSERT_TRUE(cache.get("one"));  // now the most recent
  cache.insert("three", module(40));
  EXPECT_TRUE(cache.get("one"));
  EXPECT_FALSE(cache.get("two"));
  EXPECT_TRUE(cache.get("three"));
  EXPECT_EQ(cache.total_bytes(), 80U);
  // Lowering the limit evicts at once, without waiting for an insert. At 40 bytes each, neither
  // remaining entry fits into 10.
  cache.set_max_total_bytes(10);
  EXPECT_EQ(cache.size(), 0U);
  // An evicted module lives on with whoever still holds it.
  EXPECT_EQ(held->bytes.size(), 40U);
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
