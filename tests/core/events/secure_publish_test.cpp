// Secure publish and subscribe, and the clean-up task that removes dead subscriptions.
#include <gtest/gtest.h>

#include <thread>

#include "core/events/cleanup_task.hpp"
#include "core/events/event_bus.hpp"
#include "core/log/log_capture.hpp"
#include "core/security/blake3.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

ModuleId secure_module(std::string name) { return ModuleId{std::move(name), "1.0.0", "i1"}; }

// The fixed time and the two payload bytes let a test rebuild the signed digest byte for byte. The
// odd 123 ms matter: a signature made from whole seconds would not verify.
Event secure_event(std::string topic, ModuleId source) {
  Event e;
  e.topic = std::move(topic);
  e.source = std::move(source);
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'h', 'i'});
  return e;
}

class SecureBusTest : public testing::RuntimeFixture {
 protected:
  // GoogleTest builds a new fixture object for each test, so policies, subscriptions and keys on
  // this bus don't carry over from one test to the next.
  std::shared_ptr<EventBus> bus = EventBus::make(nullptr, nullptr);
  // Holds both event bus capabilities but not rbac.admin, which is what gets "*" and another
  // module's topic refused below.
  RequestContext caller = RequestContext::make(secure_module("a"), {"eventbus.publish", "eventbus.subscribe"}, "r");

  // The sender is moved into the subscription, so the caller must hold on to the returned receiver
  // for as long as it expects deliveries. EXPECT is used because ASSERT can't appear in a function
  // that returns a value, and the explicit move is needed because a structured binding is not
  // moved implicitly on return.
  BoundedReceiver<SecureEvent> listen(std::string pattern, std::size_t capacity = 8) {
    auto [tx, rx] = bounded_channel<SecureEvent>(capacity);
    EXPECT_TRUE(run(bus->subscribe_secure(caller, pattern, std::move(tx))));
    return std::move(rx);
  }
  // Writes straight into the bus's policy table. insert_or_assign replaces an entry with the same
  // pattern, so a test can call this repeatedly for "orders*" and only the latest policy counts.
  void set_policy(std::string pattern, SecurityPolicy policy) {
    // Everything the coroutine needs comes in as a parameter, because parameters are kept in the
    // coroutine frame, while captures would stay in the lambda object and could end before the
    // coroutine does.
    auto work = [](std::shared_ptr<EventBus> b, std::string p, SecurityPolicy sp) -> boost::asio::awaitable<void> {
      auto table = co_await b->security_policies().write();
      table->insert_or_assign(std::move(p), std::move(sp));
    };
    run(work(bus, std::move(pattern), std::move(policy)));
  }
  // Takes the first trusted key, so the set must not be empty. The tests rely on that entry being
  // the key this bus signs with.
  std::string signing_key_id() const { return bus->trusted_keys().begin()->first; }
};

// Two kinds of refusal are covered: a context without the capability, and a context that has it
// but names a topic needing more. Each time the full text is compared, so a change of wording
// fails here.
TEST_F(SecureBusTest, BothOperationsCheckCapabilityAndTopic) {
  const auto nobody = RequestContext::make(secure_module("a"), {}, "r");
  auto [tx, rx] = bounded_channel<SecureEvent>(1);
  auto sub = run(bus->subscribe_secure(nobody, "orders.*", std::move(tx)));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().to_string(), "Permission denied: Module 'a@1.0.0/i1' lacks 'eventbus.subscribe' capability");
  auto left = rx.try_recv();  // the refused sender is dropped
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind, RecvError::Kind::Closed);
  auto pub = run(bus->publish_secure(nobody, secure_event("orders.new", secure_module("a"))));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().to_string(), "Permission denied: Module 'a@1.0.0/i1' lacks 'eventbus.publish' capability");

  auto [tx2, rx2] = bounded_channel<SecureEvent>(1);
  auto star = run(bus->subscribe_secure(caller, "*", std::move(tx2)));
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().to_string(), "Permission denied: Topic '*' requires rbac.admin capability");
  // The second segment of "module.b.x" names the owner, b. The caller is module a, so
  // eventbus.publish is not enough.
  auto foreign = run(bus->publish_secure(caller, secure_event("module.b.x", secure_module("a"))));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "Permission denied: Topic 'module.b.x' requires ownership of module 'b' or rbac.admin capability");
}

TEST_F(SecureBusTest, TheDefaultPolicyDeliversInClearToSecureSubscribersOnly) {
  auto secure_rx = listen("orders.*");
  auto [tx, plain_rx] = bounded_channel<Event>(8);
  ASSERT_TRUE(run(bus->subscribe(caller, "orders.*", EventHandler{std::move(tx)})));

  // Capturing starts before the publish because the log line searched for below is written during
  // it.
  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(bus->publish_secure(caller, secure_event("orders.new", secure_module("a")))));
  // try_recv does not wait, so this also requires the event to be in the channel by the time run
  // returns from the publish.
  auto got = secure_rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->event.payload, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_FALSE(got->signature || got->signature_key_id || got->encrypted_payload || got->encryption_key_id);
  EXPECT_FALSE(plain_rx.try_recv());  // a secure publish reaches no ordinary subscription
  const auto line = capture.sink().find("RBAC ALLOWED: EventBus publish_secure");
  ASSERT_TRUE(line);

  // And an ordinary publish reaches no secure subscription (its id is skipped with a warning).
  auto plain = secure_event("orders.new", secure_module("a"));
  // publish takes the event alone, unlike publish_secure, so the caller's rights have to travel
  // inside the event.
  plain.context = std::make_shared<const RequestContext>(caller);
  ASSERT_TRUE(run(bus->publish(plain)));
  EXPECT_TRUE(plain_rx.try_recv());
  EXPECT_FALSE(secure_rx.try_recv());
}

TEST_F(SecureBusTest, PoliciesEncryptSignAndInsistOnKeys) {
  auto rx = listen("orders.*");
  // The fields are, in order, the signing key that is required, the encryption keys that are
  // accepted, whether to sign and whether to encrypt. With both lists unset, the bus's own keys
  // will do.
  set_policy("orders*", SecurityPolicy{std::nullopt, std::nullopt, true, true});
  ASSERT_TRUE(run(bus->publish_secure(caller, secure_event("orders.new", secure_module("a")))));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->event.payload->empty());
  ASSERT_TRUE(got->encrypted_payload);
  // Sealing adds 28 bytes to the 2 of plain text, giving 30. The first 12 of them are the nonce
  // compared further down.
  EXPECT_EQ(got->encrypted_payload->size(), 2u + 28u);
  EXPECT_EQ(got->encryption_key_id, bus->encryption_key_id());
  EXPECT_EQ(*bus->open_secure_payload(*got->encrypted_payload), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(got->signature_key_id, signing_key_id());
  // The signature covers topic, source, millisecond time, the (now empty) payload and the sealed bytes.
  security::Blake3Hasher digest;
  // Successive updates hash the same as one joined input, with no separators, so the order must
  // match the signer's. Here that is 10 bytes of topic, 10 of source, 8 of time and 30 sealed
  // bytes, 58 in all; the empty payload adds nothing.
  digest.update("orders.new").update("a@1.0.0/i1");
  const std::uint64_t ms = 1700000000123;
  std::array<std::uint8_t, 8> le{};
  // Lowest byte first, whatever the byte order of the machine: le[0] is 123, le[5] is 1, and le[6]
  // and le[7] are 0.
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(ms >> (8 * i));
  digest.update(std::span<const std::uint8_t>(le)).update(std::span<const std::uint8_t>(*got->encrypted_payload));
  const auto hash = digest.finalize();
  EXPECT_TRUE(bus->public_key().verify(std::span<const std::uint8_t>(hash.data(), hash.size()), *got->signature));
  // Two publishes never share a nonce.
  ASSERT_TRUE(run(bus->publish_secure(caller, secure_event("orders.new", secure_module("a")))));
  auto again = rx.try_recv();
  ASSERT_TRUE(again);
  // Only the leading 12 bytes are compared. Both publishes carry the same plain text under the
  // same policy, so a difference here comes from the nonce.
  EXPECT_FALSE(std::equal(again->encrypted_payload->begin(), again->encrypted_payload->begin() + 12,
                          got->encrypted_payload->begin()));

  struct Case {
    std::string name;
    SecurityPolicy policy;
    std::string error;  // after "Security violation in event_bus@1.0.0/<uuid>: "
  };
  // In the first case nothing is signed, in the second the bus signs with its own key, whose id is
  // not "abc", and in the third it encrypts with its own key, which is neither "k1" nor "k2".
  const Case cases[] = {
      {"unsigned but a signer is required", {"abc", std::nullopt, false, false}, "Event must be signed by key abc"},
      {"signed by another key", {"abc", std::nullopt, true, false}, "Event must be signed by key abc"},
      {"encrypted with a key not listed",
       {std::nullopt, std::vector<std::string>{"k1", "k2"}, false, true},
       "Event must be encrypted with one of: [\"k1\", \"k2\"]"},
  };
  // Both events delivered earlier have already been taken from rx, so anything found in it during
  // this loop would come from a refused publish.
  for (const auto& c : cases) {
    set_policy("orders*", c.policy);
    auto refused = run(bus->publish_secure(caller, secure_event("orders.new", secure_module("a"))));
    ASSERT_FALSE(refused) << c.name;
    const auto text = refused.error().to_string();
    EXPECT_TRUE(text.starts_with("Security violation in event_bus@1.0.0/")) << text;
    // Prefix and suffix are checked apart because the uuid between them is not known to the test.
    EXPECT_TRUE(text.ends_with(": " + c.error)) << text;
    EXPECT_FALSE(rx.try_recv()) << c.name << ": a refused publish delivers nothing";
  }
  // The list does not bind an unencrypted event; the bus's own key satisfies it.
  set_policy("orders*", SecurityPolicy{signing_key_id(), std::vector<std::string>{"k1"}, true, false});
  EXPECT_TRUE(run(bus->publish_secure(caller, secure_event("orders.new", secure_module("a")))));
  set_policy("orders*", SecurityPolicy{std::nullopt, std::vector<std::string>{bus->encryption_key_id()}, false, true});
  EXPECT_TRUE(run(bus->publish_secure(caller, secure_event("orders.new", secure_module("a")))));
}

// The first event fills the channel of capacity 1, and the second finds it full. That copy is
// dropped with one warning, while the publish still succeeds and the roomy channel gets both
// events.
TEST_F(SecureBusTest, AFullSecureChannelLosesOnlyItsOwnCopy) {
  auto small = listen("orders.*", 1);
  auto roomy = listen("orders.*", 8);
  log::ScopedLogCapture capture;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run(bus->publish_secure(caller, secure_event("orders.new", secure_module("a")))));
  }
  EXPECT_EQ(capture.sink().count("Dropped secure event - channel full (backpressure)"), 1u);
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(roomy.size(), 2u);
}

class EventCleanupTest : public testing::RuntimeFixture {
 protected:
  // Gives 0 both when the pattern has no entry and when its entry is empty.
  std::size_t count_pattern(const std::shared_ptr<EventBus>& b, std::string pattern) {
    auto work = [](std::shared_ptr<EventBus> bus, std::string p) -> boost::asio::awaitable<std::size_t> {
      auto index = co_await bus->pattern_index().read();
      const auto it = index->find(p);
      co_return it == index->end() ? 0 : it->second.size();
    };
    return run(work(b, std::move(pattern)));
  }
  // Takes a concrete topic, not a pattern, and counts the ids the trie finds for it: "b.x" finds
  // those subscribed to "b.*".
  std::size_t trie_matches(const std::shared_ptr<EventBus>& b, std::string topic) {
    auto work = [](std::shared_ptr<EventBus> bus, std::string t) -> boost::asio::awaitable<std::size_t> {
      auto trie = co_await bus->topic_trie().read();
      co_return trie->lookup(t).size();
    };
    return run(work(b, std::move(topic)));
  }
  // Both read guards are held until the sum is made, so a clean-up can't change one table between
  // the two counts.
  std::size_t subscription_count(const std::shared_ptr<EventBus>& b) {
    auto work = [](std::shared_ptr<EventBus> bus) -> boost::asio::awaitable<std::size_t> {
      auto subs = co_await bus->subscriptions().read();
      auto secure = co_await bus->secure_subscriptions().read();
      co_return subs->size() + secure->size();
    };
    return run(work(b));
  }
};

// Five subscriptions are made and three lose their receiver. The full channel and the callback
// must survive, which is where the 2 comes from.
TEST_F(EventCleanupTest, ClosedChannelsGoFromEveryTableAndLiveOnesStay) {
  // The short 20 ms interval leaves room for many clean-up rounds within the 10 second limit used
  // below.
  auto bus = EventBus::make(nullptr, nullptr,
                            EventBusOptions{runtime_.executor(), std::chrono::milliseconds(20)});
  const auto ctx = RequestContext::make(secure_module("a"), {"eventbus.subscribe"}, "r");
  auto [dead1, dead1_rx] = bounded_channel<Event>(1);
  auto [dead2, dead2_rx] = bounded_channel<Event>(1);
  // full_rx has to live to the end of the test. If it were dropped, this channel would count as
  // closed and not merely full.
  auto [full, full_rx] = bounded_channel<Event>(1);
  auto [dead_secure, dead_secure_rx] = bounded_channel<SecureEvent>(1);
  ASSERT_TRUE(full.try_send(Event{}));  // full, not closed
  ASSERT_TRUE(run(bus->subscribe(ctx, "a.*", EventHandler{std::move(dead1)})));
  ASSERT_TRUE(run(bus->subscribe(ctx, "a.*", EventHandler{std::move(dead2)})));
  ASSERT_TRUE(run(bus->subscribe(ctx, "b.*", EventHandler{std::move(full)})));
  // A callback has no channel that could close, so clean-up must leave it alone.
  ASSERT_TRUE(run(bus->subscribe(ctx, "b.*", EventHandler{std::make_shared<const std::function<void(const Event&)>>(
                                                  [](const Event&) {})})));
  // Secure and ordinary subscriptions share the pattern index, so "b.*" has three ids until this
  // one is removed.
  ASSERT_TRUE(run(bus->subscribe_secure(ctx, "b.*", std::move(dead_secure))));
  // ASSERT works in this lambda because it returns nothing, but a failure leaves only the lambda
  // and not the test.
  const auto publish = [&](std::string topic) {
    Event e;
    e.topic = std::move(topic);
    e.payload = std::make_shared<const std::vector<std::uint8_t>>();
    ASSERT_TRUE(run(bus->publish_internal(std::move(e))).has_value());
  };
  // This has to come before the receivers are dropped. Without it there would be no stored list
  // for "a.x", and the last two checks would prove nothing about clearing it.
  publish("a.x");  // its subscribers are now kept for the topic
  { auto gone = std::move(dead1_rx); }
  { auto gone = std::move(dead2_rx); }
  { auto gone = std::move(dead_secure_rx); }

  // Clean-up runs in the background, so the test polls until the count is right. The deadline
  // turns a clean-up that never happens into a failed check instead of a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (subscription_count(bus) != 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(subscription_count(bus), 2u);
  EXPECT_EQ(count_pattern(bus, "a.*"), 0u);  // the pattern's entry went with its last id
  EXPECT_EQ(count_pattern(bus, "b.*"), 2u);
  EXPECT_EQ(trie_matches(bus, "a.x"), 0u);
  EXPECT_EQ(trie_matches(bus, "b.x"), 2u);
  // What was kept for the topic went with them.
  log::ScopedLogCapture capture;
  // A stale list would still lead to the dead channels and log them as closed. Finding no
  // subscribers at all shows that the list is gone.
  publish("a.x");
  EXPECT_EQ(capture.sink().count("Channel closed for subscription - will be cleaned up"), 0u);
  EXPECT_EQ(capture.sink().count("No subscribers for event"), 1u);
}

TEST_F(EventCleanupTest, TheTaskEndsOnceTheTablesAreGone) {
  auto subs = std::make_shared<AsyncRwLock<EventBus::SubscriptionMap>>();
  auto index = std::make_shared<AsyncRwLock<EventBus::PatternIndex>>();
  // The tables must not keep subs alive, or the reset below would have no effect and the second
  // cycle would still return true.
  EventCleanupTables tables{subs, index, {}, {}};
  EXPECT_TRUE(run(run_event_cleanup_cycle(tables)));  // a missing trie alone does not end it
  log::ScopedLogCapture capture;
  subs.reset();
  // False tells the task to stop. The index still exists here, so losing the subscription table is
  // enough.
  EXPECT_FALSE(run(run_event_cleanup_cycle(tables)));
  EXPECT_EQ(capture.sink().count("EventBus dropped \u2014 background cleanup task exiting"), 1u);
}

}  // namespace
}  // namespace kyr::core
