#include "core/types/log_entry_codec.hpp"

#include "support/sample_commands.hpp"
#include "hex_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kyr::core {
namespace {

using namespace samples;

using Cmd = KyrCommand;
using PC = PlacementConstraint;

using kyr::test::hex;

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> encode(const KyrCommand& command) {
  ByteWriter w;
  auto s = encode_command(command, w);
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(w).take();
}

ResultOf<KyrCommand, CodecError> decode(const std::vector<std::uint8_t>& bytes) {
  ByteReader r(bytes);
  return decode_command(r);
}

Entry normal_entry(KyrCommand command, std::uint64_t term = 1, std::uint64_t node = 1, std::uint64_t index = 5) {
  return Entry{LogId{LeaderId{term, node}, index}, EntryPayload{EntryPayload::Normal{std::move(command)}}};
}

TEST(LogEntryCodecTest, SamplesCoverEveryVariant) {
  std::set<std::size_t> indices;
  for (const auto& [name, command] : sample_commands()) indices.insert(command.index());
  EXPECT_EQ(indices.size(), KyrCommand::kVariantCount);
}

TEST(LogEntryCodecTest, EveryVariantRoundTripsInBothForms) {
  for (const auto& [name, command] : sample_commands()) {
    SCOPED_TRACE(name);
    auto bytes = encode(command);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], command.index()) << "variant index leads";
    auto back = decode(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, command);

    Entry entry = normal_entry(command, 300, 1ULL << 40, 1ULL << 33);
    auto stored = encode_log_entry(entry);
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto read = decode_log_entry(*stored);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, entry);
  }
}

TEST(LogEntryCodecTest, EveryTruncationFailsWithEndOfInput) {
  for (const auto& [name, command] : sample_commands()) {
    SCOPED_TRACE(name);
    auto bytes = encode(command);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = decode(prefix);
      ASSERT_FALSE(r) << "prefix of " << len << " bytes decoded";
      EXPECT_EQ(r.error().kind(), CodecError::Kind::EndOfInput) << len << ": " << r.error().to_string();
    }
  }
}

// ---- worked byte vectors ----

TEST(LogEntryCodecTest, KvDeleteEntryGoldenBytes) {
  Entry entry = normal_entry(KyrCommand{Cmd::KvDelete{"a", "k"}}, 1, 1, 5);
  auto stored = encode_log_entry(entry);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, hex("01 01 05 01 07 01 61 01 6B"));
  EXPECT_EQ(decode_log_entry(*stored).value(), entry);

  ByteWriter network;
  ASSERT_TRUE(encode_entry_payload(entry.payload, network));
  EXPECT_EQ(network.bytes(), hex("01 07 01 61 01 6B"));
  ByteReader r(network.bytes());
  EXPECT_EQ(decode_entry_payload(r).value(), entry.payload);
}

TEST(LogEntryCodecTest, BlankEntryGoldenBytes) {
  Entry entry{LogId{LeaderId{2, 3}, 7}, EntryPayload{EntryPayload::Blank{}}};
  EXPECT_EQ(encode_log_entry(entry).value(), hex("02 03 07 00"));
  ByteWriter network;
  ASSERT_TRUE(encode_entry_payload(entry.payload, network));
  EXPECT_EQ(network.bytes(), hex("00"));
  EXPECT_EQ(decode_log_entry(hex("02 03 07 00")).value(), entry);
}

TEST(LogEntryCodecTest, MembershipGoldenBytes) {
  Membership m{{{2, 1}}, {{2, BasicNode{"b:2"}}, {1, BasicNode{"a:1"}}}};
  const auto golden = hex("02 01 02 01 02 02 01 03 61 3A 31 02 03 62 3A 32");
  ByteWriter w;
  ASSERT_TRUE(encode_entry_payload(EntryPayload{m}, w));
  EXPECT_EQ(w.bytes(), golden);
  ByteReader r(golden);
  EXPECT_EQ(decode_entry_payload(r).value(), EntryPayload{m});

  // A node id repeated within a voter set is kept once.
  auto repeated = hex("01 03 05 05 01 00");
  ByteReader rr(repeated);
  auto back = decode_membership(rr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->configs, (std::vector<std::set<std::uint64_t>>{{1, 5}}));
}

TEST(LogEntryCodecTest, OptionsAndEmptyValuesGoldenBytes) {
  EXPECT_EQ(encode(KyrCommand{Cmd::KvCompareAndSwap{"a", "k", std::nullopt, {}}}),
            hex("08 01 61 01 6B 00 00"));
  EXPECT_EQ(encode(KyrCommand{Cmd::KvCompareAndSwap{"a", "k", Bytes{}, {}}}), hex("08 01 61 01 6B 01 00 00"));
  EXPECT_EQ(encode(KyrCommand{Cmd::UpdateTrustPolicy{"", {}, std::string(), {}, {}, {}, {}}}),
            hex("0D 00 00 01 00 00 00 00 00"));
  EXPECT_EQ(encode(KyrCommand{Cmd::KvPut{"m", "k", {0xAB}, 1'700'000'000}}),
            hex("05 01 6D 01 6B 01 AB FC 00 E2 A7 CA"));
}

TEST(LogEntryCodecTest, UuidAndFixedKeyGoldenBytes) {
  EXPECT_EQ(encode(KyrCommand{Cmd::UnregisterEventSubscription{uuid(0)}}),
            hex("10 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"));
  // The 32-byte public key is raw, with no length in front.
  TrustPolicy p;
  p.public_key.fill(0xEE);
  auto bytes = encode(KyrCommand{Cmd::AddTrustPolicy{p}});
  std::vector<std::uint8_t> expected = hex("0C 00");
  expected.insert(expected.end(), 32, 0xEE);
  expected = cat(expected, hex("00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(bytes, expected);
}

struct GoldenCase {
  const char* name;
  KyrCommand command;
  const char* bytes;
};

// One entry per map and distinct values per field, so the bytes pin the
// field order of every record.
TEST(LogEntryCodecTest, RecordFieldOrderGoldenBytes) {
  ModuleMetadata md;
  md.name = "m";
  md.version = "1";
  md.runtime_type = RuntimeType::Wasm;
  md.config = ModuleConfig{{{"s", "v"}}, {{"g", {{"k", "x"}}}}};
  md.provides_services = {"p"};
  md.dependencies = {"d"};
  md.replication_factor = 3;
  md.wasm_path = std::filesystem::path("w");
  md.placement_constraints = {PC{PC::MinMemory{300}},       PC{PC::MinCPU{2}},
                              PC{PC::MaxLatency{{1, 5}}},   PC{PC::NodeLabels{{"l"}}},
                              PC{PC::AntiAffinity{{ModuleId{"a", "b", "c"}}}}, PC{PC::PreferredNodes{{"n"}}}};
  md.platforms = {"x"};
  md.bundle_checksum = "c";
  md.bundle_size = 7;
  md.ext = {{"e", {1, 2}}};

  TrustPolicy tp;
  tp.fingerprint = "f";
  tp.public_key.fill(0xAA);
  tp.name = "n";
  tp.tier = TrustTier::Vendor;
  tp.on_revoke = OnRevokePolicy::Quarantine;
  tp.contact = "c";
  tp.added_at = 1;
  tp.added_by = "b";
  tp.notes = "o";
  tp.revoked = true;
  tp.revoked_at = -1;
  const std::string key_bytes = [] {
    std::string k;
    for (int i = 0; i < 32; ++i) k += " AA";
    return k;
  }();
  const std::string policy_bytes = "0C 01 66" + key_bytes + " 01 6E 02 01 01 01 63 02 01 62 00 01 01 6F 01 01 01 00";

  const GoldenCase cases[] = {
      {"RegisterModule",
       KyrCommand{Cmd::RegisterModule{ModuleId{"m", "1", "i"}, "n", md, "h", 9, {"t"}}},
       "00 01 6D 01 31 01 69 01 6E"
       " 01 6D 01 31 01 01 01 73 01 76 01 01 67 01 01 6B 01 78 01 01 70 01 01 64 03 01 01 77"
       " 06 00 FB 2C 01 01 02 02 01 05 03 01 01 6C 04 01 01 61 01 62 01 63 05 01 01 6E"
       " 01 01 78 01 01 63 01 07 00 01 01 65 02 01 02"
       " 01 68 09 01 01 74"},
      {"AddTrustPolicy", KyrCommand{Cmd::AddTrustPolicy{tp}}, policy_bytes.c_str()},
      {"RegisterModuleWithConfig",
       KyrCommand{Cmd::RegisterModuleWithConfig{
           "a", "b",
           DeploymentConfig{"a", "b", 2, {"p"}, {{"k", ConfigValue{std::uint32_t{70000}}}},
                            {{"n", {{"q", ConfigValue{std::string("s")}}}}}}}},
       "0A 01 61 01 62 01 61 01 62 02 01 01 70 01 01 6B 01 FC 70 11 01 00 01 01 6E 01 01 71 02 01 73"},
      {"RegisterEventSubscription",
       KyrCommand{Cmd::RegisterEventSubscription{
           uuid(0), SubscriptionMetadata{uuid(0x20), ModuleId{"a", "b", "c"}, "t", "n", TimePoint{10, 5}}}},
       "0F 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
       " 10 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 01 61 01 62 01 63 01 74 01 6E 0A 05"},
      {"GrantCapabilities",
       KyrCommand{Cmd::GrantCapabilities{"m", "v", {"c"}, 5, ActorContext{"f", "n", "s"}}},
       "1D 01 6D 01 01 76 01 01 63 01 0A 01 66 01 6E 01 01 73"},
      {"KvBatch",
       KyrCommand{Cmd::KvBatch{"m", {KvBatchOp{KvBatchOp::Put{"k", {1}}}, KvBatchOp{KvBatchOp::Delete{"j"}}}, 7}},
       "09 01 6D 02 00 01 6B 01 01 01 01 6A 0E"},
      {"AddOperator", KyrCommand{Cmd::AddOperator{Operator{"f", "n", "p", {"c"}, 1, 2}}},
       "11 01 66 01 6E 01 70 01 01 63 02 04"},
      {"ReplaceModulePlacement",
       KyrCommand{Cmd::ReplaceModulePlacement{ModuleId{"a", "b", "c"}, "f", "n", {"x", "y"}}},
       "17 01 61 01 62 01 63 01 66 01 6E 02 01 78 01 79"},
      {"MarkNodeFailed", KyrCommand{Cmd::MarkNodeFailed{"n", "r", -2}}, "18 01 6E 01 72 03"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.command), hex(c.bytes)) << c.name;
    EXPECT_EQ(decode(hex(c.bytes)).value(), c.command) << c.name;
  }
}

TEST(LogEntryCodecTest, RuntimeTypeNumbersAreNativeWasmProcess) {
  const std::pair<RuntimeType, std::uint8_t> cases[] = {
      {RuntimeType::Native, 0}, {RuntimeType::Wasm, 1}, {RuntimeType::Process, 2}};
  for (const auto& [type, number] : cases) {
    ModuleMetadata m;
    m.runtime_type = type;
    auto bytes = encode(KyrCommand{Cmd::UpdateModule{ModuleId{}, "", 0, m}});
    // index, id (3 empty texts), checksum, size, name, version, then the runtime type.
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes[8], number) << runtime_type_name(type);
  }
}

TEST(LogEntryCodecTest, ReaderAcceptsWideIndexFormsWhereTheyFit) {
  // FB 07 00 is variant index 7.
  EXPECT_EQ(decode(hex("FB 07 00 01 61 01 6B")).value(), (KyrCommand{Cmd::KvDelete{"a", "k"}}));
  // FD as a variant index is refused...
  EXPECT_EQ(decode(hex("FD 07 00 00 00 00 00 00 00 01 61 01 6B")).error().to_string(),
            "invalid integer type: expected u32, found u64");
  // ...but is a valid 64-bit index of the log id.
  auto entry = decode_log_entry(hex("01 01 FD 07 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->log_id.index, 7u);
}

TEST(LogEntryCodecTest, TrailingBytesAreIgnored) {
  auto entry = decode_log_entry(hex("01 01 05 01 07 01 61 01 6B FF FF 00"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->payload, (EntryPayload{EntryPayload::Normal{KyrCommand{Cmd::KvDelete{"a", "k"}}}}));
}

TEST(LogEntryCodecTest, TimeValuesAreNormalisedOnRead) {
  // MaxLatency of 1 s and 1,500,000,000 ns reads as 2 s and 500,000,000 ns. UpdateModule with
  // empty id, checksum, size, and metadata fields up to a one-element constraint list.
  auto bytes = hex("04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 02 01 FC 00 2F 68 59 00 00 00 00 00");
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  const auto& md = std::get<Cmd::UpdateModule>(back->value).new_metadata;
  ASSERT_EQ(md.placement_constraints.size(), 1u);
  EXPECT_EQ(std::get<PC::MaxLatency>(md.placement_constraints[0].value).value, (Duration{2, 500'000'000}));

  // Subscription time 10 s + 1,500,000,000 ns reads as 11 s + 500,000,000 ns.
  auto sub = cat(hex("0F 10"), std::vector<std::uint8_t>(16, 0));
  sub = cat(sub, hex("10"));
  sub.insert(sub.end(), 16, 0);
  sub = cat(sub, hex("00 00 00 00 00 0A FC 00 2F 68 59"));
  auto s = decode(sub);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(std::get<Cmd::RegisterEventSubscription>(s->value).metadata.created_at, (TimePoint{11, 500'000'000}));
}

TEST(LogEntryCodecTest, WriterNormalisesTimeValues) {
  ModuleMetadata md;
  md.placement_constraints = {PC{PC::MaxLatency{Duration{1, 1'500'000'000}}}};
  auto back = decode(encode(KyrCommand{Cmd::UpdateModule{ModuleId{}, "", 0, md}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<PC::MaxLatency>(std::get<Cmd::UpdateModule>(back->value).new_metadata.placement_constraints[0].value)
                .value,
            (Duration{2, 500'000'000}));

  SubscriptionMetadata sm;
  sm.created_at = TimePoint{-1, 1'500'000'000};  // 0.5 s after the epoch
  auto sb = decode(encode(KyrCommand{Cmd::RegisterEventSubscription{uuid(0), sm}}));
  ASSERT_TRUE(sb);
  EXPECT_EQ(std::get<Cmd::RegisterEventSubscription>(sb->value).metadata.created_at, (TimePoint{0, 500'000'000}));
}

TEST(LogEntryCodecTest, DeserializeOperatorReadsTheAddOperatorRecord) {
  Operator op{"fp", "bob", "pem", {"a", "b"}, -7, 1'700'000'000};
  auto bytes = encode(KyrCommand{Cmd::AddOperator{op}});
  ByteReader r(std::span<const std::uint8_t>(bytes).subspan(1));
  EXPECT_EQ(deserialize_operator(r).value(), op);
  EXPECT_EQ(r.remaining(), 0u);
}

// ---- reader failures ----

std::vector<std::uint8_t> subscription_with_time(const std::string& time) {
  auto b = cat(hex("0F 10"), std::vector<std::uint8_t>(16, 0));
  b.push_back(0x10);
  b.insert(b.end(), 16, 0);
  return cat(b, cat(hex("01 61 01 62 01 63 01 74 01 6E"), hex(time)));
}

// A RegisterModule whose metadata's constraint list starts with `tail`.
std::vector<std::uint8_t> metadata_with_constraints(const std::string& tail) {
  return cat(hex("00 01 61 01 62 01 63 01 6E 01 6D 01 76 00 00 00 00 00 00 00"), hex(tail));
}

// A RegisterModuleWithConfig whose cluster config holds one value under "k".
std::vector<std::uint8_t> config_value(const std::string& value) {
  return cat(hex("0A 01 61 01 62 01 61 01 62 01 00 01 01 6B"), hex(value));
}

std::vector<std::uint8_t> trust_policy_with(const std::string& tier_and_on) {
  auto b = hex("0C 01 66");
  b.insert(b.end(), 32, 0);
  return cat(b, cat(hex("01 6E"), hex(tier_and_on)));
}

struct FailureCase {
  const char* name;
  std::vector<std::uint8_t> command;
  const char* error;
};

TEST(LogEntryCodecTest, MalformedCommandsFailWithTheirTexts) {
  const FailureCase cases[] = {
      {"command index 40", hex("28"), "invalid value: integer `40`, expected variant index 0 <= i < 32"},
      {"command index 32", hex("20"), "invalid value: integer `32`, expected variant index 0 <= i < 32"},
      {"command index u128", hex("FE"), "invalid integer type: expected u32, found u128"},
      {"command index reserved", hex("FF"), "invalid integer type: expected u32, found reserved tag 255"},
      {"batch op 2", hex("09 01 61 01 02 01 6B"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"runtime type 3", hex("00 01 61 01 62 01 63 01 6E 01 6D 01 76 03"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"trust tier 4", trust_policy_with("04 00"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"on revoke 3", trust_policy_with("00 03"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"constraint 6", metadata_with_constraints("01 06 00"),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"MinCPU wider than 32 bits", metadata_with_constraints("01 01 FD 00 00 00 00 01 00 00 00"),
       "invalid integer type: expected u32, found u64"},
      {"option tag 2", hex("0D 01 66 02"), "unexpected variant of an optional value: found 2, allowed 0 to 1"},
      {"truth value 2", config_value("03 02"), "invalid truth value: found 2, expected 0 or 1"},
      {"invalid UTF-8", hex("07 01 FF 01 6B"), "invalid UTF-8 in text"},
      {"uuid of 15 bytes", cat(hex("10 0F"), std::vector<std::uint8_t>(15, 0)),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"uuid of 17 bytes", cat(hex("10 11"), std::vector<std::uint8_t>(17, 0)),
       "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"duration overflow", metadata_with_constraints("01 02 FD FF FF FF FF FF FF FF FF FC 00 CA 9A 3B"),
       "overflow deserializing Duration"},
      {"time epoch offset overflow", subscription_with_time("FD FF FF FF FF FF FF FF FF FC 00 CA 9A 3B"),
       "overflow deserializing SystemTime epoch offset"},
      {"time beyond range", subscription_with_time("FD 00 00 00 00 00 00 00 80 00"),
       "overflow deserializing SystemTime"},
      {"config value kind 5", config_value("05"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"config U16 wider", config_value("00 FC 00 00 01 00"), "invalid integer type: expected u16, found u32"},
      {"text past the end", hex("07 01 61 05 6B"), "unexpected end of input: 4 more byte(s) needed"},
      {"huge list count", hex("09 01 61 FD FF FF FF FF FF FF FF 7F 01"),
       "unexpected end of input: 9223372036854775806 more byte(s) needed"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.command);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(LogEntryCodecTest, LatestRepresentableTimeReads) {
  auto r = decode(subscription_with_time("FD FF FF FF FF FF FF FF 7F FC FF C9 9A 3B"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::get<Cmd::RegisterEventSubscription>(r->value).metadata.created_at,
            (TimePoint{std::numeric_limits<std::int64_t>::max(), 999'999'999}));
}

TEST(LogEntryCodecTest, MalformedPayloadsAndEntries) {
  auto bad_kind = hex("03");
  ByteReader r(bad_kind);
  EXPECT_EQ(decode_entry_payload(r).error().to_string(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  auto wide_kind = hex("FD 00 00 00 00 00 00 00 00");
  ByteReader w(wide_kind);
  EXPECT_EQ(decode_entry_payload(w).error().to_string(), "invalid integer type: expected u32, found u64");

  auto entry = decode_log_entry(hex("01 01 05 01 28"));
  ASSERT_FALSE(entry);
  EXPECT_FALSE(entry.error().is_write());
  EXPECT_EQ(entry.error().to_string(),
            "Failed to deserialize entry: invalid value: integer `40`, expected variant index 0 <= i < 32");
  EXPECT_EQ(decode_log_entry(hex("01 01")).error().to_string(),
            "Failed to deserialize entry: unexpected end of input: 1 more byte(s) needed");
}

// ---- configuration values ----

ConfigValue nested(std::size_t levels) {
  ConfigValue v{std::uint16_t{1}};
  for (std::size_t i = 1; i < levels; ++i) v = ConfigValue{ConfigValue::Map{{"k", std::move(v)}}};
  return v;
}

std::vector<std::uint8_t> nested_bytes(std::size_t levels) {
  std::vector<std::uint8_t> out = hex("0A 01 61 01 62 01 61 01 62 01 00 01 01 6B");
  for (std::size_t i = 1; i < levels; ++i) out = cat(out, hex("04 01 01 6B"));
  return cat(out, hex("00 01 00"));
}

TEST(LogEntryCodecTest, ConfigValueNestingIsCapped) {
  auto deep = [](std::size_t levels) {
    DeploymentConfig d{"a", "b", 1, {}, {{"k", nested(levels)}}, {}};
    return KyrCommand{Cmd::RegisterModuleWithConfig{"a", "b", d}};
  };
  const auto at_limit = deep(kMaxConfigValueDepth);
  auto bytes = encode(at_limit);
  EXPECT_EQ(bytes, nested_bytes(kMaxConfigValueDepth));
  EXPECT_EQ(decode(bytes).value(), at_limit);

  // Too deep to write: refused, and the writer keeps what it held before.
  ByteWriter w;
  w.put_u8(0x42);
  auto s = encode_command(deep(kMaxConfigValueDepth + 1), w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "configuration value nested deeper than 128 levels");
  EXPECT_EQ(w.bytes(), hex("42"));

  // Too deep to read, from bytes another writer could have sent.
  auto r = decode(nested_bytes(kMaxConfigValueDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Kind::NestingTooDeep);
}

TEST(LogEntryCodecTest, ConfigValueKindsAreTagged) {
  // Each kind reads back as itself, including a U32 holding a small number.
  const std::pair<ConfigValue, const char*> cases[] = {
      {ConfigValue{std::uint16_t{8080}}, "00 FB 90 1F"},
      {ConfigValue{std::uint32_t{5}}, "01 05"},
      {ConfigValue{std::string("8080")}, "02 04 38 30 38 30"},
      {ConfigValue{true}, "03 01"},
      {ConfigValue{ConfigValue::Map{{"x", ConfigValue{false}}}}, "04 01 01 78 03 00"},
  };
  for (const auto& [value, value_bytes] : cases) {
    DeploymentConfig d{"a", "b", 1, {}, {{"k", value}}, {}};
    KyrCommand command{Cmd::UpdateModuleConfig{"a", "b", d}};
    auto bytes = encode(command);
    EXPECT_EQ(bytes, cat(hex("0B 01 61 01 62 01 61 01 62 01 00 01 01 6B"), cat(hex(value_bytes), hex("00"))))
        << value_bytes;
    EXPECT_EQ(decode(bytes).value(), command) << value_bytes;
  }
}

TEST(LogEntryCodecTest, RepeatedMapKeyKeepsTheLastValue) {
  // Two cluster-config entries under the key "k".
  auto bytes = hex("0A 01 61 01 62 01 61 01 62 01 00 02 01 6B 00 01 01 6B 00 02 00");
  auto r = decode(bytes);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& cfg = std::get<Cmd::RegisterModuleWithConfig>(r->value).deployment_config.cluster_config;
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg.at("k"), ConfigValue{std::uint16_t{2}});
}

// ---- writer failures ----

struct WriteFailureCase {
  const char* name;
  KyrCommand command;
  const char* error;
};

TEST(LogEntryCodecTest, ValuesThatCannotBeReadBackAreNotWritten) {
  SubscriptionMetadata before_epoch;
  before_epoch.created_at = TimePoint{-1, 0};
  ModuleMetadata bad_path = minimal_metadata();
  bad_path.wasm_path = std::filesystem::path("/srv/\xFF.wasm");
  ModuleMetadata overflow = minimal_metadata();
  overflow.placement_constraints = {
      PC{PC::MaxLatency{Duration{std::numeric_limits<std::uint64_t>::max(), 1'000'000'000}}}};
  SubscriptionMetadata time_overflow;
  time_overflow.created_at = TimePoint{std::numeric_limits<std::int64_t>::max(), 1'000'000'000};

  const WriteFailureCase cases[] = {
      {"time before epoch", KyrCommand{Cmd::RegisterEventSubscription{uuid(0), before_epoch}},
       "Failed to serialize entry: SystemTime must be later than UNIX_EPOCH"},
      {"path not UTF-8", KyrCommand{Cmd::UpdateModule{ModuleId{}, "", 0, bad_path}},
       "Failed to serialize entry: path contains invalid UTF-8 characters"},
      {"text not UTF-8", KyrCommand{Cmd::KvDelete{"a", "\xC3"}},
       "Failed to serialize entry: text contains invalid UTF-8 characters"},
      {"duration overflow", KyrCommand{Cmd::UpdateModule{ModuleId{}, "", 0, overflow}},
       "Failed to serialize entry: overflow serializing Duration"},
      {"time overflow", KyrCommand{Cmd::RegisterEventSubscription{uuid(0), time_overflow}},
       "Failed to serialize entry: overflow serializing SystemTime"},
  };
  for (const auto& c : cases) {
    auto r = encode_log_entry(normal_entry(c.command));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is_write()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kyr::core
