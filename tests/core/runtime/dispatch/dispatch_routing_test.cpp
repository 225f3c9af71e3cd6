/*
 * Sends requests through the dispatcher's process and native entries and checks the texts of
 * refusals, the handling of malformed or short messages, and the decoded form of good answers.
 * Refusal cases run against both sides in one loop, because the two entries share most texts and
 * differ in a few. The fixture's context is the shared state: a test changes its capabilities,
 * registry or stores first and then calls, as the dispatcher acts on what the context holds at
 * that moment. Two table tests check the UTF-8 describer and the message address parser directly,
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/runtime/dispatch/dispatch_harness.hpp"
#include "core/runtime/dispatch/service_ops.hpp"
#include "support/capnp_decode.hpp"

namespace kyr::core::dispatch {
namespace {

using namespace testing;

class DispatchRoutingTest : public DispatchFixture {};

// Refusals that come before any service is touched, on both sides: the exact text, or
// its beginning where the reader's own words follow.
TEST_F(DispatchRoutingTest, RefusalsBeforeAnyServiceCall) {
  // One call with the text wanted from each side. The sides have separate columns because watch
  // hints and the JSON-only registry methods are worded differently in the two entries.
  struct Case {
    std::string service;
    std::string method;
    Bytes payload;
    std::string process_text;
    std::string native_text;
    bool prefix_only = false;
  };
  // Nine bytes are not a whole number of eight-byte words and make no readable message. A row that
  // sends them and still gets a name or permission error therefore shows that the check ran before
  // any parsing.
  const Bytes garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The long form with the settings to add is wanted from the native side for watch and
  // watch_module; poll and unwatch give the short form on both sides.
  const std::string watch_hint =
      "Permission denied: storage.watch capability required. Add to [capabilities] in kyr.tarn:\n"
      "[capabilities]\nstorage.watch = true";
  const std::string watch_short = "Permission denied: storage.watch capability required";
  // With no capability granted the watch, metric and health gates are closed. This has to come
  // before the calls, since the gate reads the context of the call.
  ctx_.capabilities = {};
  const Case cases[] = {
      {"KvStore", "get", garbage, "Unknown service: KvStore", "Unknown service: KvStore"},
      {"kvstore", "Get", garbage, "Unknown kvstore method: Get", "Unknown kvstore method: Get"},
      {"kvstore", "poll_watch", garbage, "Unknown kvstore method: poll_watch", "Unknown kvstore method: poll_watch"},
      {"kvstore", "compare_and_swap", garbage, "Unknown kvstore method: compare_and_swap",
       "Unknown kvstore method: compare_and_swap"},
      {"localstore", "Get", garbage, "Unknown localstore method: Get", "Unknown localstore method: Get"},
      {"messagebus", "publish", garbage, "Unknown messagebus method: publish", "Unknown messagebus method: publish"},
      {"eventbus", "send", garbage, "Unknown eventbus method: send", "Unknown eventbus method: send"},
      {"blobstore", "rename", garbage, "Unknown blobstore method: rename", "Unknown blobstore method: rename"},
      {"assets", "write", garbage, "Unknown assets method: write", "Unknown assets method: write"},
      {"logging", "read", garbage, "Unknown logging method: read", "Unknown logging method: read"},
      {"observability", "trace", garbage, "Unknown observability method: trace",
       "Unknown observability method: trace"},
      // The gates come before the payload is looked at.
      {"kvstore", "watch", garbage, watch_short, watch_hint},
      {"kvstore", "watch_module", garbage, watch_short, watch_hint},
      {"kvstore", "poll", garbage, watch_short, watch_short},
      {"kvstore", "unwatch", garbage, watch_short, watch_short},
      {"observability", "record_metric", garbage,
       "Permission denied: observability.metrics.record capability required",
       "Permission denied: observability.metrics.record capability required"},
      {"observability", "health_report", garbage,
       "Permission denied: observability.health.register capability required",
       "Permission denied: observability.health.register capability required"},
      // Registry methods that only JSON answers.
      {"registry", "get_module", garbage, "Unknown registry method: get_module",
       "Registry method 'get_module' is not available in Cap'n Proto format; use JSON"},
      {"registry", "find_by_tag", garbage, "Unknown registry method: find_by_tag",
       "Registry method 'find_by_tag' is not available in Cap'n Proto format; use JSON"},
      // Unreadable requests.
      {"blobstore", "get", {0, 0, 0, 0, 9, 0, 0, 0}, "Failed to parse BlobStoreGetRequest: ",
       "Failed to parse BlobStoreGetRequest: ", true},
      {"kvstore", "get", {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "Failed to read root: ",
       "Failed to read root: ", true},
  };
  // The loop variables go into the failure messages, since one assertion serves the whole table on
  // two sides and the text alone would not tell which row broke.
  for (const auto& c : cases) {
    for (const auto side : kBothSides) {
      const auto got = call(side, c.service, c.method, c.payload);
      const auto& want = side == DispatchSide::Process ? c.process_text : c.native_text;
      ASSERT_FALSE(got.has_value()) << side_name(side) << " " << c.service << "." << c.method;
      if (c.prefix_only) {
        EXPECT_TRUE(got.error().starts_with(want)) << side_name(side) << ": " << got.error();
        // The text must be longer than the prefix, so an error that ends at the colon without the
        // reader's own explanation fails here.
        EXPECT_GT(got.error().size(), want.size());
      } else {
        EXPECT_EQ(got.error(), want) << side_name(side) << " " << c.service << "." << c.method;
      }
    }
  }
  // Pins the hint's exact length, line breaks included, so an edit that changes its length must be
  // made knowingly here as well.
  EXPECT_EQ(watch_hint.size(), 124U);
}

// Zero bytes are not taken as a message full of defaults. The process side alone is tested because
// the native entry treats an empty payload as JSON and answers with a JSON parse error instead.
TEST_F(DispatchRoutingTest, EmptyPayloadFailsAtTheReaderOnTheProcessSide) {
  const auto got = process("blobstore", "get", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Failed to parse BlobStoreGetRequest: ")) << got.error();
}

TEST_F(DispatchRoutingTest, WithoutARegistryEveryRegistryCallIsRefusedFirst) {
  ctx_.registry = nullptr;
  for (const auto side : kBothSides) {
    // One method that exists and one that does not must give the same text, which shows that the
    // registry is checked before the method name is looked up.
    for (const std::string method : {"list_modules", "no_such_method"}) {
      const auto got = call(side, "registry", method, {0, 1, 2, 3, 4, 5, 6, 7, 8});
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "ModuleRegistry not available") << side_name(side) << " " << method;
    }
  }
  // JSON too, even when the request is not JSON at all.
  EXPECT_EQ(native("registry", "whatever", bytes_of("{not json")).error(), "ModuleRegistry not available");
}

// Field reads: a pointer of the wrong kind, text that is not UTF-8, and a struct too
// short to reach the field (which reads as its default).
TEST_F(DispatchRoutingTest, FieldReadsNameTheFieldAndDefaultsFillShortStructs) {
  // The list of structs lies in the pointer slot where the get and put requests hold their key. A
  // message carries no type name, so the mismatch shows up only when the key field is read.
  const auto wrong_kind = encode<s::KvBatchWriteRequest>([](auto b) { b.initOps(1); });
  // Index 0 holds a plain letter and 0xff can never begin a UTF-8 sequence, hence one bad byte
  // reported at index 1.
  const auto bad_utf8 = encode<s::KvGetRequest>([](auto b) { b.setKey(capnp::Text::Reader("a\xff", 2)); });
  for (const auto side : kBothSides) {
    auto got = call(side, "kvstore", "get", wrong_kind);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Failed to get key: ")) << got.error();
    got = call(side, "kvstore", "get", bad_utf8);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Invalid UTF-8 in key: invalid utf-8 sequence of 1 bytes from index 1");
    got = call(side, "blobstore", "put", wrong_kind);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Failed to get key: ")) << got.error();
  }
  // No pointer slots: the blob store is asked for the empty key.
  ASSERT_TRUE(run(blobs_->put("", std::make_shared<const Bytes>(bytes_of("root")))).has_value());
  // The message has no pointer slots, so the key reads as empty text. Finding the blob stored just
  // above under the empty key proves that the default reached the store instead of being refused.
  read_answer<s::BlobStoreGetResponse>(process("blobstore", "get", empty_struct_message()), [](auto r) {
    EXPECT_TRUE(r.getFound());
    EXPECT_EQ(str(r.getData()), "root");
  });
}

TEST(Utf8ErrorTest, DescribesTheFirstFault) {
  // No value means the text is valid. The reported length covers the bytes that began a sequence
  // properly: e2 82 is a good start that 'z' breaks, so two bytes from index 1. After ed the byte
  // a0 is already out of range, so one byte is reported. A sequence cut off by the end of the
  // text, as in the lone c3 at index 2, is called incomplete instead.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", std::nullopt},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(utf8_error(text), want) << text;
}

TEST(MessageTargetTest, ModuleAddressesAndServiceNames) {
  // In these rows the name ends at the first '@' and the version at the first '/' after it, with
  // the rest as the instance: x@y/z/w gives y and z/w, while x@y@z/w gives y@z and w. A text
  // without a '/' behind an '@' stays a service name whole, as a/b@c does, and empty text is a
  // service name too.
  const std::pair<std::string, std::string> cases[] = {
      {"worker@1.2.0/a1", "Module(ModuleId { name: \"worker\", version: \"1.2.0\", instance: \"a1\" })"},
      {"worker@1.2.0", "Service(\"worker@1.2.0\")"},
      {"a/b", "Service(\"a/b\")"},
      {"a/b@c", "Service(\"a/b@c\")"},
      {"x@y/z/w", "Module(ModuleId { name: \"x\", version: \"y\", instance: \"z/w\" })"},
      {"x@y@z/w", "Module(ModuleId { name: \"x\", version: \"y@z\", instance: \"w\" })"},
      {"", "Service(\"\")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_message_target(text).debug_string(), want) << text;
}

// The wire forms a module relies on, read back by the reference tool.
TEST_F(DispatchRoutingTest, GoldenAnswersDecodeWithTheSchemaTool) {
  // The request leaves the value unset, which the store accepts. The answer is a message holding
  // an empty struct, not zero bytes.
  const auto set = process("localstore", "set", encode<s::LocalStoreSetRequest>([](auto b) {
                             b.setKey(capnp::Text::Reader("k", 1));
                           }));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, empty_struct_message());

  const auto missing = process("kvstore", "get", encode<s::KvGetRequest>([](auto b) {
                                 b.setKey(capnp::Text::Reader("none", 4));
                               }));
  ASSERT_TRUE(missing.has_value());

  // The watch is opened before the set and delete below, so that both changes fall under this
  // subscription.
  const auto watched = process("kvstore", "watch", encode<s::KvWatchRequest>([](auto b) {
                                 b.setPrefix(capnp::Text::Reader("g/", 2));
                               }));
  std::string id;
  // The dispatcher makes the id, so it is read from the answer and worked into the poll request
  // and the expected text.
  read_answer<s::KvWatchResponse>(watched, [&](auto r) { id = str(r.getSubscriptionId()); });
  ASSERT_TRUE(run(kv_->set("g/x", bytes_of("v"))).has_value());
  ASSERT_TRUE(run(kv_->delete_key("g/x")).has_value());
  const auto poll_request = encode<s::KvPollWatchRequest>([&](auto b) { b.setSubscriptionId(text_of(id)); });
  auto decode = [](const std::string& type, const Bytes& bytes) {
    return kyr::test::capnp_decode("dispatch_services.capnp", type, bytes);
  };
  // The two changes may come in one poll or in two: the events of every poll, in order,
  // each decoded by the schema tool.
  std::vector<std::string> events;
  // At most 200 polls with a pause of 5 ms, about a second. Running out does not fail here; the
  // comparison of the joined events below does.
  for (int i = 0; i < 200; ++i) {
    auto got = process("kvstore", "poll", poll_request);
    ASSERT_TRUE(got.has_value()) << got.error();
    bool has_delete = false;
    read_answer<s::KvPollWatchResponse>(got, [&](auto r) {
      // Operation 1 marks a delete. It is the last change made, so seeing it ends the polling.
      for (auto e : r.getEvents()) has_delete = has_delete || e.getOperation() == 1;
    });
    const auto text = decode("KvPollWatchResponse", *got);
    constexpr std::string_view kHead = "(events = [";
    // Takes off the 11 characters of the head and the 2 of the tail, leaving the bare events so
    // that those of separate polls can be joined into one list.
    if (text.starts_with(kHead) && text.ends_with("])")) {
      events.push_back(text.substr(kHead.size(), text.size() - kHead.size() - 2));
    }
    if (has_delete) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string joined;
  for (const auto& e : events) joined += (joined.empty() ? "" : ", ") + e;

  EXPECT_EQ(decode("LocalStoreEmptyResponse", *set), "()");
  // The value is absent from the text because a key that is not found leaves that pointer unset.
  EXPECT_EQ(decode("KvGetResponse", *missing), "(found = false)");
  // The delete event prints an empty value, so its pointer is set, unlike the missing key's answer
  // above.
  EXPECT_EQ(joined, "(operation = 0, subscriptionId = \"" + id + "\", key = \"g/x\", value = \"v\"), "
                    "(operation = 1, subscriptionId = \"" + id + "\", key = \"g/x\", value = \"\")");
}

}  // namespace
}  // namespace kyr::core::dispatch
