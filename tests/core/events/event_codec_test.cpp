// The encoded event: byte-exact against the schema tool's own encoding, and safe on
// hostile input.
#include "core/events/event_codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kyr::core {
namespace {

// Reads two digits per byte, so "1a" becomes 26. A leftover single digit at the end would be
// dropped, and std::stoi throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Made with `capnp encode schema/event.capnp Event` from the text form of each event.
constexpr std::string_view kAllFields =
    "000000001a0000000000000002000c0040222018240a060002000000000000002d0000005a000000310000001a00000031000000720000"
    "003500000022000000350000002200000000000000000000000000000000000000000000000000000000000000000000002500000082000000"
    "290000004200000029000000420000006f72646572732e6e6577000000000000010203000000000073686f703a312e322e302f693700000063"
    "2d3100000000006b2d390000000000000102030405060708090a0b0c0d0e0f10111213141516172021222324252627";
// Belongs to the event named bare in the encoding test; the two must be changed together, and a
// change of the schema means making this text again with the tool.
constexpr std::string_view kNoOptionals =
    "00000000130000000000000002000c00000000000000000000000000000000002d000000120000002d000000020000002900000022000000"
    "290000000a000000290000000a000000000000000000000000000000000000000000000000000000000000000000000019000000020000001500"
    "000002000000110000000200000074000000000000006d3a31000000000000000000000000000000000000000000";

// The counterpart of kAllFields, so each value here is tied to those bytes. The ids use separate
// byte ranges, so swapping span_id with parent_span_id would be noticed, and the timestamp has
// digits down to the microsecond, so rounding to milliseconds would be too.
Event full_event() {
  Event e;
  e.topic = "orders.new";
  e.source = ModuleId{"shop", "1.2.0", "i7"};
  e.correlation_id = "c-1";
  e.idempotency_key = "k-9";
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  e.trace_id = std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  e.span_id = std::array<std::uint8_t, 8>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  e.parent_span_id = std::array<std::uint8_t, 8>{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
  e.delivery_guarantee = DeliveryGuarantee::ExactlyOnce;
  return e;
}

TEST(EventCodecTest, EncodingMatchesTheSchemaToolByteForByte) {
  auto full = serialize_event(full_event());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, from_hex(kAllFields));

  // Absent options are empty texts and zero-length data, never null pointers; an empty
  // instance leaves no trailing slash.
  Event bare;
  bare.topic = "t";
  bare.source = ModuleId{"m", "1", ""};
  bare.payload = std::make_shared<const std::vector<std::uint8_t>>();
  // The epoch itself is the earliest time that encodes; one second before it, tried below, is
  // refused with an error instead of wrapping round to a huge unsigned value.
  bare.timestamp = std::chrono::system_clock::time_point{};
  auto none = serialize_event(bare);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, from_hex(kNoOptionals));

  bare.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(-1));
  EXPECT_EQ(serialize_event(bare).error(), "Invalid timestamp: time is before the Unix epoch");
}

// Decodes the schema tool's bytes, not the output of serialize_event, so a mistake made alike in
// encoder and decoder cannot cancel out.
TEST(EventCodecTest, DecodingRestoresEveryField) {
  const auto original = full_event();
  auto decoded = deserialize_event(from_hex(kAllFields));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->topic, original.topic);
  EXPECT_EQ(decoded->source, original.source);
  EXPECT_EQ(decoded->correlation_id, original.correlation_id);
  EXPECT_EQ(decoded->idempotency_key, original.idempotency_key);
  EXPECT_EQ(decoded->timestamp, original.timestamp);
  // Compares the contents, since the two events hold separate buffers and their pointers differ.
  EXPECT_EQ(*decoded->payload, *original.payload);
  EXPECT_EQ(decoded->trace_id, original.trace_id);
  EXPECT_EQ(decoded->span_id, original.span_id);
  EXPECT_EQ(decoded->parent_span_id, original.parent_span_id);
  EXPECT_EQ(decoded->delivery_guarantee, original.delivery_guarantee);
  // Decoding leaves the request context null.
  EXPECT_EQ(decoded->context, nullptr);
}

TEST(EventCodecTest, HostileInputIsRefusedNotRead) {
  const auto good = from_hex(kAllFields);
  // Starts from a fresh copy of the good message each time, so every patched case differs from it
  // in one byte only.
  auto patched = [](std::size_t offset, std::uint8_t value) {
    auto bytes = from_hex(kAllFields);
    bytes[offset] = value;
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  // The cases reach different checks. Dropping 3 bytes breaks the 8-byte word size of Cap'n Proto,
  // whereas the first 64 bytes are eight whole words and must be refused because the content is
  // incomplete. Offset 4 is where the message framing holds the size of the first segment.
  const Case cases[] = {
      {"empty", {}},
      {"not whole words", std::vector<std::uint8_t>(good.begin(), good.end() - 3)},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 64)},
      {"segment larger than the message", patched(4, 0xff)},
      {"guarantee byte out of range", patched(24, 3)},
  };
  // EXPECT rather than ASSERT, so one wrongly accepted input does not hide the others.
  for (const auto& c : cases) EXPECT_FALSE(deserialize_event(c.bytes)) << c.name;

  // Random damage anywhere must never crash or read outside the buffer (run under ASan).
  std::mt19937 rng(7);
  // The generator's fixed seed gives the same damage on every run, so a failure can be repeated.
  // Each round damages a new copy.
  for (int i = 0; i < 2000; ++i) {
    auto bytes = good;
    // The value is drawn before the position, as C++17 evaluates the right side of an assignment
    // first. The result of decoding is ignored because a damaged message may still be valid, for
    // instance when only payload bytes changed.
    for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    (void)deserialize_event(bytes);
  }
}

}  // namespace
}  // namespace kyr::core
