#pragma once
// Wire forms of bundle traffic (mesh kinds 10 and 11): the has and fetch requests and
// their replies. Errors as in wire_format.hpp.
#include <cstdint>
#include <span>
#include <string>

#include "core/mesh/transport/mesh_message.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

// A fetch answer; `data` is taken only when `found` is set.
struct BundleFetchReply {
  bool found = false;
  Bytes data;
  std::string message;
  bool operator==(const BundleFetchReply&) const = default;
};

[[nodiscard]] TransportResult<Bytes> encode_bundle_fetch(const std::string& checksum);
[[nodiscard]] TransportResult<std::string> decode_bundle_fetch(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_bundle_has(const std::string& checksum);
[[nodiscard]] TransportResult<std::string> decode_bundle_has(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_bundle_fetch_reply(const BundleFetchReply& reply);
[[nodiscard]] TransportResult<BundleFetchReply> decode_bundle_fetch_reply(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_bundle_has_reply(bool has);
[[nodiscard]] TransportResult<bool> decode_bundle_has_reply(std::span<const std::uint8_t> body);

}  // namespace kyr::core::mesh
