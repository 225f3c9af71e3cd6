/*
 * Pins the binary form of a command envelope: the exact header bytes, a full round trip, and the
 * refusal of anything that is not precisely one envelope. The tests start from one sample whose
 * values force the long integer encodings, or from bytes assembled by hand.
 */
#include "core/mesh/raft/command_envelope.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kyr::core::mesh {
namespace {

CommandEnvelope sample_envelope() {
  CommandEnvelope env;
  env.term = 300;
  env.leader_id = std::numeric_limits<std::uint64_t>::max();
  env.proposed_at_ms = -5;
  // Distinct non-zero bytes make a shifted or reordered id visible and let it count as present.
  for (std::size_t i = 0; i < env.request_id.size(); ++i) env.request_id[i] = static_cast<std::uint8_t>(i + 1);
  env.command = KyrCommand{KyrCommand::KvPut{"m", "k", {1, 2, 3}, 1'700'000'000}};
  return env;
}

TEST(CommandEnvelope, RoundTripsAndFixesTheHeaderBytes) {
  auto env = sample_envelope();
  auto bytes = encode_command_envelope(env);
  ASSERT_TRUE(bytes);
  // term 300 = FB 2C 01; u64 max = FD + 8 x FF; -5 zigzag = 9; then the id.
  const std::vector<std::uint8_t> head{0xFB, 0x2C, 0x01, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 1};
  ASSERT_GE(bytes->size(), head.size());
  // The last byte of `head` is the first id byte, so the id follows the time directly, with no
  // length in front. 300 is 0x012C, stored low byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + static_cast<long>(head.size())), head);
  auto back = decode_command_envelope(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, env);
  EXPECT_TRUE(back->has_request_id());
  // An id of all zeros stands for no id.
  env.request_id.fill(0);
  EXPECT_FALSE(env.has_request_id());
}

TEST(CommandEnvelope, RefusesEveryCutAndTrailingBytes) {
  auto bytes = encode_command_envelope(sample_envelope());
  ASSERT_TRUE(bytes);
  // Stops one byte short of the full size, since the whole buffer is valid.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(decode_command_envelope(std::span(bytes->data(), n))) << "cut at " << n;
  }
  auto longer = *bytes;
  longer.push_back(0);
  auto refused = decode_command_envelope(longer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid command envelope: 1 bytes after the command");
}

TEST(CommandEnvelope, RefusesAPayloadThatIsNotACommand) {
  // Header, zero id, then payload kind 0 (blank).
  std::vector<std::uint8_t> bytes{1, 1, 0};
  bytes.resize(bytes.size() + 16, 0);
  bytes.push_back(0);
  auto refused = decode_command_envelope(bytes);
  ASSERT_FALSE(refused);
  // The header is complete, so the refusal concerns the payload kind and not a cut.
  EXPECT_EQ(refused.error().kind, EnvelopeError::Kind::NotACommand);
}

}  // namespace
}  // namespace kyr::core::mesh
