#include "core/mesh/transport/bundle_messages.hpp"

#include <gtest/gtest.h>

#include "core/formats/encoding.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::mesh {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) { return core::hex_encode(bytes); }
std::vector<std::uint8_t> unhex(std::string_view text) { return core::hex_decode(text).value(); }

// Peers read these layouts by position: the bytes are the wire format.
TEST(BundleMessagesTest, GoldenBytes) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {encode_bundle_fetch_request({"ab", "r1"}),
       "00000000050000000000000000000200050000001a000000050000001a00000061620000000000007231000000000000"},
      {encode_bundle_has_request({"ab", "r1"}),
       "00000000050000000000000000000200050000001a000000050000001a00000061620000000000007231000000000000"},
      {encode_bundle_has_reply(true), "000000000200000000000000010000000100000000000000"},
      {encode_bundle_has_reply(false), "000000000200000000000000010000000000000000000000"},
      {encode_bundle_fetch_reply({{1, 2}, true, "c"}),
       "0000000006000000000000000100020001000000000000000500000012000000050000001200000001020000000000006300000000000000"},
      {encode_error_reply({"m", ""}),
       "000000000500000000000000000002000500000012000000050000000a0000006d000000000000000000000000000000"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(hex(bytes), expected);
}

TEST(BundleMessagesTest, RoundTripsAndRefusals) {
  auto request = decode_bundle_fetch_request(encode_bundle_fetch_request({"sum", "id"}));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->checksum, "sum");
  EXPECT_EQ(request->request_id, "id");
  auto reply = decode_bundle_fetch_reply(encode_bundle_fetch_reply({{9, 8, 7}, true, "sum"}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data, (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_TRUE(reply->found);
  EXPECT_TRUE(decode_bundle_has_reply(encode_bundle_has_reply(true)).value());
  EXPECT_EQ(decode_error_reply(encode_error_reply({"boom", "d"})).value().message, "boom");

  // A checksum that is not UTF-8 is not passed on.
  auto bad = decode_bundle_has_request(encode_bundle_has_request({"\xff\xfe", "id"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Invalid message format");

  for (const auto& junk : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
                           unhex("00000000ffffff7f"), unhex("ffffffff0000000000000000")}) {
    auto decoded = decode_bundle_fetch_reply(junk);
    EXPECT_FALSE(decoded.has_value()) << hex(junk);
  }
}

TEST(TransportErrorTest, DisplayTexts) {
  const std::vector<std::pair<TransportError, std::string>> cases = {
      {TransportError::connection_failed("x"), "Connection failed: x"},
      {TransportError::tls("x"), "TLS error: x"},
      {TransportError::serialization("x"), "Serialization error: x"},
      {TransportError::network("x"), "Network error: x"},
      {TransportError::connection_limit_exceeded(), "Connection limit exceeded"},
      {TransportError::rate_limit_exceeded(), "Rate limit exceeded"},
      {TransportError::message_too_large(7), "Message too large: 7 bytes"},
      {TransportError::peer_not_found("n"), "Peer not found: n"},
      {TransportError::timeout(), "Timeout occurred"},
      {TransportError::shutdown(), "Transport shutdown"},
      {TransportError::invalid_message_format(), "Invalid message format"},
      {TransportError::io("x"), "IO error: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

class SlotTransport final : public CapnpTransport {
 public:
  std::vector<std::string> connected_peers() const override { return {}; }
  boost::asio::awaitable<TransportResult<MeshMessage>> send_mesh_message(std::string, MeshMessage) override {
    co_return std::unexpected(TransportError::shutdown());
  }
};

boost::asio::awaitable<bool> has_echo(std::string checksum, std::string requester) {
  co_return checksum == requester;
}

using TransportSlotTest = testing::RuntimeFixture;

TEST_F(TransportSlotTest, EmptySlotsAnswerNothingAndHandlersGetTheChecksumTwice) {
  SlotTransport transport;
  EXPECT_FALSE(run(transport.answer_bundle_has("c")));
  auto none = run(transport.answer_bundle_fetch("c"));
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.data.empty());
  EXPECT_TRUE(none.checksum.empty());
  transport.set_bundle_has_handler(std::make_shared<const BundleHasHandler>(has_echo));
  EXPECT_TRUE(run(transport.answer_bundle_has("c")));
}

}  // namespace
}  // namespace kyr::core::mesh
