// messagebus and eventbus in both encodings.
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/runtime/dispatch/dispatch_harness.hpp"
#include "core/runtime/dispatch/json_codec.hpp"

namespace kyr::core::dispatch {
namespace {

using namespace testing;
using message_bus::Response;
using message_bus::testing::text_message;

capnp::Text::Reader txt(const std::string& s) { return text_of(s); }

Bytes bus_request(const std::string& target, const std::string& topic, const std::string& body,
                  std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) {
    // The send struct has no data section: the timeout reads as 0.
    return encode<s::MessageBusSendRequest>([&](auto b) {
      b.setTarget(txt(target));
      b.setTopic(txt(topic));
      b.setPayload(data_of(bytes_of(body)));
    });
  }
  return encode<s::MessageBusRequestRequest>([&](auto b) {
    b.setTarget(txt(target));
    b.setTopic(txt(topic));
    b.setPayload(data_of(bytes_of(body)));
    b.setTimeoutMs(*timeout_ms);
  });
}

class DispatchBusTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    add_module("caller", {}, {"calc"}, "1.0.0", "c1");
    calc_ = add_module("calc", {"calc"}, {});
  }

  std::shared_ptr<ScriptedBus> script(Response reply) {
    auto bus = std::make_shared<ScriptedBus>();
    bus->reply = std::move(reply);
    ctx_.message_bus = bus;
    return bus;
  }

  ModuleId calc_;
};

TEST_F(DispatchBusTest, SendAndRequestReachAnInProcessHandler) {
  auto handler = serve(calc_);
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    auto sent = call(side, "messagebus", "send", bus_request("calc", "t", "x", std::nullopt));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(sent->empty());
    read_answer<s::MessageBusRequestResponse>(
        call(side, "messagebus", "request", bus_request("calc", "t", "2+2", 2000)), [](auto r) {
          EXPECT_EQ(str(r.getTopic()), "t");
          EXPECT_EQ(str(r.getPayload()), "echo:2+2");
          EXPECT_EQ(r.getTtlMs(), 0U);
        });
  }
  const auto json = native("messagebus", "request",
                           bytes_of(R"({"target":"calc","topic":"t","payload":"QUJD","correlation_id":"c-1"})"));
  EXPECT_EQ(json, DispatchResult(bytes_of(R"({"correlation_id":"c-1","payload":"ZWNobzpBQkM=","topic":"t","ttl_ms":0})")));
  EXPECT_EQ(native("messagebus", "send", bytes_of(R"({"target":"calc","topic":"t"})")), DispatchResult(bytes_of("{}")));
  ASSERT_TRUE(handler->wait_for(5));
  for (const auto& seen : handler->seen()) EXPECT_EQ(seen.sender, ctx_.module_id);

  // The bus's own refusal, in the method's words.
  const auto refused = process("messagebus", "send", bus_request("kv", "t", "", std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("MessageBus send failed: Capability violation in caller@1.0.0/c1"))
      << refused.error();
}

TEST_F(DispatchBusTest, ReplyKindsBecomeAnswersOrTexts) {
  auto ttl = [](std::string topic, std::string body, std::optional<Duration> d) {
    auto m = text_message(std::move(topic), std::move(body));
    m.ttl = d;
    return m;
  };
  struct Case {
    std::string name;
    Response reply;
    std::string want;  // "topic|payload|ttl" or "!" + error
  };
  const Case cases[] = {
      {"empty", Response{Response::Empty{}}, "||0"},
      {"one", Response{Response::Message{ttl("r", "b", Duration{2, 500'000'000})}}, "r|b|2500"},
      {"truncated ms", Response{Response::Message{ttl("r", "b", Duration{1, 999'999'999})}}, "r|b|1999"},
      {"many", Response{Response::Messages{{ttl("1", "a", std::nullopt), ttl("2", "b", Duration{9, 0})}}}, "1|a|0"},
      {"none of many", Response{Response::Messages{}}, "||0"},
      {"forward", Response{Response::Forward{text_message("f"), MessageTarget::service("x")}},
       "!Response::Forward is not supported in request-response dispatch"},
      {"deferred", Response{Response::Deferred{}}, "!Response::Deferred is not supported in request-response dispatch"},
      {"error", Response{Response::Error{"boom"}}, "!Request returned error: boom"},
  };
  for (const auto& c : cases) {
    script(c.reply);
    for (const auto side : kBothSides) {
      const auto got = call(side, "messagebus", "request", bus_request("svc", "t", "", 10));
      if (c.want.starts_with("!")) {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.want.substr(1)) << c.name;
        continue;
      }
      read_answer<s::MessageBusRequestResponse>(got, [&](auto r) {
        EXPECT_EQ(fmt::format("{}|{}|{}", str(r.getTopic()), str(r.getPayload()), r.getTtlMs()), c.want)
            << c.name << " " << side_name(side);
        EXPECT_TRUE(r.hasTopic());
        EXPECT_TRUE(r.hasPayload());
      });
    }
  }
  auto failing = script(Response{Response::Empty{}});
  failing->failure = CoreError::runtime("down");
  EXPECT_EQ(process("messagebus", "request", bus_request("svc", "t", "", 1)).error(),
            "MessageBus request failed: Runtime error: down");
}

TEST_F(DispatchBusTest, TimeoutsAndTargetsReachTheBusAsWritten) {
  auto bus = script(Response{Response::Empty{}});
  // A request struct without a data section waits 0.
  ASSERT_TRUE(process("messagebus", "request", bus_request("worker@1.2.0/a1", "t", "", std::nullopt)));
  ASSERT_TRUE(process("messagebus", "request", bus_request("svc", "t", "", 1500)));
  const std::pair<std::string, std::uint64_t> json_cases[] = {
      {R"("timeout_ms":-1)", 5000}, {R"("timeout_ms":2.5)", 5000}, {R"("timeout_ms":"7")", 5000},
      {R"("timeout_ms":1500)", 1500}, {R"("timeout_ms":0)", 0},     {R"("x":0)", 5000},
  };
  for (const auto& [member, ms] : json_cases) {
    ASSERT_TRUE(native("messagebus", "request", bytes_of(R"({"target":"svc","topic":"t",)" + member + "}")));
  }
  ASSERT_EQ(bus->timeouts.size(), 8U);
  EXPECT_EQ(bus->timeouts[0], (Duration{0, 0}));
  EXPECT_EQ(bus->timeouts[1], (Duration{1, 500'000'000}));
  for (std::size_t i = 0; i < std::size(json_cases); ++i) {
    const auto ms = json_cases[i].second;
    EXPECT_EQ(bus->timeouts[2 + i], (Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)}))
        << json_cases[i].first;
  }
  EXPECT_EQ(bus->targets[0], R"(Module(ModuleId { name: "worker", version: "1.2.0", instance: "a1" }))");
  EXPECT_EQ(bus->targets[1], R"(Service("svc"))");
  // A JSON array has no members: the first required one is missing.
  EXPECT_EQ(native("messagebus", "send", bytes_of("[]")).error(), "Missing 'target' field");
  EXPECT_EQ(native("messagebus", "send", bytes_of(R"({"target":"svc"})")).error(), "Missing 'topic' field");
  EXPECT_EQ(native("messagebus", "send", bytes_of(R"({"target":"svc","topic":"t","payload":"Q"})")).error(),
            "Invalid base64 in 'payload' field");
}

// Every publish carries the module's context, so the bus admits it and a subscriber
// sees it; JSON and Cap'n Proto alike.
TEST_F(DispatchBusTest, PublishedEventsReachASubscriber) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> events;  // source, payload
  };
  auto seen = std::make_shared<Seen>();
  auto on_event = std::make_shared<const std::function<void(const Event&)>>([seen](const Event& e) {
    std::lock_guard lock(seen->mutex);
    seen->events.emplace_back(e.source.to_string(), std::string(e.payload->begin(), e.payload->end()));
    seen->changed.notify_all();
  });
  const auto context = RequestContext::make(ModuleId{"watcher", "1.0.0", "w"}, {"eventbus.subscribe"}, "r");
  ASSERT_TRUE(run(ctx_.event_bus->subscribe(context, "news.*", EventHandler{on_event})));

  const auto publish = encode<s::EventBusPublishRequest>([](auto b) {
    b.setTopic(capnp::Text::Reader("news.a", 6));
    b.setPayload(data_of(bytes_of("cap")));
  });
  EXPECT_EQ(process("eventbus", "publish", publish), DispatchResult(Bytes{}));
  EXPECT_EQ(native("eventbus", "publish", publish), DispatchResult(Bytes{}));
  EXPECT_EQ(native("eventbus", "publish", bytes_of(R"({"topic":"news.b","data":"anNvbg=="})")),
            DispatchResult(bytes_of("{}")));
  EXPECT_EQ(native("eventbus", "publish", bytes_of(R"({"topic":"news.c"})")), DispatchResult(bytes_of("{}")));
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen->events.size() >= 4; }));
  std::sort(seen->events.begin(), seen->events.end());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"caller@1.0.0/c1", ""}, {"caller@1.0.0/c1", "cap"}, {"caller@1.0.0/c1", "cap"}, {"caller@1.0.0/c1", "json"}};
  EXPECT_EQ(seen->events, want);
  lock.unlock();

  // Without the capability the bus itself refuses, in the method's words.
  ctx_.capabilities = {};
  const auto refused = native("eventbus", "publish", publish);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "EventBus publish failed: Permission denied: Module 'caller@1.0.0/c1' lacks 'eventbus.publish' capability");
}

TEST_F(DispatchBusTest, SubscribeAndUnsubscribe) {
  ctx_.capabilities = {};  // subscribe and unsubscribe carry their own permission
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    std::string id;
    read_answer<s::EventBusSubscribeResponse>(
        call(side, "eventbus", "subscribe",
             encode<s::EventBusSubscribeRequest>([](auto b) { b.setPattern(capnp::Text::Reader("jobs.*", 6)); })),
        [&](auto r) { id = str(r.getSubscriptionId()); });
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(id, Uuid::parse(id)->to_string());  // lower case, hyphenated
    const auto unsubscribe = [&](const std::string& text) {
      return call(side, "eventbus", "unsubscribe",
                  encode<s::EventBusUnsubscribeRequest>([&](auto b) { b.setSubscriptionId(text_of(text)); }));
    };
    const auto invalid = unsubscribe("not-a-uuid");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(invalid.error().starts_with("Invalid subscription ID: ")) << invalid.error();
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(unsubscribe(upper), DispatchResult(Bytes{}));
    const auto again = unsubscribe(id);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().starts_with("EventBus unsubscribe failed: ")) << again.error();
  }
  const auto json = native("eventbus", "subscribe", bytes_of(R"({"pattern":"jobs.*"})"));
  ASSERT_TRUE(json.has_value());
  const auto id = nlohmann::json::parse(text_of_bytes(*json))["subscription_id"].get<std::string>();
  EXPECT_EQ(native("eventbus", "unsubscribe", bytes_of(R"({"subscription_id":")" + id + "\"}")),
            DispatchResult(bytes_of("{}")));
  EXPECT_EQ(native("eventbus", "unsubscribe", bytes_of("{}")).error(), "Missing 'subscription_id' field");
}

}  // namespace
}  // namespace kyr::core::dispatch
