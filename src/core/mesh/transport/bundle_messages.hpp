#pragma once
// Wire forms of bundle traffic: the has and fetch requests and their replies, as single
// Cap'n Proto messages in the standard stream framing. Decoding treats the bytes as
// hostile: reader limits bound the traversal, and texts must be valid UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

struct BundleHasRequestMessage {
  std::string checksum;
  std::string request_id;
};

[[nodiscard]] std::vector<std::uint8_t> encode_bundle_has_request(const BundleHasRequestMessage& request);
[[nodiscard]] std::vector<std::uint8_t> encode_bundle_has_reply(bool found);
[[nodiscard]] std::vector<std::uint8_t> encode_bundle_fetch_request(const BundleFetchRequestMessage& request);
[[nodiscard]] std::vector<std::uint8_t> encode_bundle_fetch_reply(const BundleFetchReplyMessage& reply);
[[nodiscard]] std::vector<std::uint8_t> encode_error_reply(const ErrorReplyMessage& reply);

// InvalidMessageFormat for anything that is not such a message (also a text that is not
// UTF-8); Serialization with the reader's text for a malformed frame.
[[nodiscard]] TransportResult<BundleHasRequestMessage> decode_bundle_has_request(std::span<const std::uint8_t> bytes);
[[nodiscard]] TransportResult<bool> decode_bundle_has_reply(std::span<const std::uint8_t> bytes);
[[nodiscard]] TransportResult<BundleFetchRequestMessage> decode_bundle_fetch_request(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] TransportResult<BundleFetchReplyMessage> decode_bundle_fetch_reply(std::span<const std::uint8_t> bytes);
[[nodiscard]] TransportResult<ErrorReplyMessage> decode_error_reply(std::span<const std::uint8_t> bytes);

// The fetch reply of a handler's answer.
[[nodiscard]] inline BundleFetchReplyMessage to_reply(BundleFetchResponse response) {
  return {std::move(response.data), response.found, std::move(response.checksum)};
}

}  // namespace kyr::core::mesh
