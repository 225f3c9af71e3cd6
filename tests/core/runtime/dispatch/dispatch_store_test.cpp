// kvstore and localstore in both encodings.
#include <gtest/gtest.h>

#include "core/runtime/dispatch/dispatch_harness.hpp"
#include "core/services/noop_services.hpp"
#include "core/services/scoped_kv.hpp"

namespace kyr::core::dispatch {
namespace {

using namespace testing;

// A view that ends at the first zero byte; the characters must live until the message setter has
// copied them.
capnp::Text::Reader t(const char* s) { return capnp::Text::Reader(s, std::strlen(s)); }

Bytes kv_get_request(const char* key) {
  return encode<s::KvGetRequest>([&](auto b) { b.setKey(t(key)); });
}

// The helpers read the stores directly, past the dispatcher, so a test can check what a call
// really wrote. kv_value reads the fixture's own store even when a test has put another into the
// context, while local_value follows whatever store the context holds.
class DispatchStoreTest : public DispatchFixture {
 protected:
  // No value means the key is absent. If the store itself fails, a test failure is recorded as
  // well, so the two cases do not pass for each other.
  std::optional<Bytes> kv_value(const std::string& key) {
    auto got = run(kv_->get(key));
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }
  std::optional<Bytes> local_value(const std::string& key) {
    auto got = run(ctx_.local_store->get(key));
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }

  // Polls until `n` events have arrived (the watch forwards them on its own task).
  std::vector<std::tuple<int, std::string, std::string, std::string>> poll_events(DispatchSide side,
                                                                                  const std::string& id,
                                                                                  std::size_t n) {
    // Events gather over several polls, since one poll may bring just part of them.
    std::vector<std::tuple<int, std::string, std::string, std::string>> events;
    const auto req = encode<s::KvPollWatchRequest>([&](auto b) { b.setSubscriptionId(text_of(id)); });
    // Gives up after 400 polls with 5 ms between them, about two seconds, and then returns fewer
    // than n events, which the caller's comparison reports. The last poll may also bring the total
    // above n.
    for (int i = 0; i < 400 && events.size() < n; ++i) {
      read_answer<s::KvPollWatchResponse>(call(side, "kvstore", "poll", req), [&](auto r) {
        for (auto e : r.getEvents()) {
          // Deletes carry a value pointer too, set to empty bytes.
          EXPECT_TRUE(e.hasValue());
          // The texts are copied out as strings because the reader is a view on this poll's
          // answer.
          events.emplace_back(e.getOperation(), str(e.getSubscriptionId()), str(e.getKey()), str(e.getValue()));
        }
      });
      if (events.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return events;
  }
};

// Runs the same round on each side against one store. The counts hold for the second side because
// the round removes both of its keys at the end.
TEST_F(DispatchStoreTest, KvMainPathsOnBothSides) {
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    auto set = call(side, "kvstore", "set", encode<s::KvSetRequest>([](auto b) {
                      b.setKey(t("a"));
                      b.setValue(data_of(bytes_of("1")));
                    }));
    ASSERT_TRUE(set.has_value());
    // Success is zero bytes here, whereas localstore answers its writes with an empty struct
    // message.
    EXPECT_TRUE(set->empty());
    // No value pointer stores an empty value.
    ASSERT_TRUE(call(side, "kvstore", "set", encode<s::KvSetRequest>([](auto b) { b.setKey(t("empty")); })));
    read_answer<s::KvGetResponse>(call(side, "kvstore", "get", kv_get_request("a")), [](auto r) {
      EXPECT_TRUE(r.getFound());
      EXPECT_EQ(str(r.getValue()), "1");
    });
    read_answer<s::KvGetResponse>(call(side, "kvstore", "get", kv_get_request("empty")), [](auto r) {
      EXPECT_TRUE(r.getFound());
      // The value pointer is what separates an empty value from a missing key, whose answer below
      // has none.
      EXPECT_TRUE(r.hasValue());
      EXPECT_EQ(r.getValue().size(), 0U);
    });
    read_answer<s::KvGetResponse>(call(side, "kvstore", "get", kv_get_request("missing")), [](auto r) {
      EXPECT_FALSE(r.getFound());
      EXPECT_FALSE(r.hasValue());
    });
    read_answer<s::KvExistsResponse>(
        call(side, "kvstore", "exists", encode<s::KvExistsRequest>([](auto b) { b.setKey(t("a")); })),
        [](auto r) { EXPECT_TRUE(r.getExists()); });
    read_answer<s::KvListKeysResponse>(call(side, "kvstore", "list_keys", encode<s::KvListKeysRequest>([](auto) {})),
                                       [](auto r) { EXPECT_EQ(r.getKeys().size(), 2U); });
    read_answer<s::KvScanResponse>(
        call(side, "kvstore", "scan", encode<s::KvScanRequest>([](auto b) { b.setPrefix(t("a")); })), [](auto r) {
          ASSERT_EQ(r.getKeys().size(), 1U);
          EXPECT_EQ(str(r.getKeys()[0]), "a");
          EXPECT_EQ(str(r.getValues()[0]), "1");
        });
    // Deleting an absent key succeeds with nothing.
    for (const char* key : {"a", "never"}) {
      // Both answers are the same zero bytes, so a module cannot learn from delete whether the key
      // was there.
      auto deleted = call(side, "kvstore", "delete", encode<s::KvDeleteRequest>([&](auto b) { b.setKey(t(key)); }));
      ASSERT_TRUE(deleted.has_value());
      EXPECT_TRUE(deleted->empty());
    }
    EXPECT_FALSE(kv_value("a").has_value());
    // Clears the second key so that the next side starts from an empty store and again counts two
    // keys.
    ASSERT_TRUE(run(kv_->delete_key("empty")).has_value());
  }
}

TEST_F(DispatchStoreTest, KvBatchWriteDecodesEverythingBeforeWriting) {
  // The key has to exist beforehand, or its absence after the batch would not show that the delete
  // was carried out.
  ASSERT_TRUE(run(kv_->set("gone", bytes_of("x"))).has_value());
  // Three operations: a write, a delete and a write without a value. The flag spoils the key of
  // the last one, so that two good operations stand before the fault.
  auto batch = [](bool bad_third) {
    return encode<s::KvBatchWriteRequest>([&](auto b) {
      auto ops = b.initOps(3);
      ops[0].setKey(t("p"));
      ops[0].setValue(data_of(bytes_of("v")));
      // A delete that carries a value ignores it.
      ops[1].setIsDelete(true);
      ops[1].setKey(t("gone"));
      ops[1].setValue(data_of(bytes_of("ignored")));
      // The byte c3 opens a two-byte sequence that ends at once, which is why the error calls it
      // incomplete from index 0.
      ops[2].setKey(bad_third ? capnp::Text::Reader("\xc3", 1) : t("q"));
    });
  };
  for (const auto side : kBothSides) {
    auto failed = call(side, "kvstore", "batch_write", batch(true));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Invalid UTF-8 in key: incomplete utf-8 byte sequence from index 0");
    // Neither of the good operations took effect: 'p' was not written and 'gone' is still there.
    // The failed batches leave the store as it was, so both sides can run before the good one.
    EXPECT_FALSE(kv_value("p").has_value());
    EXPECT_TRUE(kv_value("gone").has_value());
  }
  read_answer<s::KvBatchWriteResponse>(process("kvstore", "batch_write", batch(false)),
                                       [](auto r) { EXPECT_EQ(r.getCount(), 3U); });
  // The good batch reported a count of 3, so the delete is counted along with the two writes.
  EXPECT_EQ(kv_value("p"), bytes_of("v"));
  EXPECT_FALSE(kv_value("gone").has_value());
  // An operation without a value stores empty bytes, just as a plain set does.
  EXPECT_EQ(kv_value("q"), Bytes{});
}

// The module's store refuses past its quota and the rate per key of a batch; the module
// gets the refusal's text through either entry.
TEST_F(DispatchStoreTest, KvQuotaAndBatchRateRefusalsReachTheModule) {
  // Makes n writes with distinct keys, k0, k1 and so on. They must differ, because the quota
  // counts keys and not writes.
  const auto batch = [](int n, const char* prefix) {
    return encode<s::KvBatchWriteRequest>([&](auto b) {
      auto ops = b.initOps(n);
      for (int i = 0; i < n; ++i) {
        const auto key = fmt::format("{}{}", prefix, i);
        ops[i].setKey(capnp::Text::Reader(key.data(), key.size()));
        ops[i].setValue(data_of(bytes_of("v")));
      }
    });
  };
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    // A new factory for each side gives a full rate allowance and an empty store. Four keys stay
    // under the rate of 10 but pass the quota of 3, so the first refusal can only come from the
    // quota.
    services::ScopedKvFactory factory(services::KvLimits{.write_rate = 10, .max_keys = 3});
    ctx_.kv_store = factory.create(ctx_.module_id);
    auto refused = call(side, "kvstore", "batch_write", batch(4, "k"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "KvStore batch_write failed: Runtime error: KV quota exceeded: "
                               "max_kv_keys_per_module is 3 keys");
    // The refusal does not undo the batch: three of the four keys remain, which fills the quota
    // for the calls below.
    EXPECT_EQ(run(ctx_.kv_store->list_keys(std::nullopt))->size(), 3U);
    // A batch of more keys than the bucket holds can never pass.
    auto over_rate = call(side, "kvstore", "batch_write", batch(11, "r"));
    // The store is already full at this point, yet the text names the rate, so the rate is checked
    // before the quota.
    ASSERT_FALSE(over_rate.has_value());
    EXPECT_EQ(over_rate.error(), "KvStore batch_write failed: Resource exhaustion: kv_write limit exceeded (10 ops/sec)");
    // A single new key passes the rate check and is stopped by the quota.
    auto set = call(side, "kvstore", "set", encode<s::KvSetRequest>([](auto b) { b.setKey(t("new")); }));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "KvStore set failed: Runtime error: KV quota exceeded: max_kv_keys_per_module is 3 keys");
  }
}

// A list of a million empty elements costs its sender three words; it is refused before
// any record is made for it.
TEST_F(DispatchStoreTest, AmplifiedListsAreRefused) {
  // The message is 32 bytes long: 8 of header and the three words. An element of no size takes no
  // room, so the length of the message puts no bound on the claimed count.
  const Bytes amplified = {0, 0, 0, 0, 3, 0, 0, 0,              // one segment of three words
                           0, 0, 0, 0, 0, 0, 1, 0,              // root: no data, one pointer
                           1, 0, 0, 0, 7, 0, 0, 0,              // ops: composite list, no words
                           0x00, 0x09, 0x3d, 0x00, 0, 0, 0, 0};  // tag: 1,000,000 empty structs
  for (const auto side : kBothSides) {
    const auto got = call(side, "kvstore", "batch_write", amplified);
    ASSERT_FALSE(got.has_value());
    // The refusal comes while the list itself is being read, before any single operation is looked
    // at.
    EXPECT_TRUE(got.error().starts_with("Failed to get ops: ")) << got.error();
  }
  EXPECT_TRUE(run(kv_->list_keys(std::nullopt))->empty());
}

// Follows a subscription through its life on each side: empty poll, events in order, refusal to a
// stranger, removal, and a poll after removal.
TEST_F(DispatchStoreTest, KvWatchPollAndUnwatch) {
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    std::string id;
    read_answer<s::KvWatchResponse>(
        call(side, "kvstore", "watch", encode<s::KvWatchRequest>([](auto b) { b.setPrefix(t("w/")); })),
        [&](auto r) { id = str(r.getSubscriptionId()); });
    // Empty right after the watch: a present, empty list.
    read_answer<s::KvPollWatchResponse>(
        call(side, "kvstore", "poll", encode<s::KvPollWatchRequest>([&](auto b) { b.setSubscriptionId(text_of(id)); })),
        [](auto r) {
          EXPECT_TRUE(r.hasEvents());
          EXPECT_EQ(r.getEvents().size(), 0U);
        });
    // Four changes, of which three lie under 'w/'. The write to 'other' sits between them, so a
    // leak would break the order expected below.
    ASSERT_TRUE(run(kv_->set("w/1", bytes_of("a"))).has_value());
    ASSERT_TRUE(run(kv_->set("other", bytes_of("b"))).has_value());
    ASSERT_TRUE(run(kv_->set("w/2", bytes_of("c"))).has_value());
    ASSERT_TRUE(run(kv_->delete_key("w/1")).has_value());
    const auto events = poll_events(side, id, 3);
    using E = std::tuple<int, std::string, std::string, std::string>;
    // The events come in the order of the changes, with operation 0 for a set and 1 for a delete.
    EXPECT_EQ(events, (std::vector<E>{{0, id, "w/1", "a"}, {0, id, "w/2", "c"}, {1, id, "w/1", ""}}));

    // Another instance of the same module owns none of it.
    const auto mine = ctx_;
    // Name and version stay the same. Ownership goes by the full id, so the instance alone makes
    // this a different caller.
    ctx_.module_id.instance = "c2";
    auto other = call(side, "kvstore", "poll",
                      encode<s::KvPollWatchRequest>([&](auto b) { b.setSubscriptionId(text_of(id)); }));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "KV watch poll failed: Permission denied: subscription '" + id +
                                 "' is owned by 'caller@1.0.0/c1', not 'caller@1.0.0/c2'");
    // Must be restored before the unwatch below, which has to come from the owner.
    ctx_ = mine;

    const auto unwatch = [&](const std::string& which) {
      return call(side, "kvstore", "unwatch",
                  encode<s::KvUnwatchRequest>([&](auto b) { b.setSubscriptionId(text_of(which)); }));
    };
    read_answer<s::KvUnwatchResponse>(unwatch(id), [](auto r) { EXPECT_TRUE(r.getRemoved()); });
    // Removing a subscription twice is no error, only 'not removed', while polling one that is
    // gone fails.
    read_answer<s::KvUnwatchResponse>(unwatch(id), [](auto r) { EXPECT_FALSE(r.getRemoved()); });
    auto polled = call(side, "kvstore", "poll",
                       encode<s::KvPollWatchRequest>([&](auto b) { b.setSubscriptionId(text_of(id)); }));
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), "KV watch poll failed: Unknown subscription: " + id);
  }
}

TEST_F(DispatchStoreTest, KvModuleWatchesNeedAGrant) {
  // The target has three forms: unset, empty and named. A plain watch takes empty as no target;
  // watch_module reports unset as a missing field but sends empty on to the grant check.
  const auto watch = [](const char* prefix, std::optional<const char*> target) {
    return encode<s::KvWatchRequest>([&](auto b) {
      b.setPrefix(t(prefix));
      if (target) b.setTarget(t(*target));
    });
  };
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    // Oneself needs no grant; an empty target is a plain watch.
    EXPECT_TRUE(call(side, "kvstore", "watch", watch("", "caller")).has_value());
    EXPECT_TRUE(call(side, "kvstore", "watch", watch("", "")).has_value());
    auto refused = call(side, "kvstore", "watch", watch("", "owner"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Permission denied: 'owner' has not granted watch access to 'caller'");
    auto no_target = call(side, "kvstore", "watch_module", watch("x", std::nullopt));
    ASSERT_FALSE(no_target.has_value());
    EXPECT_EQ(no_target.error(), "Missing 'target' field for watch_module");
    auto empty_target = call(side, "kvstore", "watch_module", watch("x", ""));
    ASSERT_FALSE(empty_target.has_value());
    EXPECT_EQ(empty_target.error(), "Permission denied: '' has not granted watch access to 'caller'");
  }
  // Each module has its own store, as the runtimes give them; a granted watch sees the
  // target's changes under its prefix (keys carry the target's id), nothing else.
  services::ScopedKvFactory factory;
  auto owner = factory.create(ModuleId{"owner", "2.0.0", "o1"});
  ctx_.kv_store = factory.create(ctx_.module_id);
  // Added after the first loop, because the refusals there depend on 'owner' having granted
  // nothing. The grant is given to the module name 'caller', not to one instance.
  ctx_.watch_acl->register_grants("owner", "owner@2.0.0/o1", {"caller"});
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    std::string id;
    read_answer<s::KvWatchResponse>(call(side, "kvstore", "watch_module", watch("cfg", "owner")),
                                    [&](auto r) { id = str(r.getSubscriptionId()); });
    // This key lies outside the prefix, and the next write is under it but in the caller's own
    // store. Both come before the owner's 'cfg/a', so if either were delivered it would arrive
    // first and spoil the comparison.
    ASSERT_TRUE(run(owner->set("other", bytes_of("0"))).has_value());
    ASSERT_TRUE(run(ctx_.kv_store->set("cfg/mine", bytes_of("0"))).has_value());
    ASSERT_TRUE(run(owner->set("cfg/a", bytes_of("1"))).has_value());
    ASSERT_TRUE(run(owner->delete_key("cfg/a")).has_value());
    using E = std::tuple<int, std::string, std::string, std::string>;
    EXPECT_EQ(poll_events(side, id, 2),
              (std::vector<E>{{0, id, "owner@2.0.0/o1:cfg/a", "1"}, {1, id, "owner@2.0.0/o1:cfg/a", ""}}));
  }
}

TEST_F(DispatchStoreTest, KvPushSubscriptionsDeliverToTheModulesChannel) {
  auto [tx, rx] = services::kv_push_channel();
  // The channel must be in the context before the watch call, as the subscription made there is
  // the one that delivers to it.
  ctx_.kv_push = tx;
  std::string id;
  read_answer<s::KvWatchResponse>(
      process("kvstore", "watch", encode<s::KvWatchRequest>([](auto b) { b.setPrefix(t("p/")); })),
      [&](auto r) { id = str(r.getSubscriptionId()); });
  ASSERT_TRUE(run(kv_->set("p/x", bytes_of("1"))).has_value());
  // The receiver is passed by value so that the coroutine holds its own copy for as long as it
  // waits. A failed receive becomes an empty result, which the test then reports.
  auto next = [](services::KvPushReceiver r) -> asio::awaitable<std::optional<services::KvPushItem>> {
    auto got = co_await r.recv();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  };
  const auto item = run(next(rx));
  ASSERT_TRUE(item.has_value());
  // An item is a pair of subscription id and change event, so one channel can serve several
  // subscriptions.
  EXPECT_EQ(item->first, id);
  EXPECT_EQ(item->second, services::KvChangeEvent::set("p/x", bytes_of("1")));
}

// Each row is one native call with a JSON payload, and the exact text of the result is compared.
TEST_F(DispatchStoreTest, KvJsonForms) {
  struct Case {
    std::string method;
    std::string params;
    // A lone "*" accepts any success, for an answer that holds an id made during the call.
    std::string want;  // result text, or "!" + error text
  };
  // The rows share one store and run in order: the first two write 'a' and 'n', which the later
  // reads and the key list rely on. The number 7 is stored as an empty value, while text that is
  // not valid base64 is refused and leaves no 'bad' key. The '{oops' row shows that JSON is parsed
  // before the method name is looked up. In a batch a null value is a delete, and it counts
  // towards the 2.
  const Case cases[] = {
      {"set", R"({"key":"a","value":"QUJD"})", "{}"},
      {"set", R"({"key":"n","value":7})", "{}"},
      {"set", R"({"key":"bad","value":"QUJ"})", "!Invalid base64 in 'value' field"},
      {"get", R"({"key":"a"})", R"({"value":"QUJD"})"},
      {"get", R"({"key":"n"})", R"({"value":""})"},
      {"get", R"({"key":"zz"})", R"({"value":null})"},
      {"get", "{}", "!Missing 'key' field"},
      {"get", "[]", "!Missing 'key' field"},
      {"get", "", "!Invalid JSON params: EOF while parsing a value at line 1 column 0"},
      {"nope", "{oops", "!Invalid JSON params: key must be a string at line 1 column 2"},
      {"exists", R"({"key":"a"})", R"({"exists":true})"},
      {"list_keys", "[]", R"({"keys":["a","n"]})"},
      {"scan", R"({"prefix":"a"})", R"({"keys":["a"],"values":["QUJD"]})"},
      {"batch_write", R"({"ops":{}})", "!Missing 'ops' array field"},
      {"batch_write", R"({"ops":[{"key":"x","value":"QQ=="},{"value":"QQ=="}]})", "!Missing 'key' in batch op"},
      {"batch_write", R"({"ops":[{"key":"a","value":null},{"key":"b","value":"QQ=="}]})", R"({"count":2})"},
      {"delete", R"({"key":"b"})", "{}"},
      {"unwatch", R"({"subscriptionId":"nope"})", R"({"removed":false})"},
      {"poll", "{}", "!Missing 'subscriptionId' field"},
      {"watch_module", R"({"prefix":"x"})", "!Missing 'target' field"},
      {"watch", R"({"prefix":"x","target":"owner"})", "*"},  // a plain watch: no grant check
  };
  for (const auto& c : cases) {
    const auto got = native("kvstore", c.method, bytes_of(c.params));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.method << " " << c.params;
      EXPECT_EQ(got.error(), c.want.substr(1)) << c.method << " " << c.params;
    } else {
      // The error text is streamed only if the assertion fails, so it is not touched when the call
      // succeeded.
      ASSERT_TRUE(got.has_value()) << c.method << " " << c.params << ": " << got.error();
      if (c.want != "*") { EXPECT_EQ(text_of_bytes(*got), c.want) << c.method << " " << c.params; }
    }
  }
  // The batch with a keyless second operation was refused whole, so its valid first write of 'x'
  // did not happen.
  EXPECT_FALSE(kv_value("x").has_value());
  // Removed by the null value in the accepted batch.
  EXPECT_FALSE(kv_value("a").has_value());

  // Poll events name the operation and carry no subscription id.
  const auto watched = native("kvstore", "watch", bytes_of(R"({"prefix":"j/"})"));
  ASSERT_TRUE(watched.has_value());
  // The id is new on each run, so it is taken from the answer to build the poll request.
  const auto id = nlohmann::json::parse(text_of_bytes(*watched))["subscriptionId"].get<std::string>();
  ASSERT_TRUE(run(kv_->set("j/1", bytes_of("A"))).has_value());
  ASSERT_TRUE(run(kv_->delete_key("j/1")).has_value());
  std::string events;
  for (int i = 0; i < 400; ++i) {
    auto polled = native("kvstore", "poll", bytes_of(R"({"subscriptionId":")" + id + "\"}"));
    ASSERT_TRUE(polled.has_value());
    const auto doc = nlohmann::json::parse(text_of_bytes(*polled));
    // The events are joined without a separator, so it does not matter how they were spread over
    // the polls.
    for (const auto& e : doc["events"]) events += e.dump();
    // The delete is the last change made, so its name in the text means that all has arrived.
    // Should it never come, the loop ends after 400 rounds and the comparison below fails.
    if (events.find("delete") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // In JSON a delete has no value field at all, where the Cap'n Proto event carries an empty one.
  EXPECT_EQ(events, R"({"key":"j/1","operation":"set","value":"QQ=="}{"key":"j/1","operation":"delete"})");
}

// Covers the localstore methods on each side, with answers that differ from kvstore in places:
// writes return an empty struct and delete tells whether the key was there.
TEST_F(DispatchStoreTest, LocalStoreCapnp) {
  const auto set = [](const char* key, const char* value) {
    return encode<s::LocalStoreSetRequest>([&](auto b) {
      b.setKey(t(key));
      b.setValue(data_of(bytes_of(value)));
    });
  };
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    // Starts each side from an empty store, since the exact key lists and counts below allow no
    // leftovers.
    ASSERT_TRUE(run(ctx_.local_store->clear()).has_value());
    EXPECT_EQ(call(side, "localstore", "set", set("b", "2")), DispatchResult(empty_struct_message()));
    // Written after 'b' although it sorts before it, so that the list below shows sorted keys and
    // not the order of writing.
    EXPECT_EQ(call(side, "localstore", "set", set("a", "")), DispatchResult(empty_struct_message()));
    read_answer<s::LocalStoreGetResponse>(
        call(side, "localstore", "get", encode<s::LocalStoreGetRequest>([](auto b) { b.setKey(t("a")); })),
        [](auto r) {
          EXPECT_TRUE(r.getFound());
          EXPECT_EQ(r.getValue().size(), 0U);
        });
    read_answer<s::LocalStoreGetResponse>(
        call(side, "localstore", "get", encode<s::LocalStoreGetRequest>([](auto b) { b.setKey(t("zz")); })),
        [](auto r) {
          EXPECT_FALSE(r.getFound());
          EXPECT_FALSE(r.hasValue());
        });
    read_answer<s::LocalStoreListKeysResponse>(
        call(side, "localstore", "list_keys", encode<s::LocalStoreListKeysRequest>([](auto) {})), [](auto r) {
          ASSERT_EQ(r.getKeys().size(), 2U);
          EXPECT_EQ(str(r.getKeys()[0]), "a");
          EXPECT_EQ(str(r.getKeys()[1]), "b");
        });
    read_answer<s::LocalStoreScanResponse>(
        call(side, "localstore", "scan", encode<s::LocalStoreScanRequest>([](auto b) { b.setPrefix(t("b")); })),
        [](auto r) {
          ASSERT_EQ(r.getValues().size(), 1U);
          EXPECT_EQ(str(r.getValues()[0]), "2");
        });
    read_answer<s::LocalStoreDeleteResponse>(
        call(side, "localstore", "delete", encode<s::LocalStoreDeleteRequest>([](auto b) { b.setKey(t("never")); })),
        [](auto r) { EXPECT_FALSE(r.getDeleted()); });
    read_answer<s::LocalStoreExistsResponse>(
        call(side, "localstore", "exists", encode<s::LocalStoreExistsRequest>([](auto b) { b.setKey(t("b")); })),
        [](auto r) { EXPECT_TRUE(r.getExists()); });
    // Three keys are named but 'c' was never stored, so the count is 2: it tells the keys removed,
    // not those asked for.
    read_answer<s::LocalStoreBatchDeleteResponse>(
        call(side, "localstore", "delete_batch", encode<s::LocalStoreBatchDeleteRequest>([](auto b) {
               auto keys = b.initKeys(3);
               keys.set(0, t("a"));
               keys.set(1, t("b"));
               keys.set(2, t("c"));
             })),
        [](auto r) { EXPECT_EQ(r.getCount(), 2U); });
    // clear reads nothing of its request.
    ASSERT_TRUE(run(ctx_.local_store->set("x", bytes_of("1"))).has_value());
    // Three bytes cannot be a message, so success shows that they were not parsed. In JSON, by
    // contrast, clear does refuse a payload that does not parse.
    EXPECT_EQ(call(side, "localstore", "clear", {9, 9, 9}), DispatchResult(empty_struct_message()));
    EXPECT_FALSE(local_value("x").has_value());
  }
}

TEST_F(DispatchStoreTest, LocalStoreBatchPutIsAllOrNothing) {
  // Keys and values are given separately so that their lengths can differ. bad_key is the index of
  // a key to spoil, and the default of -1 matches none.
  const auto batch = [](std::vector<const char*> keys, std::vector<const char*> values, int bad_key = -1) {
    return encode<s::LocalStoreBatchPutRequest>([&](auto b) {
      auto k = b.initKeys(keys.size());
      auto v = b.initValues(values.size());
      for (unsigned i = 0; i < keys.size(); ++i) {
        // The index is cast to a signed number because bad_key may be -1.
        k.set(i, static_cast<int>(i) == bad_key ? capnp::Text::Reader("\xff", 1) : t(keys[i]));
      }
      for (unsigned i = 0; i < values.size(); ++i) v.set(i, data_of(bytes_of(values[i])));
    });
  };
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    // Tests the mismatch both ways, too many values and too few.
    for (const auto& unequal : {batch({"a", "b"}, {"x", "y", "z"}), batch({"a", "b", "c"}, {"x", "y"})}) {
      auto got = call(side, "localstore", "put_batch", unequal);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "keys and values arrays must have the same length");
    }
    // The fault is in the last key, and the error gives its index, 2. The pairs before it are
    // valid, so the absence of 'a' afterwards proves that nothing is written until all keys have
    // been read.
    auto bad = call(side, "localstore", "put_batch", batch({"a", "b", "c"}, {"x", "y", "z"}, 2));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Invalid UTF-8 in key 2: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_FALSE(local_value("a").has_value());
    // Two empty lists have equal length and are accepted as a batch that does nothing.
    EXPECT_EQ(call(side, "localstore", "put_batch", batch({}, {})), DispatchResult(empty_struct_message()));
  }
  // The good batch comes after the loop, because the check there needs 'a' to be absent on both
  // sides.
  EXPECT_EQ(process("localstore", "put_batch", batch({"a", "b"}, {"x", "y"})), DispatchResult(empty_struct_message()));
  EXPECT_EQ(local_value("b"), bytes_of("y"));
}

TEST_F(DispatchStoreTest, LocalStoreJsonForms) {
  struct Case {
    std::string method;
    std::string params;
    std::string want;
  };
  // The rows build on each other in one store. A prefix that is not text is ignored, so 5 lists
  // all keys. Where kvstore refuses bad base64, put_batch stores empty values for '!!' and 3.
  // delete_batch skips the number 1 and counts just 'p'. The clear with an empty payload fails to
  // parse, so 'e' is still stored when the loop ends.
  const Case cases[] = {
      {"set", R"({"key":"k","value":"QUJD"})", "{}"},
      {"set", R"({"key":"e"})", "{}"},
      {"get", R"({"key":"k"})", R"({"found":true,"value":"QUJD"})"},
      {"get", R"({"key":"zz"})", R"({"found":false,"value":null})"},
      {"list_keys", R"({"prefix":5})", R"({"keys":["e","k"]})"},
      {"scan", R"({"prefix":"k"})", R"({"keys":["k"],"values":["QUJD"]})"},
      {"put_batch", R"({"keys":["a","b"],"values":["QQ==","QQ==","QQ=="]})",
       "!keys and values arrays must have the same length"},
      {"put_batch", R"({"keys":["a",2],"values":["QQ==","QQ=="]})", "!Invalid key in array"},
      {"put_batch", R"({"keys":"a","values":[]})", "!Missing 'keys' array"},
      {"put_batch", R"({"keys":[],"values":{}})", "!Missing 'values' array"},
      {"put_batch", R"({"keys":["p","q"],"values":["!!",3]})", "{}"},
      {"delete_batch", R"({"keys":[1,"p"]})", R"({"count":1})"},
      {"delete_batch", R"({"keys":"p"})", "!Missing 'keys' array"},
      {"delete", R"({"key":"k"})", R"({"deleted":true})"},
      {"exists", R"({"key":"k"})", R"({"exists":false})"},
      {"clear", "", "!Invalid JSON params: EOF while parsing a value at line 1 column 0"},
      {"Get", "{}", "!Unknown localstore method: Get"},
  };
  for (const auto& c : cases) {
    const auto got = native("localstore", c.method, bytes_of(c.params));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.method << " " << c.params;
      EXPECT_EQ(got.error(), c.want.substr(1)) << c.method << " " << c.params;
    } else {
      ASSERT_TRUE(got.has_value()) << c.method << " " << c.params << ": " << got.error();
      EXPECT_EQ(text_of_bytes(*got), c.want) << c.method << " " << c.params;
    }
  }
  EXPECT_FALSE(local_value("a").has_value());  // the refused batches wrote nothing
  EXPECT_EQ(local_value("q"), Bytes{});        // a value that is not base64 text is empty
  // The same method with valid JSON goes through and removes what the rows left behind, 'e' among
  // them.
  EXPECT_EQ(native("localstore", "clear", bytes_of("{}")), DispatchResult(bytes_of("{}")));
  EXPECT_FALSE(local_value("e").has_value());
}

TEST_F(DispatchStoreTest, StoreFailuresCarryTheServiceText) {
  // Replaces both stores with ones that refuse their calls, so the errors come from the service
  // and not from the dispatcher.
  ctx_.local_store = std::make_shared<services::NoopLocalStore>();
  ctx_.kv_store = std::make_shared<services::NoopKvStore>();
  const auto local = call(DispatchSide::Process, "localstore", "get",
                          encode<s::LocalStoreGetRequest>([](auto b) { b.setKey(t("k")); }));
  ASSERT_FALSE(local.has_value());
  // The dispatcher puts service and method in front and passes on the store's own text, of which
  // just the beginning is compared.
  EXPECT_TRUE(local.error().starts_with("LocalStore get failed: Capability not declared: ")) << local.error();
  const auto kv = native("kvstore", "exists", bytes_of(R"({"key":"k"})"));
  ASSERT_FALSE(kv.has_value());
  EXPECT_TRUE(kv.error().starts_with("KvStore exists failed: ")) << kv.error();
}

}  // namespace
}  // namespace kyr::core::dispatch
