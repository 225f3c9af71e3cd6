/*
 * Runs the host functions a WASM guest can import by sending messages to a driver guest, which
 * calls the function whose index the message names and answers with the return code and, on
 * request, bytes from its memory. Message data lies at kDriverData in the guest, so pointers and
 * lengths are plain integers the tests can make wrong on purpose. Within a test the calls share
 * one guest and one store, so their order matters. Tests that need quotas, denied capabilities or
 * an event bus build their own provider and shut it down at the end. The last two tests call the
 * metric payload parser directly, without a guest.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/event_bus/system_event_source.hpp"
#include "core/events/event_bus.hpp"
#include "core/events/granted_event_bus.hpp"
#include "core/log/log_capture.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_metric_registry.hpp"
#include "core/runtime/wasm/host_functions.hpp"
#include "core/runtime/wasm/observability_payload.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/tarn/manifest.hpp"
#include "wasm_loading_support.hpp"

namespace kyr::core::runtime::wasm {
namespace {

using namespace testing;

// Host function indices in registration order.
enum Fn : std::int32_t {
  // The driver picks the function by this number, so an entry added or moved in the middle shifts
  // every index after it. The enum is unscoped so that its values convert to std::int32_t in
  // call().
  kSend = 0, kRequest, kKvGet, kKvSet, kKvDelete, kLog, kAsset, kSubscribe, kPublish, kTopic, kSender, kMetrics, kHealth
};
constexpr std::int32_t kOut = 1024;  // a free buffer of the guest
// The first address past the guest's memory: a 4-byte write at kMemory - 2 leaves it by two bytes,
// and a 2-byte key at kMemory - 1 by one.
constexpr std::int32_t kMemory = 65536;

// Keeps one driver guest loaded for the whole test, so what one call stores or leaves in guest
// memory is there for the next.
class WasmHostFunctionsTest : public WasmProviderFixture {
 protected:
  void SetUp() override {
    WasmProviderFixture::SetUp();
    driver_ = load_ready(id_, "host_driver");
    // A fatal failure here makes gtest skip the test body, so call() can dereference driver_
    // without a check.
    ASSERT_TRUE(driver_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the guest handle goes before the base fixture it was loaded
    // through.
    driver_.reset();
    WasmProviderFixture::TearDown();
  }

  // Sends one message that makes the guest call `fn` with `args`, then decodes the answer. `data`
  // is placed at kDriverData, and `dump_len` bytes from kOut come back in the reply; with 0 only
  // the code is of interest.
  DriverReply call(ModuleHandle& h, std::int32_t fn, std::vector<std::int32_t> args, std::int32_t dump_len = 0,
                   std::string_view data = {}) {
    auto r = run(h.handle(driver_call(fn, std::move(args), kOut, dump_len, data)));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // A failed message has already been recorded as a failure; INT32_MIN is a code no test
    // expects, so the caller's comparison fails too instead of reading a missing answer.
    return r ? driver_reply(text_of(*r)) : DriverReply{INT32_MIN, {}};
  }
  DriverReply call(std::int32_t fn, std::vector<std::int32_t> args, std::int32_t dump_len = 0,
                   std::string_view data = {}) {
    return call(*driver_, fn, std::move(args), dump_len, data);
  }
  // Calls `fn` with (data, len(data)) as its one byte-string argument.
  std::int32_t with_text(std::int32_t fn, std::string_view text) {
    // The length is the byte count of the text, so newlines count and an empty text passes length
    // 0 with a valid pointer.
    return call(fn, {kDriverData, static_cast<std::int32_t>(text.size())}, 0, text).code;
  }

  const ModuleId id_{"driver", "1.0.0", "a"};
  std::unique_ptr<ModuleHandle> driver_;
};

// For a read, a code of zero or more is the value's length, -4 an absent key, -3 an output buffer
// that can't take the value and -2 a key or value that can't be read from guest memory. The rows
// run in order on one store: the reads of "k2" need it to be there, so its deletion comes last.
TEST_F(WasmHostFunctionsTest, KeyValueCodes) {
  const std::int32_t d = kDriverData;
  // key "k2" and value "abcd" follow each other in the data.
  EXPECT_EQ(call(kKvSet, {d, 2, d + 2, 4}, 0, "k2abcd").code, 0);
  // An empty value is still a stored value: reading "e" must give length 0, not the -4 of an
  // absent key.
  EXPECT_EQ(call(kKvSet, {d, 1, d, 0}, 0, "e").code, 0);  // empty value
  struct Case {
    const char* what;
    std::int32_t fn;
    std::vector<std::int32_t> args;
    std::string data;
    std::int32_t dump;
    std::int32_t code;
    std::string out;
  };
  // With "abcd" stored, a capacity of 4 returns 4 and a capacity of 3 returns -3, so a value is
  // never handed over cut short. Deleting "k2" gives 0 the first time and 1 the second, which
  // tells a removed key from one that was not there.
  const std::vector<Case> cases = {
      {"value fits exactly", kKvGet, {d, 2, kOut, 4}, "k2", 4, 4, "abcd"},
      {"empty value", kKvGet, {d, 1, kOut, 4}, "e", 0, 0, ""},
      {"absent key", kKvGet, {d, 5, kOut, 4}, "nokey", 0, -4, ""},
      {"one byte short", kKvGet, {d, 2, kOut, 3}, "k2", 0, -3, ""},
      {"negative capacity", kKvGet, {d, 2, kOut, -1}, "k2", 0, -3, ""},
      {"output past memory", kKvGet, {d, 2, kMemory - 2, 4}, "k2", 0, -3, ""},
      {"key pointer -1", kKvGet, {-1, 1, kOut, 4}, "", 0, -2, ""},
      {"negative key length", kKvGet, {d, -1, kOut, 4}, "", 0, -2, ""},
      {"key one byte past memory", kKvGet, {kMemory - 1, 2, kOut, 4}, "", 0, -2, ""},
      {"key not UTF-8", kKvGet, {d, 1, kOut, 4}, "\xff", 0, -2, ""},
      {"value read out of bounds", kKvSet, {d, 1, kMemory, 1}, "x", 0, -2, ""},
      {"delete present", kKvDelete, {d, 2}, "k2", 0, 0, ""},
      {"delete again", kKvDelete, {d, 2}, "k2", 0, 1, ""},
      {"delete bad key", kKvDelete, {-5, 2}, "", 0, -2, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.fn, c.args, c.dump, c.data);
    EXPECT_EQ(r.code, c.code) << c.what;
    // Rows with a dump length of 0 make no statement about the buffer.
    if (c.dump > 0) { EXPECT_EQ(r.dump, c.out) << c.what; }
  }
}

TEST_F(WasmHostFunctionsTest, ARefusedWriteLeavesTheBufferUntouched) {
  const std::int32_t d = kDriverData;
  // The one-letter key comes first in the data and its value follows: "k" holds "WXYZ", and in the
  // next line "l" holds the five bytes "LONG!".
  ASSERT_EQ(call(kKvSet, {d, 1, d + 1, 4}, 0, "kWXYZ").code, 0);
  ASSERT_EQ(call(kKvSet, {d, 1, d + 1, 5}, 0, "lLONG!").code, 0);
  // This read fills the buffer with "WXYZ", the pattern the refused read must leave in place.
  ASSERT_EQ(call(kKvGet, {d, 1, kOut, 4}, 0, "k").code, 4);
  // Five bytes don't fit a capacity of 4. Had the host copied what fits before refusing, the dump
  // would show "LONG".
  auto r = call(kKvGet, {d, 1, kOut, 4}, 4, "l");
  EXPECT_EQ(r.code, -3);
  EXPECT_EQ(r.dump, "WXYZ");
}

// The store's refusals reach the guest as the store-failure code, and the log names the
// limit: the write rate per key of a batch, the key and byte quota.
TEST_F(WasmHostFunctionsTest, KeyValueQuotaRefusalsReachTheGuest) {
  log::ScopedLogCapture capture;
  // A provider of its own, because the limits are fixed when the store factory is made: two keys
  // and eight bytes per module.
  auto provider = make_provider({}, bus_, nullptr,
                                services::ScopedKvFactory(services::KvLimits{.max_keys = 2, .max_bytes = 8}));
  auto h = load_ready(ModuleId{"quota", "1.0.0", "a"}, "host_driver", provider);
  ASSERT_TRUE(h);
  const std::int32_t d = kDriverData;
  // Keys count towards the bytes: "a" with "123" uses 4. The next write, "b" with "1234", needs 5
  // more, and 4 + 5 = 9 is over 8.
  EXPECT_EQ(call(*h, kKvSet, {d, 1, d + 1, 3}, 0, "a123").code, 0);
  EXPECT_EQ(call(*h, kKvSet, {d, 1, d + 1, 4}, 0, "b1234").code, -3);
  EXPECT_TRUE(capture.sink().find(
      "KV set failed: Runtime error: KV quota exceeded: max_kv_bytes_per_module is 8 bytes (4 in use, the write "
      "needs 5 more)"));
  // The refused write left nothing behind: "b" with "1" adds 2 bytes for a total of 6 and takes
  // the second key.
  EXPECT_EQ(call(*h, kKvSet, {d, 1, d + 1, 1}, 0, "b1").code, 0);
  // One more byte would fit, 7 of 8, so it is the key limit alone that refuses "c".
  EXPECT_EQ(call(*h, kKvSet, {d, 1, d + 1, 0}, 0, "c").code, -3);
  EXPECT_TRUE(capture.sink().find("KV set failed: Runtime error: KV quota exceeded: max_kv_keys_per_module is 2 keys"));
  // Deleting makes room.
  EXPECT_EQ(call(*h, kKvDelete, {d, 1}, 0, "a").code, 0);
  // The same write as the one refused above, now with only "b" in the store.
  EXPECT_EQ(call(*h, kKvSet, {d, 1, d + 1, 0}, 0, "c").code, 0);
  // The guest handle is given up before the provider it came from is shut down.
  h.reset();
  (void)run(provider->shutdown());
}

TEST_F(WasmHostFunctionsTest, MessageTopicAndSender) {
  // Outside a message there is nothing to write, whatever the buffer.
  EXPECT_EQ(call(kTopic, {-1, -1}).code, 0);
  EXPECT_EQ(call(kSender, {kOut, 64}).code, 0);
  // Through the bus the guest sees the topic (14 bytes) and the sender.
  const std::string topic = "orders.created";
  // Sends the driver call as a bus request to the loaded module, so that the guest handles a
  // message with a topic and a sender; call() goes to the handle directly and has neither.
  auto via_bus = [&](std::int32_t fn, std::int32_t cap, std::int32_t dump) {
    return driver_reply(answer(request(id_, topic, driver_call(fn, {kOut, cap}, kOut, dump))));
  };
  // The topic needs exactly 14 bytes: a capacity of 14 returns 14, one of 13 returns -2. This
  // differs from a key-value read, where a short buffer gives -3.
  auto fits = via_bus(kTopic, 14, 14);
  EXPECT_EQ(fits.code, 14);
  EXPECT_EQ(fits.dump, topic);
  EXPECT_EQ(via_bus(kTopic, 13, 0).code, -2);
  // The expected length is taken from the client's own id text, so the test holds whatever id the
  // fixture uses.
  auto sender = via_bus(kSender, 64, static_cast<std::int32_t>(client_.to_string().size()));
  EXPECT_EQ(sender.code, static_cast<std::int32_t>(client_.to_string().size()));
  EXPECT_EQ(sender.dump, client_.to_string());
}

TEST_F(WasmHostFunctionsTest, LogLevelsAndCodes) {
  log::ScopedLogCapture capture;
  struct Case {
    std::int32_t level;
    log::Level expected;
  };
  // Levels 0 to 4 map one to one; a number outside that range, above or below, is logged as Trace
  // and not refused.
  for (const auto& c : std::vector<Case>{{0, log::Level::Error},
                                         {1, log::Level::Warn},
                                         {2, log::Level::Info},
                                         {3, log::Level::Debug},
                                         {4, log::Level::Trace},
                                         {100, log::Level::Trace},
                                         {-1, log::Level::Trace}}) {
    // Each level logs its own text, so the search below can't be satisfied by the record of an
    // earlier row.
    const std::string text = "line " + std::to_string(c.level);
    ASSERT_EQ(call(kLog, {c.level, kDriverData, static_cast<std::int32_t>(text.size())}, 0, text).code, 0);
    auto event = capture.sink().find("[" + id_.to_string() + "] " + text);
    ASSERT_TRUE(event) << text;
    EXPECT_EQ(event->level, c.expected) << text;
  }
  // The level is valid here; it is the text pointer that gives -2.
  EXPECT_EQ(call(kLog, {2, -1, 1}).code, -2);
}

// The same failure has different codes: when the bus can't deliver, a send returns -3 and a
// request -4, because for a request -3 means that the reply did not fit the output buffer.
TEST_F(WasmHostFunctionsTest, MessagingCodes) {
  // A service nobody provides: the bus fails the send and the request.
  EXPECT_EQ(call(kSend, {kDriverData, 7, kDriverData, 0}, 0, "nowhere").code, -3);
  EXPECT_EQ(call(kRequest, {kDriverData, 7, kDriverData, 0, kOut, 16}, 0, "nowhere").code, -4);
  EXPECT_EQ(call(kSend, {-1, 1, 0, 0}).code, -2);
  // A provider of the service "echo-svc" answers the request; the reply is written. It
  // is a C++ handler: a guest waiting in a host function holds its engine thread, and a
  // guest provider could be placed on that same thread.
  const ModuleId echo{"echo-svc", "1.0.0", "a"};
  add_module(echo, {"echo-svc"}, {"*"});
  auto [tx, rx] = bounded_channel<message_bus::HandlerEnvelope>(16);
  ASSERT_TRUE(run(bus_->register_handler(echo, std::move(tx))));
  // The lambda captures nothing and takes the receiver by value, so the coroutine frame owns what
  // the detached loop needs after this scope. The loop ends when the channel gives no more
  // messages.
  auto serve = [](message_bus::HandlerReceiver input) -> boost::asio::awaitable<void> {
    for (;;) {
      auto got = co_await input.recv();
      if (!got) co_return;
      // The request's own message goes back as the reply, so the guest must read the payload it
      // sent.
      message_bus::BusMessage reply = got->message;
      (void)got->reply.try_send(message_bus::Response{message_bus::Response::Message{std::move(reply)}});
    }
  };
  boost::asio::co_spawn(runtime_.executor(), serve(std::move(rx)), boost::asio::detached);
  // The first 8 bytes name the service and the next 5 are the payload. The reply is 5 bytes long,
  // so it fits a capacity of 16 and is refused below with a capacity of 4.
  auto r = call(kRequest, {kDriverData, 8, kDriverData + 8, 5, kOut, 16}, 5, "echo-svchello");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.dump, "hello");
  EXPECT_EQ(call(kRequest, {kDriverData, 8, kDriverData + 8, 5, kOut, 4}, 0, "echo-svchello").code, -3);
  EXPECT_EQ(call(kSend, {kDriverData, 8, kDriverData, 0}, 0, "echo-svc").code, 0);
}

TEST_F(WasmHostFunctionsTest, MetricPayloads) {
  const auto& owner = id_;
  // A payload is lines of name, type and value, then one label per line. The final newline in the
  // second call changes nothing, and both calls add to the same counter: 1 + 1 = 2.
  EXPECT_EQ(with_text(kMetrics, "requests\ncounter\n1"), 0);
  EXPECT_EQ(with_text(kMetrics, "requests\ncounter\n1\n"), 0);
  EXPECT_EQ(module_metric(owner, "requests")->value, 2.0);
  // The blank line between the labels is skipped, and the labels are sorted by key in the metric's
  // name, so their order in the payload doesn't create a second metric.
  EXPECT_EQ(with_text(kMetrics, "temp\ngauge\n21.5\nroom=kitchen\n\nfloor=2"), 0);
  auto temp = module_metric(owner, "temp{floor=2,room=kitchen}");
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->value, 21.5);
  EXPECT_EQ(temp->kind, ModuleMetricKind::Gauge);

  log::ScopedLogCapture capture;
  // A payload that can't be parsed gives -2; one that parses but is turned down when recorded,
  // like the one with too many labels below, gives -3.
  EXPECT_EQ(with_text(kMetrics, "temp\nhistogram\n1"), -2);
  EXPECT_TRUE(capture.sink().find("WASM metrics_record invalid payload: Unknown metric type: 'histogram'"));
  std::string eleven = "many\ngauge\n1";
  // Labels k0 to k10 are eleven, one over the limit of ten.
  for (int i = 0; i < 11; ++i) eleven += "\nk" + std::to_string(i) + "=v";
  EXPECT_EQ(with_text(kMetrics, eleven), -3);
  EXPECT_TRUE(capture.sink().find("WASM metrics_record failed: Too many labels: 11 (max 10)"));
  EXPECT_EQ(call(kMetrics, {kMemory, 1}).code, -2);
}

TEST_F(WasmHostFunctionsTest, HealthPayloadsAreStoredPerInstance) {
  const auto component = wasm_health_component(id_);
  EXPECT_EQ(component, "wasm:driver@1.0.0/a");
  struct Case {
    std::string payload;
    std::int32_t code;
    ModuleHealthState status;
    std::optional<std::string> reason;
  };
  // The first line is the state, the second the reason. A degraded report without a reason gets an
  // empty string, while a healthy one has no reason at all, even if a second line was sent.
  // Carriage returns are not kept in the reason.
  const std::vector<Case> cases = {
      {"degraded", 0, ModuleHealthState::Degraded, ""},
      {"degraded\ndisk almost full", 0, ModuleHealthState::Degraded, "disk almost full"},
      {"healthy\nignored", 0, ModuleHealthState::Healthy, std::nullopt},
      {"unhealthy\r\nno database\r\n", 0, ModuleHealthState::Unhealthy, "no database"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(with_text(kHealth, c.payload), c.code) << c.payload;
    // All rows report for the same component, so each one must replace the state its predecessor
    // stored.
    auto stored = module_health(component);
    ASSERT_TRUE(stored);
    const auto report = stored->snapshot();
    EXPECT_EQ(report.status, c.status) << c.payload;
    EXPECT_EQ(report.reason, c.reason) << c.payload;
    EXPECT_EQ(report.module_id, id_);
    EXPECT_FALSE(report.details);
  }
  // The state is matched by exact case, and an empty payload names no state.
  EXPECT_EQ(with_text(kHealth, "Healthy"), -2);
  EXPECT_EQ(with_text(kHealth, ""), -2);
}

TEST_F(WasmHostFunctionsTest, AssetsAndEventsWithoutTheirServices) {
  log::ScopedLogCapture capture;
  // The length is 9 while the text has 10 letters, so the name the host looks up, and logs, is
  // "undeclare".
  EXPECT_EQ(call(kAsset, {kDriverData, 9, kOut, 64}, 0, "undeclared").code, -4);
  EXPECT_TRUE(capture.sink().find("Asset not found: undeclare"));
  // This provider has no event bus.
  EXPECT_EQ(call(kPublish, {kDriverData, 1, kDriverData, 1}, 0, "t").code, -3);
  EXPECT_TRUE(capture.sink().find("event_publish called but no EventBus available"));
  EXPECT_EQ(call(kSubscribe, {kDriverData, 1}, 0, "t").code, -3);
  // Even without an event bus, a bad pointer gives -2 and not -3: the arguments are read before
  // the bus is looked for.
  EXPECT_EQ(call(kPublish, {-1, 1, 0, 0}).code, -2);
}

TEST_F(WasmHostFunctionsTest, EveryGateComesBeforeAnyRead) {
  WasmSecurityConfig config;
  // With every capability off the guest must still load and initialise; a refusal shows only when
  // a function is called.
  config.capabilities = WasmCapabilities{false, false, false, false, false, false, false, false, false};
  auto provider = make_provider(config, bus_);
  auto denied = load_ready(ModuleId{"denied", "1.0.0", "a"}, "host_driver", provider);
  ASSERT_TRUE(denied);
  for (std::int32_t fn : {kSend, kRequest, kKvGet, kKvSet, kKvDelete, kAsset, kSubscribe, kPublish, kMetrics, kHealth}) {
    // Each argument is -1, which as a pointer would give -2 if it were read, so -1 proves that the
    // capability was checked first. Six arguments are enough for kRequest, which takes the most.
    EXPECT_EQ(call(*denied, fn, {-1, -1, -1, -1, -1, -1}).code, -1) << fn;
  }
  // Logging is tried with a valid level, apart from the loop.
  EXPECT_EQ(call(*denied, kLog, {0, -1, -1}).code, -1);
  // The two context functions have no gate.
  EXPECT_EQ(call(*denied, kTopic, {kOut, 4}).code, 0);
  denied.reset();
  (void)run(provider->shutdown());
}

TEST_F(WasmHostFunctionsTest, WithoutAMemoryExportEveryReadFails) {
  // Loading and initialising are separate steps here because the first must succeed and the second
  // must fail.
  auto loaded = run(provider_->load_module(ModuleId{"bare-mem", "1.0.0", "a"}, place("host_no_memory"), nullptr));
  ASSERT_TRUE(loaded.has_value());
  auto init = run((*loaded)->init({}));
  ASSERT_FALSE(init);
  // There is no driver to report a code, so it is read from the init error: a non-zero init result
  // fails the init and is named in the message.
  EXPECT_NE(init.error().to_string().find("non-zero code -2"), std::string::npos) << init.error().to_string();
}

// Loads no guest in advance, because each test needs a provider that has an event bus.
class WasmEventFunctionsTest : public WasmProviderFixture {};

TEST_F(WasmEventFunctionsTest, PublishCarriesOnlyTheDeclaredCapabilities) {
  auto events = EventBus::make(bus_, services::InMemoryKvStore::create());
  // The default configuration leaves the host function's own gate open, so a refusal below is the
  // event bus's -3 and not the gate's -1.
  auto provider = make_provider({}, bus_, events);
  auto declared = std::make_shared<tarn::TarnManifest>();
  declared->capabilities["eventbus"]["publish"] = true;
  const ModuleId with{"publisher", "1.0.0", "a"};
  const ModuleId without{"silent", "1.0.0", "a"};
  add_target(with);
  add_target(without);
  auto a = run(provider->load_module(with, place("host_driver"), declared));
  auto b = run(provider->load_module(without, place("host_driver"), nullptr));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(run((*a)->init({})) && run((*b)->init({})));
  auto publish = [&](ModuleHandle& h) {
    // The topic is the whole 14-byte text, and the payload is its first two bytes.
    auto r = run(h.handle(driver_call(kPublish, {kDriverData, 14, kDriverData, 2}, 0, 0, "orders.created")));
    return r ? driver_reply(text_of(*r)).code : INT32_MIN;
  };
  EXPECT_EQ(publish(**a), 0);
  EXPECT_EQ(publish(**b), -3);
  // The module without a manifest may not publish, yet it may subscribe to an ordinary pattern.
  auto subscribed = run((*b)->handle(driver_call(kSubscribe, {kDriverData, 8}, 0, 0, "orders.*")));
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(driver_reply(text_of(*subscribed)).code, 0);
  a->reset();
  b->reset();
  (void)run(provider->shutdown());
}

// A guest reaches the bus as the host gives it to modules: a reserved capability its
// manifest declared counts for nothing, one an operator granted counts in the publish
// and the subscribe checks.
TEST_F(WasmEventFunctionsTest, OnlyAnOperatorsGrantOpensTheHostsTopics) {
  // The test keeps a share of the grants so that it can change them while the guest stays loaded.
  auto grants = std::make_shared<OperatorGrants>();
  auto events = std::make_shared<GrantedEventBus>(EventBus::make(bus_, services::InMemoryKvStore::create()), grants);
  auto provider = make_provider({}, bus_, events);
  auto declared = std::make_shared<tarn::TarnManifest>();
  declared->capabilities["eventbus"]["publish"] = true;
  declared->capabilities["rbac"]["admin"] = true;  // as a manifest loaded before it was refused
  const ModuleId id{"listener", "1.0.0", "a"};
  add_target(id);
  auto h = run(provider->load_module(id, place("host_driver"), declared));
  ASSERT_TRUE(h);
  ASSERT_TRUE(run((*h)->init({})));
  auto publish = [&] {
    auto r = run((*h)->handle(driver_call(kPublish, {kDriverData, 8, kDriverData, 2}, 0, 0, "system.x")));
    return r ? driver_reply(text_of(*r)).code : INT32_MIN;
  };
  auto subscribe = [&] {
    auto r = run((*h)->handle(driver_call(kSubscribe, {kDriverData, 5}, 0, 0, "sys.*")));
    return r ? driver_reply(text_of(*r)).code : INT32_MIN;
  };
  // The manifest declares both publishing and the reserved capability, and still both calls are
  // refused.
  EXPECT_EQ(publish(), -3);
  EXPECT_EQ(subscribe(), -3);
  // The grant is made under the module's name and counts from the next call on, with no reload of
  // the guest.
  grants->set("listener", std::nullopt, OperatorGrant{{"rbac.admin"}, {}, {}});
  EXPECT_EQ(publish(), 0);
  EXPECT_EQ(subscribe(), 0);
  h->reset();
  (void)run(provider->shutdown());
}

TEST_F(WasmEventFunctionsTest, AnUnloadEndsTheModulesSubscriptions) {
  auto events = EventBus::make(bus_, services::InMemoryKvStore::create());
  auto provider = make_provider({}, bus_, events);
  const ModuleId id{"listener", "1.0.0", "a"};
  add_target(id);
  auto admin = RequestContext::make(ModuleId{"op", "1.0.0", "x"}, {"eventbus.list", "rbac.admin"}, "r");
  // The handle is released when the lambda returns, yet the subscription is still listed
  // afterwards, so what removes it is the unload. An assertion that fails in here leaves only the
  // lambda.
  auto load_and_subscribe = [&] {
    auto h = run(provider->load_module(id, place("host_driver"), nullptr));
    ASSERT_TRUE(h);
    ASSERT_TRUE(run((*h)->init({})));
    auto subscribed = run((*h)->handle(driver_call(kSubscribe, {kDriverData, 8}, 0, 0, "orders.*")));
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(driver_reply(text_of(*subscribed)).code, 0);
  };
  load_and_subscribe();
  ASSERT_EQ(run(events->list_subscriptions(admin))->size(), 1u);
  ASSERT_TRUE(run(provider->unload_module(id)));
  EXPECT_TRUE(run(events->list_subscriptions(admin))->empty());

  // Loaded again under the same id: one publish, one copy.
  load_and_subscribe();
  Event e;
  e.topic = "orders.created";
  e.source = system_event_source();
  e.timestamp = std::chrono::system_clock::now();
  e.payload = std::make_shared<const std::vector<std::uint8_t>>();
  // The capture starts after both loads, so the count covers this one publish; a subscription left
  // over from the first load would show as a second delivery.
  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(events->publish_system(e)));
  EXPECT_EQ(capture.sink().count("Event delivered to module (parallel)"), 1u);
  (void)run(provider->shutdown());
}

TEST(ObservabilityPayload, MetricParseErrorsInOrder) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // The value is checked before the type, so "histogram" with "warm" reports the value. An empty
  // payload has no lines and its name is missing, while a single newline makes one empty line and
  // the name is empty. For the same reason a newline after "gauge" doesn't start a value line.
  const std::vector<Case> cases = {
      {"", "Missing metric name"},
      {"\n", "Empty metric name"},
      {"name", "Missing metric type"},
      {"name\ngauge", "Missing metric value"},
      {"temp\ngauge\nwarm", "Invalid metric value 'warm': invalid float literal"},
      {"temp\nhistogram\nwarm", "Invalid metric value 'warm': invalid float literal"},
      {"temp\nhistogram\n1", "Unknown metric type: 'histogram'"},
      {"temp\nGauge\n1", "Unknown metric type: 'Gauge'"},
      {"temp\ngauge\n1\nnoequals", "Invalid label format: 'noequals'"},
      {"temp\ngauge\n0x10", "Invalid metric value '0x10': invalid float literal"},
      {"temp\ngauge\n+-1", "Invalid metric value '+-1': invalid float literal"},
      {"temp\ngauge\n", "Missing metric value"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_metric_payload(c.payload);
    ASSERT_FALSE(parsed) << c.payload;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ObservabilityPayload, MetricValuesAndLabels) {
  // A label is split at its first equals sign, so "a=b=c" is "a" with "b=c", and a lone "=" is an
  // empty key with an empty value. The parser accepts a negative counter.
  auto p = parse_metric_payload("m\ncounter\n-2.5e3\r\na=b=c\n=\n");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->gauge);
  EXPECT_EQ(p->value, -2500.0);
  EXPECT_EQ(p->labels, (std::vector<MetricLabel>{{"a", "b=c"}, {"", ""}}));
  // Infinities, NaN and a leading plus sign parse, and so does 1e999, though it is beyond the
  // range of a double.
  for (const char* spelling : {"inf", "-infinity", "NaN", "+1", "1e999"}) {
    EXPECT_TRUE(parse_metric_payload(std::string("m\ngauge\n") + spelling)) << spelling;
  }
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
