// The endpoint registry's system-event payloads, byte for byte as the schema tool writes
// them from their text form.
#include "core/endpoints/system_event_codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/capnp_decode.hpp"

namespace kyr::core::endpoints {
namespace {

std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// `capnp encode schema/system_event.capnp SystemEvent` of
// (seconds = 1700000000, kind = (endpointRemoved = (seconds = 1700000000,
//  endpointId = "calc.endpoints.00ff", reason = "owner_unloaded"))).
constexpr std::string_view kRemoved =
    "000000000c000000000000000200010000f15365000000000900000000000000000000000100020000f153650000000005000000a2000000"
    "0d0000007a00000063616c632e656e64706f696e74732e3030666600000000006f776e65725f756e6c6f616465640000";
// (seconds = 5, kind = (endpointRegistered = (seconds = 5, endpointId = "e",
//  owner = "m@1.0.0/i", nodeId = "n", topicPattern = "t.*", requiredCapability = "cap"))).
constexpr std::string_view kRegistered =
    "0000000010000000000000000200010005000000000000000800000000000000000000000100050005000000000000001100000012000000"
    "110000005200000015000000120000001500000022000000150000002200000065000000000000006d40312e302e302f6900000000000000"
    "6e00000000000000742e2a00000000006361700000000000";

TEST(SystemEventCodecTest, KindsEightAndNineMatchTheSchemaTool) {
  auto removed = encode_endpoint_removed(1700000000, "calc.endpoints.00ff", "owner_unloaded");
  ASSERT_TRUE(removed);
  EXPECT_EQ(hex_of(*removed), kRemoved);

  EndpointRecord record;
  record.endpoint_id = "e";
  record.owner = ModuleId{"m", "1.0.0", "i"};
  record.node_id = "n";
  record.topic_pattern = "t.*";
  record.required_capability = "cap";
  auto registered = encode_endpoint_registered(5, record);
  ASSERT_TRUE(registered);
  EXPECT_EQ(hex_of(*registered), kRegistered);

  EXPECT_EQ(system_event_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-3))), 0u);
  EXPECT_EQ(system_event_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(5999))), 5u);
}

// The same golden bytes read back by the schema tool, so that they are what the schema
// says and not only what our encoder writes.
TEST(SystemEventCodecTest, TheSchemaToolDecodesKindsEightAndNine) {
  if (std::system("capnp --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "SKIPPED: the capnp tool is not installed, so the golden system events are not decoded";
  }
  EXPECT_EQ(kyr::test::capnp_decode("system_event.capnp", "SystemEvent", bytes_of_hex(kRemoved)),
            "(seconds = 1700000000, kind = (endpointRemoved = (seconds = 1700000000, "
            "endpointId = \"calc.endpoints.00ff\", reason = \"owner_unloaded\")))");
  EXPECT_EQ(kyr::test::capnp_decode("system_event.capnp", "SystemEvent", bytes_of_hex(kRegistered)),
            "(seconds = 5, kind = (endpointRegistered = (seconds = 5, endpointId = \"e\", owner = \"m@1.0.0/i\", "
            "nodeId = \"n\", topicPattern = \"t.*\", requiredCapability = \"cap\")))");
}

}  // namespace
}  // namespace kyr::core::endpoints
