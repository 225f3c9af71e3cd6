/*
 * Checks the mesh wire codec against a second implementation and against fixed bytes. A table
 * pairs a record encoded by our code with its text form in the schema language. A loop then has
 * the reference decoder read our bytes, our reader read them back, and our reader read what the
 * reference encoder makes of the same text. A smaller test compares whole messages in hex, which
 * pins the layout itself and not just the values. The cases are independent of one another, but a
 * failed encode ends the test that meets it.
 */
#include "core/mesh/transport/wire_format.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/formats/encoding.hpp"
#include "support/capnp_decode.hpp"
#include "support/capnp_encode.hpp"

namespace kyr::core::mesh {
namespace {

// Hex turns a mismatch in the golden test into two readable strings, where differing byte vectors
// would be hard to compare by eye.
std::string wire_hex(const Bytes& bytes) { return core::hex_encode(bytes); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives the forwarded registration case a record with nested and optional parts filled in. A field
// the codec forgot would come back empty and break the comparison, so a new metadata field should
// get a non-default value here and a matching piece in that case's text.
ModuleMetadata sample_metadata() {
  ModuleMetadata m;
  m.name = "calc";
  m.version = "1.2.0";
  m.runtime_type = RuntimeType::Process;
  m.config.settings = {{"mode", "fast"}};
  m.config.sections = {{"db", {{"url", "x"}}}};
  m.provides_services = {"add", "sub"};
  m.dependencies = {"log"};
  m.replication_factor = 3;
  m.wasm_path = std::filesystem::path("/m/calc.wasm");
  m.placement_constraints = {{PlacementConstraint::MinMemory{1024}},
                             {PlacementConstraint::MinCPU{2}},
                             {PlacementConstraint::MaxLatency{Duration{1, 500'000'000}}},
                             {PlacementConstraint::NodeLabels{{"zone=a"}}},
                             {PlacementConstraint::AntiAffinity{{ModuleId{"db", "2.0.0", "i1"}}}},
                             {PlacementConstraint::PreferredNodes{{"n2"}}}};
  m.platforms = {"linux"};
  m.bundle_checksum = "abc";
  // An optional size needs two wire fields: the text holds hasBundleSize = true next to bundleSize
  // = 77, so that a size of 0 can be told from no size.
  m.bundle_size = 77;
  m.signing_key_fingerprint = "fp";
  m.ext = {{"k", {1, 2}}};
  return m;
}

// One row of the table. The encode runs while the table is being built, so its failure is kept in
// the result and reported by the loop under the row's name. The text must match the reference
// decoder's output character for character, including field order and fields that hold defaults.
struct GoldenCase {
  std::string name;
  TransportResult<Bytes> ours;
  std::string schema;
  std::string type;
  std::string text;
  // Reads bytes (ours or the reference encoder's) and says whether they hold the record.
  std::function<bool(const Bytes&)> reads_back;
};

// Builds the reading half of a row. The closure holds its own copies of the expected record and of
// the decoder, because it is called after the expressions that made them are gone. It answers
// false both when decoding fails and when the record differs, so the two look alike in a test
// failure.
template <class T, class Decode>
std::function<bool(const Bytes&)> equals(T expected, Decode decode) {
  return [expected, decode](const Bytes& bytes) {
    auto got = decode(bytes);
    return got.has_value() && *got == expected;
  };
}

// Every request and reply of kinds 2 to 11: our bytes as the reference decoder reads them,
// and the reference encoder's bytes of the same text as our readers read them.
TEST(MeshWireFormatTest, EveryKindAgainstTheReferenceCodec) {
  // The numbers differ wherever neighbouring fields could be swapped: term 5, previous index 8,
  // previous term 4 and commit 7. With equal values a mix-up of two fields would pass unnoticed.
  const AppendEntriesRequest append{"n1", {{text_bytes("ab"), {}, 5, 9, 0}}, 5, 8, 4, 7};
  const VoteRequest vote{"n2", 6, 10, 5, 42, true, true};
  // The last chunk of a snapshot, with figures that agree: offset 3145728 plus the 4 bytes of
  // "snap" gives the total of 3145732, and the last flag is set.
  const InstallSnapshotRequest snapshot{7, "n1", 11, 6, text_bytes("snap"), 4, 3145728, 3145732, true, {{1, "a:1", 1}}};
  const ForwardedRegistration registration{"add", "n3", "c-5", sample_metadata()};
  // The time is 2 s plus 5,000,000 ns, so 2005 ms on the wire. It is a whole number of
  // milliseconds on purpose of the round trip: a finer part would be cut and the decoded record
  // would not equal this one.
  const ServiceRequest service{"calc", "c-1", {"t", text_bytes("p"), 3, Duration{2, 5'000'000}}};
  // Some rows are not plain copies of their record. The service request text has timeoutMs =
  // 30000, which the encoder supplies, since the record gives no timeout. An absent timestamp is
  // written as timestampMs = 0 and reads back as absent. A service error reply decodes to a
  // RemoteError, not to a ServiceResponse, and the expected value there carries the message but no
  // correlation id.
  const std::vector<GoldenCase> cases = {
      {"append entries", encode_append_entries(append), "mesh.capnp", "AppendEntries",
       R"((term = 5, leaderId = "n1", prevLogIndex = 8, prevLogTerm = 4, leaderCommit = 7, entries = [(term = 5, index = 9, entryType = 0, data = "ab", context = "")]))",
       equals(append, decode_append_entries)},
      {"append entries reply", encode_append_entries_reply({5, 9, true, 3, 12}), "mesh.capnp", "AppendEntriesReply",
       "(term = 5, success = true, matchedIndex = 9, rejected = 3, lastLogIndex = 12)",
       equals(AppendEntriesResponse{5, 9, true, 3, 12}, decode_append_entries_reply)},
      {"request vote", encode_request_vote(vote), "mesh.capnp", "RequestVote",
       R"((term = 6, candidateId = "n2", lastLogIndex = 10, lastLogTerm = 5, lastLogLeader = 42, preVote = true, disruptLeader = true))",
       equals(vote, decode_request_vote)},
      {"vote reply", encode_vote_reply({6, true, 1}), "mesh.capnp", "RequestVoteReply",
       "(term = 6, voteGranted = true, preVote = 1)", equals(VoteResponse{6, true, 1}, decode_vote_reply)},
      {"install snapshot", encode_install_snapshot(snapshot), "mesh.capnp", "InstallSnapshot",
       R"((term = 7, leaderId = "n1", lastIncludedIndex = 11, lastIncludedTerm = 6, data = "snap", confIndex = 4, offset = 3145728, totalLen = 3145732, last = true, servers = [(id = 1, address = "a:1", role = 1)]))",
       equals(snapshot, decode_install_snapshot_request)},
      {"install snapshot reply", encode_install_snapshot_reply({7, false, 5, 9}), "mesh.capnp", "InstallSnapshotReply",
       "(term = 7, success = false, rejected = 5, lastLogIndex = 9)",
       equals(InstallSnapshotResponse{7, false, 5, 9}, decode_install_snapshot_reply)},
      {"forwarded registration", encode_forwarded_registration(registration), "mesh.capnp", "ForwardedRegistration",
       R"((service = "add", targetNode = "n3", metadata = (name = "calc", version = "1.2.0", runtimeType = 2, config = (settings = [(key = "mode", value = "fast")], sections = [(name = "db", entries = [(key = "url", value = "x")])]), providesServices = ["add", "sub"], dependencies = ["log"], replicationFactor = 3, wasmPath = "/m/calc.wasm", placementConstraints = [(minMemory = 1024), (minCpu = 2), (maxLatencyMs = 1500), (nodeLabels = ["zone=a"]), (antiAffinity = ["db@2.0.0/i1"]), (preferredNodes = ["n2"])], platforms = ["linux"], bundleChecksum = "abc", hasBundleSize = true, bundleSize = 77, signingKeyFingerprint = "fp", ext = [(key = "k", value = "\001\002")]), correlationId = "c-5"))",
       equals(registration, decode_forwarded_registration)},
      {"forwarded registration reply", encode_forwarded_registration_reply({true, "", "c-5"}), "mesh.capnp",
       "ForwardedRegistrationReply", R"((success = true, error = "", correlationId = "c-5"))",
       equals(ForwardedRegistrationResult{true, "", "c-5"}, decode_forwarded_registration_reply)},
      {"service request", encode_service_request(service), "mesh.capnp", "ServiceRequest",
       R"((timeoutMs = 30000, correlationId = "c-1", service = "calc", message = (level = 3, timestampMs = 2005, topic = "t", payload = "p")))",
       equals(service, decode_service_request)},
      {"service reply", encode_service_reply("c-1", {ServiceResult::Reply{{"r", text_bytes("x"), 1, std::nullopt}}}),
       "mesh.capnp", "ServiceReply",
       R"((correlationId = "c-1", result = (reply = (level = 1, timestampMs = 0, topic = "r", payload = "x"))))",
       equals(MeshMessage{ServiceResponse{"c-1", {ServiceResult::Reply{{"r", text_bytes("x"), 1, std::nullopt}}}}},
              decode_service_reply)},
      {"service error reply", encode_service_reply("c-2", {ServiceResult::Error{"Service 'x' not found"}}), "mesh.capnp",
       "ServiceReply", R"((correlationId = "c-2", result = (error = (message = "Service \'x\' not found"))))",
       equals(MeshMessage{RemoteError{"Service 'x' not found"}}, decode_service_reply)},
      {"event publication reply", encode_event_publication_reply({"c-3", true, ""}), "mesh.capnp",
       "EventPublicationReply", R"((success = true, correlationId = "c-3", error = ""))",
       equals(EventPublicationAck{"c-3", true, ""}, decode_event_publication_reply)},
      {"registry query", encode_registry_query({"calc@1.0.0", "u-1"}), "mesh.capnp", "RegistryQuery",
       R"((moduleId = "calc@1.0.0", correlationId = "u-1"))", equals(RegistryQuery{"calc@1.0.0", "u-1"}, decode_registry_query)},
      {"registry query reply", encode_registry_query_reply({true, "{}", "", "u-1"}), "mesh.capnp", "RegistryQueryReply",
       R"((found = true, result = "{}", error = "", correlationId = "u-1"))",
       equals(RegistryQueryResult{true, "{}", "", "u-1"}, decode_registry_query_reply)},
      {"registry write", encode_registry_write({"w", "u-2"}), "mesh.capnp", "RegistryWrite",
       R"((payload = "w", correlationId = "u-2"))", equals(RegistryWrite{"w", "u-2"}, decode_registry_write)},
      {"registry write reply", encode_registry_write_reply({false, "no", "u-2"}), "mesh.capnp", "RegistryWriteReply",
       R"((success = false, error = "no", correlationId = "u-2"))",
       equals(RegistryWriteResult{false, "no", "u-2"}, decode_registry_write_reply)},
      {"bundle fetch", encode_bundle_fetch("sum"), "bundle_rpc.capnp", "BundleFetchRequest", R"((checksum = "sum"))",
       equals(std::string("sum"), decode_bundle_fetch)},
      {"bundle fetch reply", encode_bundle_fetch_reply({true, {1, 2}, "m"}), "bundle_rpc.capnp", "BundleFetchResponse",
       R"((found = true, data = "\001\002", message = "m"))",
       equals(BundleFetchReply{true, {1, 2}, "m"}, decode_bundle_fetch_reply)},
      {"bundle has", encode_bundle_has("sum"), "bundle_rpc.capnp", "BundleHasRequest", R"((checksum = "sum"))",
       equals(std::string("sum"), decode_bundle_has)},
      {"bundle has reply", encode_bundle_has_reply(true), "bundle_rpc.capnp", "BundleHasResponse", "(found = true)",
       equals(true, decode_bundle_has_reply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the dereferences below, which have no value to reach if encoding failed.
    // The fatal form leaves the whole test, so later rows do not run after such a failure.
    ASSERT_TRUE(c.ours.has_value());
    EXPECT_EQ(kyr::test::capnp_decode(c.schema, c.type, *c.ours), c.text);
    // Our own round trip is not enough by itself: an encoder and decoder that agree on a wrong
    // position would pass it. The reference decode above and the reference encode below each break
    // that agreement.
    EXPECT_TRUE(c.reads_back(*c.ours));
    EXPECT_TRUE(c.reads_back(kyr::test::capnp_encode(c.schema, c.type, c.text)));
  }
}

// The bytes themselves, for the structures whose places the layout fixes by offset.
TEST(MeshWireFormatTest, GoldenBytes) {
  // The values alone would not show a change in how a message is laid out, since a reader follows
  // pointers wherever they lead. Comparing the complete message also covers its framing, padding
  // and the order in which objects are placed.
  const std::vector<std::pair<TransportResult<Bytes>, std::string>> cases = {
      // Term at byte 0, the grant at bit 64.
      {encode_vote_reply({6, true}), "0000000003000000000000000200000006000000000000000100000000000000"},
      {encode_bundle_has("s"), "0000000003000000000000000000010001000000120000007300000000000000"},
      // Discriminant 2 at byte 0, the pattern at pointer 0.
      {encode_message_target_message(MessageTarget::broadcast("b")),
       "00000000040000000000000001000100020000000000000001000000120000006200000000000000"},
  };
  // Here bytes is still a result that may hold an error, so it is checked before it is
  // dereferenced.
  for (const auto& [bytes, expected] : cases) {
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(wire_hex(*bytes), expected);
  }
}

}  // namespace
}  // namespace kyr::core::mesh
