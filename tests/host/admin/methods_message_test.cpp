/*
 * Tests sendMessage from the admin call through the registry and the message bus to a test handler
 * and back. provider() registers a module, opens a channel, gives the sending end to the bus and
 * serves the receiving end on the runtime, so it has to run before a call that should find the
 * service. What the handler saw and what the caller got back are then compared. Services without
 * declarations carry JSON text, and declared ones are converted to Cap'n Proto with the types
 * stored in the module record. The last test reads such declarations directly, without a bus.
 */
#include <gtest/gtest.h>

#include "host/admin/methods_fixture.hpp"
#include "core/bridge/json_to_capnp.hpp"
#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"
#include "host/admin/declared_services.hpp"

namespace kyr::host::admin_message_test {

namespace asio = boost::asio;
using admin_methods_testing::AdminMethodsFixture;
using admin_methods_testing::json;
using core::ModuleId;
using core::message_bus::HandlerEnvelope;
using core::message_bus::Response;
using core::message_bus::testing::TestHandler;
using core::message_bus::testing::text_message;

// The calc service declares the single method add, whose input and output name entries of kTypes.
// The two texts must agree on those names, or the conversion has no type to work with.
constexpr const char* kServices =
    R"({"calc":{"description":"d","timeout_ms":1000,"methods":{"add":{"input":"AddReq","output":"AddResp"}}}})";
constexpr const char* kTypes = R"({"AddReq":{"a":"int32 @0","b":"int32 @1"},"AddResp":{"sum":"int32 @0"}})";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A null argument leaves the ext entry out altogether, which is how a test gets a module that
// declares nothing.
core::registry::ModuleMetadata record(const std::string& name, const char* services = nullptr,
                                      const char* types = nullptr) {
  core::registry::ModuleMetadata md;
  md.name = name;
  md.version = "1.0.0";
  if (services != nullptr) md.ext["tarn_services"] = bytes(services);
  if (types != nullptr) md.ext["tarn_types"] = bytes(types);
  return md;
}

class SendMessageTest : public AdminMethodsFixture {
 protected:
  // The base SetUp must come first, because it builds the context_ that receives the bus.
  void SetUp() override {
    AdminMethodsFixture::SetUp();
    bus_ = run(core::message_bus::AsyncMessageBus::create(registry_));
    context_->message_bus = bus_;
  }
  // The handlers run as detached coroutines, so nothing else waits for them. The bus workers are
  // joined first, and then the handlers get the chance to end before the fixture's members go
  // away.
  void TearDown() override {
    if (bus_) run(bus_->join_workers(std::chrono::seconds(1)));
    bus_.reset();
    // One deadline covers all handlers together, so a stuck handler delays the teardown by at most
    // five seconds in total.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& handler : handlers_) {
      while (!handler->ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // Registers `id` providing "calc" with `md` and serves it with `answer`.
  std::shared_ptr<TestHandler> provider(const ModuleId& id, core::registry::ModuleMetadata md,
                                        TestHandler::Answer answer) {
    core::registry::ModuleCapabilities caps;
    caps.provides = {"calc"};
    EXPECT_TRUE(run(registry_->register_module(id, caps, std::move(md))).has_value());
    // The two ends part here: tx goes to the bus, which delivers envelopes into it, and rx to the
    // coroutine that answers them.
    auto [tx, rx] = core::bounded_channel<HandlerEnvelope>(core::message_bus::kHandlerChannelCapacity);
    auto handler = std::make_shared<TestHandler>(std::move(answer), std::chrono::milliseconds(0));
    EXPECT_TRUE(run(bus_->register_handler(id, std::move(tx))).has_value());
    asio::co_spawn(runtime_.executor(), TestHandler::serve(std::move(rx), handler), asio::detached);
    // Kept so that TearDown can ask whether the handler has ended and a test can reach it by
    // index.
    handlers_.push_back(handler);
    return handler;
  }

  // A message without a payload reads as an empty string, so callers need no null check.
  static std::string body(const core::message_bus::SharedBytes& payload) {
    return payload ? std::string(payload->begin(), payload->end()) : std::string();
  }

  std::shared_ptr<core::message_bus::AsyncMessageBus> bus_;
  std::vector<std::shared_ptr<TestHandler>> handlers_;
};

TEST_F(SendMessageTest, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(call("sendMessage", json::object()), json::parse(R"({"error": "Missing 'service' parameter", "success": false})"));
  EXPECT_EQ(call("sendMessage", {{"service", 5}})["error"], "Missing 'service' parameter");
  // The missing parameter is found before the registry is asked, hence no lookup so far.
  EXPECT_EQ(registry_->find_providers_calls.load(), 0);
  EXPECT_EQ(call("sendMessage", {{"service", "nowhere"}})["error"], "No provider found for service 'nowhere'");

  // The provider has no answer function, which does not matter here because no request should get
  // as far as the handler.
  provider({"calc", "1.0.0", "i1"}, record("calc", kServices, kTypes), nullptr);
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}, {"call_method", "mul"}})["error"],
            "Method 'mul' not found in service 'calc'");
  // Without call_method a service with methods is called through "call", which it lacks.
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}})["error"], "Method 'call' not found in service 'calc'");
  // Field a is declared as int32, so the text "x" cannot be converted. The tail of the message
  // comes from the converter and is left open.
  auto unfit = call("sendMessage", {{"service", "calc"}, {"call_method", "add"}, {"payload", {{"a", "x"}}}});
  EXPECT_TRUE(unfit["error"].get<std::string>().starts_with("Failed to convert payload to Cap'n Proto: ")) << unfit.dump();
  EXPECT_EQ(handlers_[0]->count(), 0U);

  // The provider is still found, but reading its record fails, which gives the metadata error.
  registry_->fail_record_reads_of({{"calc", "1.0.0", "i1"}});
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}})["error"], "Failed to get metadata: Registry error: record unreadable");
  // Record reads still fail at this point, yet the lookup error is the one reported, so the lookup
  // comes first.
  registry_->fail_lookups_with(core::CoreError::registry("down"));
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}})["error"], "Failed to find providers for 'calc': Registry error: down");
}

TEST_F(SendMessageTest, UndeclaredServicesTravelAsJsonText) {
  // Shared between the test and the handler's lambda, and overwritten by each message, so it holds
  // the headers of the latest one.
  auto headers = std::make_shared<std::optional<std::map<std::string, std::string>>>();
  auto handler = provider({"calc", "1.0.0", "i1"}, record("calc"), [headers](const HandlerEnvelope& e) {
    *headers = e.message.headers;
    const auto text = body(e.message.payload);
    // The payload is JSON text, so the string fail arrives with its quotation marks and the
    // comparison must include them. Text that matches none of the three special cases is echoed
    // back.
    if (text == "\"fail\"") return std::optional<Response>(Response{Response::Error{"boom"}});
    if (text == "\"empty\"") return std::optional<Response>(Response{Response::Empty{}});
    if (text == "\"binary\"") return std::optional<Response>(core::message_bus::testing::reply_with(text_message("t", "\x01\x02")));
    return std::optional<Response>(core::message_bus::testing::reply_with(text_message(e.message.topic, text)));
  });

  // A request without a payload is sent as an empty object, as the echo shows. An explicit null
  // further down stays null.
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}}), json::parse(R"({"data": {}, "success": true})"));
  // The metadata entry n is a number and is dropped, since just trace reaches the headers. The
  // module_id "nobody" neither blocks the call nor changes the sender.
  auto sent = call("sendMessage", {{"service", "calc"},
                                   {"call_method", "add"},
                                   {"payload", {{"z", 1}, {"a", {1, 2}}}},
                                   {"metadata", {{"trace", "t-1"}, {"n", 5}}},
                                   {"module_id", "nobody"}});
  EXPECT_EQ(sent, json::parse(R"({"data": {"a": [1, 2], "z": 1}, "success": true})"));
  ASSERT_TRUE(handler->wait_for(2));
  EXPECT_EQ(handler->seen()[0].topic, "calc");
  EXPECT_EQ(handler->seen()[1].topic, "calc.add");
  // Keys come out sorted because the json type keeps its objects ordered by key.
  EXPECT_EQ(body(handler->seen()[1].payload), R"({"a":[1,2],"z":1})");
  EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"trace", "t-1"}}));
  EXPECT_EQ(handler->seen()[1].sender, (ModuleId{"kyr.admin", "0.0.0", "airlock"}));

  EXPECT_EQ(call("sendMessage", {{"service", "calc"}, {"payload", "fail"}}),
            json::parse(R"({"error": "boom", "success": false})"));
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}, {"payload", "empty"}}),
            json::parse(R"({"data": null, "success": true})"));
  // The two reply bytes are not valid JSON, so the caller gets a fixed placeholder instead of the
  // data.
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}, {"payload", "binary"}}),
            json::parse(R"({"data": {"raw": "binary response"}, "success": true})"));
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}, {"payload", nullptr}}),
            json::parse(R"({"data": null, "success": true})"));

  // Only a whole non-negative number sets the timeout.
  core::log::ScopedLogCapture capture;
  for (const json& timeout : {json(2.5), json(-1), json("100"), json(7)}) {
    (void)call("sendMessage", {{"service", "calc"}, {"timeout", timeout}});
  }
  // Three refused values fall back to 5000 ms. The earlier calls without call_method have the same
  // topic and default, so the capture has to start after them for the count to be exact.
  EXPECT_EQ(capture.sink().count("sendMessage: service=calc, call_method=None, topic=calc, timeout=5000ms"), 3U);
  EXPECT_EQ(capture.sink().count("sendMessage: service=calc, call_method=None, topic=calc, timeout=7ms"), 1U);
}

TEST_F(SendMessageTest, DeclaredMethodsAreEncodedAndDecodedWithTheirTypes) {
  core::registry::ModuleMetadata md = record("calc", kServices, kTypes);
  const auto types = admin::read_declared_types(md);
  // An assertion that stops the test, because types.at() below would throw on a missing name.
  ASSERT_EQ(types.size(), 2U);
  // The reply is encoded once, up front, so the handler returns the same bytes whatever it
  // receives.
  auto answer = core::bridge::json_to_capnp(json{{"sum", 5}}, types.at("AddResp"), types).value();
  auto handler = provider({"calc", "1.0.0", "i1"}, md, [answer](const HandlerEnvelope& e) {
    core::message_bus::BusMessage m;
    m.topic = e.message.topic;
    m.payload = std::make_shared<const std::vector<std::uint8_t>>(answer);
    return std::optional<Response>(core::message_bus::testing::reply_with(std::move(m)));
  });
  auto reply = call("sendMessage", {{"service", "calc"}, {"call_method", "add"}, {"payload", {{"a", 2}, {"b", 3}}}});
  EXPECT_EQ(reply, json::parse(R"({"data": {"sum": 5}, "success": true})"));
  ASSERT_TRUE(handler->wait_for(1));
  const auto expected = core::bridge::json_to_capnp(json{{"a", 2}, {"b", 3}}, types.at("AddReq"), types).value();
  // The bytes that reached the handler must equal a direct encoding of the same payload as AddReq.
  EXPECT_EQ(*handler->seen()[0].payload, expected);
}

TEST_F(SendMessageTest, ANeverAnsweredRequestEndsAtItsTimeout) {
  // Without an answer function the handler takes the request and leaves it open, so the 30 ms
  // limit ends the call.
  provider({"calc", "1.0.0", "i1"}, record("calc"), nullptr);
  EXPECT_EQ(call("sendMessage", {{"service", "calc"}, {"timeout", 30}})["error"],
            "Message send failed: Timeout after 30ms during send_admin_request: Waiting for admin response");
}

// A declaration that cannot be read gives an empty map and no error. That covers text that is not
// JSON, a service without timeout_ms and an unknown data_classification.
TEST(DeclaredServices, LenientReadersAndTheImplicitCallMethod) {
  EXPECT_TRUE(admin::read_declared_types(record("m")).empty());
  EXPECT_TRUE(admin::read_declared_types(record("m", nullptr, "not json")).empty());
  EXPECT_TRUE(admin::read_declared_types(record("m", nullptr, R"({"T":{"_type":"struct"}})")).empty());
  EXPECT_TRUE(admin::read_declared_services(record("m", R"({"s":{"description":"d"}})")).empty());
  EXPECT_TRUE(admin::read_declared_services(record("m", R"({"s":{"description":"d","timeout_ms":1,
      "data_classification":"secretive"}})")).empty());

  // The unknown field extra does not make the service unreadable.
  auto services = admin::read_declared_services(
      record("m", R"({"s":{"description":"d","timeout_ms":1,"input":"In","output":"Out","extra":[1]}})"));
  ASSERT_EQ(services.size(), 1U);
  auto methods = admin::effective_methods(services.at("s"));
  ASSERT_EQ(methods.size(), 1U);
  EXPECT_EQ(methods.at("call").input, "In");
  EXPECT_EQ(methods.at("call").output, "Out");
  // The implicit method does not inherit the service's timeout_ms of 1.
  EXPECT_FALSE(methods.at("call").timeout_ms.has_value());
}

}  // namespace kyr::host::admin_message_test
