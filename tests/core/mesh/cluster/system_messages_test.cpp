/*
 * Exercises the Cap'n Proto payloads of the join, peer update and label update messages in both
 * directions. Small helpers build structs slot by slot without the schema, which lets the tests
 * hand the readers wrong pointer kinds, broken texts and unusual sizes. Damaged framing and
 * unreadable ids or addresses must be refused with a text naming the message and field, whereas
 * missing slots and odd labels are read leniently. The remaining tests cover round trips, payloads
 * written by a separate encoder, and the envelopes and reply that carry the payloads.
 */
#include "core/mesh/cluster/system_messages.hpp"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "schema/mesh_system.capnp.h"
#include "support/capnp_decode.hpp"
#include "support/capnp_encode.hpp"

namespace kyr::core::mesh::system_messages_test {

using Builder = capnp::AnyStruct::Builder;

// A message whose root is a struct of the given sizes, its slots filled by `fill`: lets a
// case write what our writers never would.
Bytes raw_struct(std::uint16_t data_words, std::uint16_t pointers, const std::function<void(Builder)>& fill) {
  capnp::MallocMessageBuilder message;
  // Slots that `fill` leaves alone stay zero or null, which a reader sees as the field's default.
  auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers);
  fill(root);
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  // `bytes` is only a view into `words`, so the content has to be copied out before the array goes
  // away.
  return Bytes(bytes.begin(), bytes.end());
}

// The Text setter adds the terminating NUL but does not check the encoding, so invalid UTF-8 can
// be written through it.
void set_text(Builder s, unsigned slot, std::string_view bytes) {
  s.getPointerSection()[slot].setAs<capnp::Text>(capnp::Text::Reader(bytes.data(), bytes.size()));
}
// A byte list without the terminating NUL.
void set_data(Builder s, unsigned slot, std::string_view bytes) {
  s.getPointerSection()[slot].setAs<capnp::Data>(
      capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
}
// Puts a struct pointer where a reader expects a text or a list.
void set_struct(Builder s, unsigned slot) { s.getPointerSection()[slot].initAsAnyStruct(1, 0); }

// Labels as a struct list of `count` entries, each (key, value) as bytes.
void set_labels(Builder s, unsigned slot, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Each entry has no data words and two pointers, the key in slot 0 and the value in slot 1.
  auto list = s.getPointerSection()[slot].initAsListOfAnyStruct(0, 2, static_cast<unsigned>(entries.size()));
  for (unsigned i = 0; i < entries.size(); ++i) {
    set_text(list[i], 0, entries[i].first);
    set_text(list[i], 1, entries[i].second);
  }
}

// Folds the three result types into one string. A payload that reads well gives "<read>", which
// matches none of the expected texts, so an unexpected success fails its case. Names other than
// "join" and "peer" go to the label reader.
std::string failure_of(const std::string& reader, const Bytes& payload) {
  if (reader == "join") {
    auto r = read_cluster_join_request(payload);
    return r ? "<read>" : r.error();
  }
  if (reader == "peer") {
    auto r = read_peer_update(payload);
    return r ? "<read>" : r.error();
  }
  auto r = read_label_update(payload);
  return r ? "<read>" : r.error();
}

// 0xff can never occur in UTF-8 and follows one good byte, hence "1 bytes from index 1" in the
// expected error.
constexpr std::string_view kBadUtf8 = "n\xff";

TEST(SystemMessages, ReadersRefuseWithTheirOwnTexts) {
  struct Case {
    std::string reader;
    std::string name;
    Bytes payload;
    std::string prefix;  // the whole text when `exact`
    bool exact = false;
  };
  // Two pointers and no data fit a join request. The label cases use it too: they spoil slot 0,
  // the node id, and the expected error is about that field, although slot 1 holds an address text
  // where the labels would be.
  const auto two_texts = [](unsigned bad_slot, const std::function<void(Builder, unsigned)>& spoil) {
    return raw_struct(0, 2, [&](Builder s) {
      set_text(s, 0, "n1");
      set_text(s, 1, "127.0.0.1:1");
      // Runs after the good texts are set, so it overwrites one slot and the other stays readable;
      // the error can then be blamed on that slot alone.
      spoil(s, bad_slot);
    });
  };
  // A peer update has one data word for the Raft id and a third pointer for the labels, left null
  // here.
  const auto peer = [](unsigned bad_slot, const std::function<void(Builder, unsigned)>& spoil) {
    return raw_struct(1, 3, [&](Builder s) {
      set_text(s, 0, "n1");
      set_text(s, 1, "127.0.0.1:1");
      spoil(s, bad_slot);
    });
  };
  const auto as_struct = [](Builder s, unsigned slot) { set_struct(s, slot); };
  const auto no_nul = [](Builder s, unsigned slot) { set_data(s, slot, "ab"); };
  const auto bad_utf8 = [](Builder s, unsigned slot) { set_text(s, slot, kBadUtf8); };
  const std::string utf8_error = "invalid utf-8 sequence of 1 bytes from index 1";
  // 16 bytes are two whole words, so the length check passes and the refusal has to come from the
  // content.
  const Bytes garbage(16, 0xff);
  // The framing is sound, but the root pointer leads to a list instead of a struct.
  const Bytes list_root = [] {
    capnp::MallocMessageBuilder message;
    message.getRoot<capnp::AnyPointer>().setAs<capnp::Text>("root is a text");
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return Bytes(bytes.begin(), bytes.end());
  }();
  auto trailing = *encode_cluster_join_request({"n1", "127.0.0.1:1"});
  // Exactly one word is added: the length remains a multiple of 8, so the payload gets past the
  // whole-words check and fails as trailing bytes.
  trailing.insert(trailing.end(), 8, 0);
  const Bytes odd(13, 0);

  const std::vector<Case> cases = {
      {"join", "empty", {}, "Invalid join request payload: message is empty", true},
      {"peer", "empty", {}, "Invalid peer update payload: message is empty", true},
      {"label", "empty", {}, "Invalid label update payload: message is empty", true},
      {"join", "garbage", garbage, "Invalid join request payload: "},
      {"peer", "garbage", garbage, "Invalid peer update payload: "},
      {"label", "garbage", garbage, "Invalid label update payload: "},
      {"join", "not words", odd, "Invalid join request payload: 13 bytes is not a whole number of words", true},
      {"join", "trailing word", trailing, "Invalid join request payload: bytes after the end of the message", true},
      {"peer", "root no struct", list_root, "Invalid peer update payload: "},
      {"join", "node_id struct", two_texts(0, as_struct), "Missing node_id in join request: "},
      {"join", "node_id no NUL", two_texts(0, no_nul), "Missing node_id in join request: "},
      {"join", "node_id utf8", two_texts(0, bad_utf8), "Invalid node_id in join request: " + utf8_error, true},
      {"join", "address struct", two_texts(1, as_struct), "Missing address in join request: "},
      {"join", "address utf8", two_texts(1, bad_utf8), "Invalid address in join request: " + utf8_error, true},
      {"peer", "node_id no NUL", peer(0, no_nul), "Missing node_id in peer update: "},
      {"peer", "node_id utf8", peer(0, bad_utf8), "Invalid node_id in peer update: " + utf8_error, true},
      {"peer", "address struct", peer(1, as_struct), "Missing address in peer update: "},
      {"peer", "address utf8", peer(1, bad_utf8), "Invalid address in peer update: " + utf8_error, true},
      {"label", "node_id struct", two_texts(0, as_struct), "Missing node_id in label update: "},
      {"label", "node_id utf8", two_texts(0, bad_utf8), "Invalid node_id in label update: " + utf8_error, true},
  };
  for (const auto& c : cases) {
    const auto got = failure_of(c.reader, c.payload);
    if (c.exact) {
      EXPECT_EQ(got, c.prefix) << c.reader << " " << c.name;
    } else {
      // For inexact cases the text must go on after the prefix, so some detail is required without
      // pinning its wording.
      EXPECT_TRUE(got.starts_with(c.prefix) && got.size() > c.prefix.size()) << c.reader << " " << c.name << ": " << got;
    }
  }
}

// The address is read only after the node id: a message with both wrong names the node id.
TEST(SystemMessages, TheNodeIdFailsFirst) {
  const auto payload = raw_struct(0, 2, [](Builder s) {
    set_text(s, 0, kBadUtf8);
    set_struct(s, 1);
  });
  EXPECT_TRUE(read_cluster_join_request(payload).error().starts_with("Invalid node_id in join request: "));
}

// The payloads come from an encoder driven by the schema file, so a slot mix-up shared by our own
// writer and reader, which a round trip would hide, shows up here.
TEST(SystemMessages, ReadsWhatAnotherEncoderWrote) {
  const auto join = kyr::test::capnp_encode("mesh_system.capnp", "ClusterJoinRequest",
                                            R"((nodeId = "node-2", address = "[::1]:7001"))");
  EXPECT_EQ(read_cluster_join_request(join), (ClusterJoinRequest{"node-2", "[::1]:7001"}));
  const auto peer = kyr::test::capnp_encode(
      "mesh_system.capnp", "PeerUpdate",
      R"((raftId = 16045690984833335023, nodeId = "node-3", address = "10.0.0.3:7000", labels = [(key = "zone", value = "a")]))");
  // The decimal id in the text equals 0xdeadbeefdeadbeef. It lies above the signed 64-bit maximum,
  // so it must be carried as unsigned.
  EXPECT_EQ(read_peer_update(peer), (PeerUpdate{0xdeadbeefdeadbeefULL, "node-3", "10.0.0.3:7000", {{"zone", "a"}}}));
  const auto label = kyr::test::capnp_encode("mesh_system.capnp", "LabelUpdate",
                                             R"((nodeId = "node-4", labels = [(key = "k", value = "v")]))");
  EXPECT_EQ(read_label_update(label), (LabelUpdate{"node-4", {{"k", "v"}}}));
}

TEST(SystemMessages, WritersRoundTrip) {
  const ClusterJoinRequest join{"node-1", "127.0.0.1:7000"};
  EXPECT_EQ(read_cluster_join_request(*encode_cluster_join_request(join)), join);
  // Covers the largest Raft id and a label whose value is empty, which must come back as an entry
  // and not vanish.
  const PeerUpdate peer{UINT64_MAX, "node-2", "[fe80::1]:9", {{"a", "1"}, {"b", ""}}};
  EXPECT_EQ(read_peer_update(*encode_peer_update(peer)), peer);
  const LabelUpdate label{"node-3", {{"region", "eu"}, {"tier", "gold"}}};
  EXPECT_EQ(read_label_update(*encode_label_update(label)), label);
  // Texts keep inner NUL bytes; the node id check above the reader refuses them.
  const ClusterJoinRequest nul{std::string("a\0b", 3), ""};
  // The explicit length 3 keeps the characters after the NUL; constructing from the literal alone
  // would stop at "a".
  EXPECT_EQ(read_cluster_join_request(*encode_cluster_join_request(nul)), nul);
}

TEST(SystemMessages, PeerUpdateWithoutLabelsLeavesThePointerNull) {
  const auto payload = *encode_peer_update({1, "n1", "127.0.0.1:1", {}});
  // The reader counts in 8-byte words and does not copy, so `payload` has to outlive it.
  capnp::FlatArrayMessageReader reader(
      kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(payload.data()), payload.size() / 8));
  // Looks at the pointer itself because our reader gives an empty map for a null pointer and for
  // an empty list alike.
  EXPECT_FALSE(reader.getRoot<schema::mesh_system::PeerUpdate>().hasLabels());
}

// Everything here must read successfully: absent slots become defaults, extra ones are ignored,
// and labels that cannot be read are dropped without failing the whole update.
TEST(SystemMessages, LenientReadsOfOddButReadableStructs) {
  struct Case {
    std::string name;
    Bytes payload;
    PeerUpdate want;
  };
  const std::vector<Case> cases = {
      {"null texts, no data section", raw_struct(0, 0, [](Builder) {}), PeerUpdate{}},
      {"newer sender: more words and pointers",
       raw_struct(3, 6,
                  [](Builder s) {
                    // The first word is the Raft id; the two further words belong to no field the
                    // reader knows.
                    s.getDataSection()[0] = 7;
                    set_text(s, 0, "n1");
                    set_text(s, 1, "a:1");
                    set_labels(s, 2, {{"k", "v"}});
                    // Slots 0 to 2 are the known pointers, so this text must leave no trace in the
                    // result.
                    set_text(s, 5, "ignored");
                  }),
       PeerUpdate{7, "n1", "a:1", {{"k", "v"}}}},
      {"labels: later key wins, unreadable entries dropped",
       raw_struct(1, 3,
                  [](Builder s) {
                    set_text(s, 0, "n1");
                    // Of the five entries, 0 sets k to "first", 1 is dropped for its value, 2
                    // replaces k with "second", 3 is dropped for its key, and 4 has a key only.
                    // Two labels remain.
                    auto list = s.getPointerSection()[2].initAsListOfAnyStruct(0, 2, 5);
                    set_text(list[0], 0, "k");
                    set_text(list[0], 1, "first");
                    set_text(list[1], 0, "bad");
                    set_text(list[1], 1, kBadUtf8);
                    set_text(list[2], 0, "k");
                    set_text(list[2], 1, "second");
                    set_data(list[3], 0, "no-nul");
                    set_text(list[4], 0, "empty-value");  // value null: empty
                  }),
       PeerUpdate{0, "n1", "", {{"k", "second"}, {"empty-value", ""}}}},
      {"labels pointer is a text",
       raw_struct(1, 3,
                  [](Builder s) {
                    set_text(s, 0, "n1");
                    set_text(s, 2, "zone=a");
                  }),
       PeerUpdate{0, "n1", "", {}}},
      {"labels pointer is a struct",
       raw_struct(1, 3,
                  [](Builder s) {
                    set_text(s, 0, "n1");
                    set_struct(s, 2);
                  }),
       PeerUpdate{0, "n1", "", {}}},
      {"labels: a list of texts",
       raw_struct(1, 3,
                  [](Builder s) {
                    set_text(s, 0, "n1");
                    // The elements are null pointers instead of structs, so no entry has a key or
                    // value slot to read.
                    auto list = s.getPointerSection()[2].initAsAnyList(capnp::ElementSize::POINTER, 2);
                    (void)list;
                  }),
       PeerUpdate{0, "n1", "", {}}},
      // A million empty entries in a few words: read as no labels, not looped over.
      {"labels: count beyond the message",
       raw_struct(1, 3,
                  [](Builder s) {
                    set_text(s, 0, "n1");
                    // Entries of size zero take no room in the message, so a count of 1,048,576
                    // costs the sender nothing; the reader must not spend work in proportion to
                    // it.
                    s.getPointerSection()[2].initAsListOfAnyStruct(0, 0, 1u << 20);
                  }),
       PeerUpdate{0, "n1", "", {}}},
  };
  for (const auto& c : cases) {
    const auto got = read_peer_update(c.payload);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SystemMessages, EnvelopesNameTheMessageWithAFreshCorrelationId) {
  // Matches a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    MeshMessage message;
    // Built from the same input as `message`, so that only a fresh UUID can make the two
    // correlation ids differ.
    MeshMessage again;
    std::string name;
    std::string prefix;
    std::uint8_t level;
  };
  const Bytes payload{1, 2, 3};
  const std::vector<Case> cases = {
      {cluster_join_message("node-1", payload), cluster_join_message("node-1", payload), "__cluster_join",
       "join-node-1-", 3},
      {peer_update_message(payload), peer_update_message(payload), "__peer_update", "peer-update-", 3},
      {label_update_message(payload), label_update_message(payload), "__label_update", "label-update-", 2},
  };
  for (const auto& c : cases) {
    const auto& request = std::get<ServiceRequest>(c.message);
    EXPECT_EQ(request.service, c.name);
    EXPECT_EQ(request.message.topic, c.name);
    EXPECT_EQ(request.message.level, c.level) << c.name;
    EXPECT_EQ(request.message.payload, payload);
    // Has to stop the test on failure: `substr` below throws if the id is shorter than the prefix.
    ASSERT_TRUE(request.correlation_id.starts_with(c.prefix)) << request.correlation_id;
    EXPECT_TRUE(std::regex_match(request.correlation_id.substr(c.prefix.size()), uuid)) << request.correlation_id;
    EXPECT_NE(request.correlation_id, std::get<ServiceRequest>(c.again).correlation_id);
  }
}

TEST(SystemMessages, JoinReplyIsASuccessWithAnEmptyMessage) {
  const auto reply = cluster_join_reply();
  ASSERT_TRUE(reply.has_value());
  const auto& message = std::get<ServiceResult::Reply>(reply->value).message;
  EXPECT_EQ(message.topic, "__cluster_join_response");
  EXPECT_EQ(message.level, 2);
  // Decoding through the schema file checks the reply's bytes without relying on the code that
  // wrote them.
  EXPECT_EQ(kyr::test::capnp_decode("mesh_system.capnp", "ClusterJoinResponse", message.payload),
            "(success = true, message = \"\")");
}

}  // namespace kyr::core::mesh::system_messages_test
