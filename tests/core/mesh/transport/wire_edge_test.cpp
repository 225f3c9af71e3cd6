// Bodies written by hand: shorter structs than ours, values out of range, malformed
// messages. Each is read the way a peer built on another layout version would be.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/mesh/transport/wire_format.hpp"

namespace kyr::core::mesh {
namespace {

using Fill = std::function<void(capnp::AnyStruct::Builder)>;

// One message whose root struct has exactly the given sections.
Bytes hand_struct(std::uint16_t data_words, std::uint16_t pointers, const Fill& fill) {
  capnp::MallocMessageBuilder message;
  auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers);
  fill(root);
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

void put_u64(capnp::AnyStruct::Builder s, std::size_t offset, std::uint64_t v) {
  std::memcpy(s.getDataSection().begin() + offset, &v, sizeof v);
}
void put_u16(capnp::AnyStruct::Builder s, std::size_t offset, std::uint16_t v) {
  std::memcpy(s.getDataSection().begin() + offset, &v, sizeof v);
}
void put_text(capnp::AnyStruct::Builder s, unsigned index, const std::string& text) {
  s.getPointerSection()[index].setAs<capnp::Text>(capnp::Text::Reader(text.data(), text.size()));
}

TEST(MeshWireEdgeTest, ModuleMetadataFromShorterStructs) {
  // One data word: runtime 7 reads as Wasm, bit 8 set gives a size of 0.
  auto one_word = hand_struct(1, 2, [](auto s) {
    s.getDataSection()[0] = 7;
    s.getDataSection()[1] = 1;
    put_text(s, 0, "m");
    put_text(s, 1, "");
  });
  auto m = decode_module_metadata_message(one_word);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "m");
  EXPECT_EQ(m->runtime_type, RuntimeType::Wasm);
  EXPECT_EQ(m->bundle_size, std::optional<std::uint64_t>(0));
  EXPECT_EQ(m->wasm_path, std::nullopt);
  EXPECT_EQ(m->bundle_checksum, std::nullopt);
  EXPECT_TRUE(m->config.settings.empty());
  EXPECT_TRUE(m->ext.empty());

  // No data section: no size at all, and the runtime is sandboxed.
  auto none = decode_module_metadata_message(hand_struct(0, 0, [](auto) {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->bundle_size, std::nullopt);
  EXPECT_EQ(none->runtime_type, RuntimeType::Wasm);

  // Bit 8 clear: byte 8 is not a size.
  auto clear = decode_module_metadata_message(hand_struct(2, 0, [](auto s) { put_u64(s, 8, 99); }));
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(clear->bundle_size, std::nullopt);
}

TEST(MeshWireEdgeTest, NestedRecordsAndTheirRefusals) {
  struct Case {
    std::string name;
    std::function<std::string()> outcome;
    std::string expected;
  };
  auto target = [](const Bytes& b) {
    auto t = decode_message_target_message(b);
    return t ? t->debug_string() : t.error().to_string();
  };
  auto result = [](const Bytes& b) {
    auto r = decode_service_result_message(b);
    return r ? std::to_string(r->value.index()) : r.error().to_string();
  };
  auto metadata = [](const Bytes& b) {
    auto m = decode_module_metadata_message(b);
    return m ? std::string("ok") : m.error().to_string();
  };
  const std::vector<Case> cases = {
      {"reply target ignores its pointer", [&] { return target(hand_struct(1, 1, [](auto s) { put_u16(s, 0, 3); put_text(s, 0, "x"); })); }, "Reply"},
      {"target beyond the union", [&] { return target(hand_struct(1, 1, [](auto s) { put_u16(s, 0, 5); })); },
       "Serialization error: Invalid MessageTarget union: 5"},
      {"target text not UTF-8", [&] { return target(hand_struct(1, 1, [](auto s) { put_text(s, 0, "\xff"); })); },
       "Serialization error: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"target without data reads as a service", [&] { return target(hand_struct(0, 1, [](auto s) { put_text(s, 0, "svc"); })); },
       "Service(\"svc\")"},
      {"result beyond the union", [&] { return result(hand_struct(1, 1, [](auto s) { put_u16(s, 0, 6); })); },
       "Invalid message format"},
      {"result without data is none", [&] { return result(hand_struct(0, 0, [](auto) {})); }, "0"},
      {"constraint beyond the union",
       [&] {
         // A MinMemory whose discriminant, just after the value, is patched to 6.
         ModuleMetadata m;
         m.placement_constraints = {{PlacementConstraint::MinMemory{0x1122334455667788}}};
         auto bytes = encode_module_metadata_message(m).value();
         const Bytes value = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
         auto at = std::search(bytes.begin(), bytes.end(), value.begin(), value.end());
         at[8] = 6;
         return metadata(bytes);
       },
       "Invalid message format"},
      {"constraint with one data word is a minimum memory",
       [&] {
         ModuleMetadata m;
         m.placement_constraints = {{PlacementConstraint::MinMemory{5}}};
         auto back = decode_module_metadata_message(encode_module_metadata_message(m).value());
         return back && back->placement_constraints == m.placement_constraints ? std::string("ok") : std::string("bad");
       },
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome(), c.expected) << c.name;
}

TEST(MeshWireEdgeTest, ShortRepliesReadAsDefaults) {
  auto append = decode_append_entries_reply(hand_struct(1, 0, [](auto s) { put_u64(s, 0, 9); }));
  ASSERT_TRUE(append.has_value());
  EXPECT_EQ(*append, (AppendEntriesResponse{9, 0, false}));
  auto vote = decode_vote_reply(hand_struct(0, 0, [](auto) {}));
  ASSERT_TRUE(vote.has_value());
  EXPECT_EQ(*vote, (VoteResponse{0, false}));
  EXPECT_EQ(decode_bundle_has_reply(hand_struct(0, 0, [](auto) {})).value(), false);
  auto snapshot = decode_install_snapshot(hand_struct(0, 0, [](auto) {}));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->term, 0u);
  // The content of a fetch reply is taken only when found is set.
  auto fetch = decode_bundle_fetch_reply(hand_struct(1, 2, [](auto s) {
    s.getPointerSection()[0].template setAs<capnp::Data>(capnp::Data::Reader(reinterpret_cast<const kj::byte*>("ab"), 2));
  }));
  ASSERT_TRUE(fetch.has_value());
  EXPECT_FALSE(fetch->found);
  EXPECT_TRUE(fetch->data.empty());
}

TEST(MeshWireEdgeTest, ServiceMessageLevelsAndTimes) {
  for (const auto& [level, expected] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 2}, {1, 1}, {4, 4}, {5, 2}, {9, 2}}) {
    ServiceRequest request{"s", "c", {"t", {}, level, std::nullopt}};
    auto decoded = decode_service_request(encode_service_request(request).value());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->message.level, expected) << int(level);
    EXPECT_EQ(decoded->message.timestamp, std::nullopt);
  }
  ServiceResult deferred{ServiceResult::Deferred{"tok", Duration{2, 900'000}}};
  auto back = decode_service_result_message(encode_service_result_message(deferred).value());
  ASSERT_TRUE(back.has_value());
  // Sub-millisecond parts are cut: 2.0009 s travels as 2000 ms.
  EXPECT_EQ(std::get<ServiceResult::Deferred>(back->value).delay, (Duration{2, 0}));
}

TEST(MeshWireEdgeTest, TextsThatAreNotUtf8) {
  AppendEntriesRequest append;
  append.leader_id = "\xc3";
  EXPECT_EQ(decode_append_entries(encode_append_entries(append).value()).error().to_string(), "Invalid message format");
  ServiceRequest request{"svc", "c", {"\xe2\x82", {}, 2, std::nullopt}};
  EXPECT_EQ(decode_service_request(encode_service_request(request).value()).error().to_string(),
            "Serialization error: Invalid UTF-8: incomplete utf-8 byte sequence from index 0");
}

TEST(MeshWireEdgeTest, MalformedBodies) {
  const auto good = encode_bundle_has("sum").value();
  auto trailing = good;
  trailing.insert(trailing.end(), 8, 0);
  auto short_body = good;
  short_body.resize(good.size() - 8);
  // 600 segments, each claiming a gigabyte.
  Bytes bomb(4 + 600 * 4 + 4, 0xff);
  bomb[0] = 0x57;
  bomb[1] = 0x02;
  bomb[2] = bomb[3] = 0;
  // A list pointer claiming 2^29 elements inside a one-word segment.
  const Bytes huge_list = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff};
  for (const auto& body : std::vector<Bytes>{{}, {1, 2, 3}, trailing, short_body, bomb, huge_list}) {
    auto decoded = decode_bundle_has(body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), "Invalid message format");
  }
}

// 32 bytes whose entry list claims two million empty elements: read as they are, each
// would become an entry of its own.
TEST(MeshWireEdgeTest, ListsOfEmptyElementsAreRefused) {
  const Bytes append = {0,    0, 0, 0, 3, 0, 0, 0,   // one segment of three words
                        0,    0, 0, 0, 0, 0, 2, 0,   // root: no data, two pointers
                        0,    0, 0, 0, 0, 0, 0, 0,   // leader id: null
                        0x21, 0, 0, 0, 0, 0, 0, 1};  // entries: 2^21 void elements
  auto decoded = decode_append_entries(append);
  ASSERT_FALSE(decoded.has_value()) << decoded->entries.size();
  EXPECT_EQ(decoded.error().to_string(), "Invalid message format");
  // A real list of entries still reads.
  AppendEntriesRequest many;
  many.leader_id = "n1";
  many.entries.resize(50);
  EXPECT_EQ(decode_append_entries(encode_append_entries(many).value()).value().entries.size(), 50u);

  // A snapshot request whose server list is millions of empty structs in 96 bytes (found
  // by fuzzing): refused, not read into as many servers.
  const Bytes snapshot = {
      0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00,
      0xff, 0xe1, 0xff, 0xff, 0xff, 0xff, 0x3b, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x02,
      0x00, 0x00, 0xef, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff,
      0xff, 0x53, 0x74, 0x39, 0x65, 0x78, 0x63, 0x65, 0x70, 0x74, 0x69, 0x3d, 0x6e, 0x00, 0x20, 0x53,
      0x76, 0x39, 0x65, 0x78, 0x63, 0x65, 0x70, 0x74, 0x69, 0x6f, 0x6e, 0x0c, 0x72, 0x65, 0x72, 0x69,
  };
  auto servers = decode_install_snapshot_request(snapshot);
  ASSERT_FALSE(servers.has_value()) << servers->servers.size();
  EXPECT_EQ(servers.error().to_string(), "Invalid message format");
}

TEST(MeshWireEdgeTest, EventEnvelopeTravelsFieldByField) {
  // The event bus's envelope: pointers 0 to 8 and the two data fields are carried,
  // pointers 9 to 11 are not.
  auto envelope = hand_struct(2, 12, [](auto s) {
    put_u64(s, 0, 1234);
    s.getDataSection()[8] = 2;
    put_text(s, 0, "topic");
    put_text(s, 11, "trace");
  });
  EventPublication publication{"c-9", std::make_shared<const Bytes>(envelope)};
  auto body = encode_event_publication(publication);
  ASSERT_TRUE(body.has_value());
  auto decoded = decode_event_publication(*body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->correlation_id, "c-9");
  auto expected = hand_struct(2, 12, [](auto s) {
    put_u64(s, 0, 1234);
    s.getDataSection()[8] = 2;
    put_text(s, 0, "topic");
  });
  auto rebuilt = *decoded->envelope;
  // Same fields; the rebuilt message writes empty texts and data where the source had
  // none, so compare what a reader sees.
  capnp::FlatArrayMessageReader r1(kj::arrayPtr(reinterpret_cast<const capnp::word*>(rebuilt.data()), rebuilt.size() / 8));
  auto root = r1.getRoot<capnp::AnyStruct>();
  EXPECT_EQ(root.getPointerSection()[0].getAs<capnp::Text>(), "topic");
  EXPECT_TRUE(root.getPointerSection()[11].isNull());
  std::uint64_t word0 = 0;
  std::memcpy(&word0, root.getDataSection().begin(), 8);
  EXPECT_EQ(word0, 1234u);
  EXPECT_EQ(root.getDataSection()[8], 2);
  (void)expected;

  for (const auto& [bytes, text] : std::vector<std::pair<Bytes, std::string>>{
           {{1, 2, 3}, "Serialization error: Failed to deserialize event envelope: message of 3 bytes is not whole words"},
       }) {
    auto refused = encode_event_publication({"c", std::make_shared<const Bytes>(bytes)});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), text);
  }
}

}  // namespace
}  // namespace kyr::core::mesh
