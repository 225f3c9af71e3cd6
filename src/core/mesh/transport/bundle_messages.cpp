/*
 * Encodes and decodes the Cap'n Proto bodies by which nodes ask each other whether a bundle exists
 * and fetch it. Each encoder fills one schema root through wire::write_root, and its decoder reads
 * the same schema through wire::read_root, so a field added to one side needs the other too.
 * Requests carry just a checksum; the replies carry a found flag, and for a fetch also the data
 * and a message.
 */
#include "core/mesh/transport/bundle_messages.hpp"

#include "core/mesh/transport/wire_reading.hpp"
#include "schema/bundle_rpc.capnp.h"

namespace kyr::core::mesh {

namespace {
using wire::Utf8Rule;
// A whole bundle of 100 MiB and its framing, beyond the reader's default traversal limit.
constexpr std::uint64_t kFetchReplyTraversalWords = (std::uint64_t{128} << 20) / 8;
}  // namespace

TransportResult<Bytes> encode_bundle_fetch(const std::string& checksum) {
  return wire::write_root<schema::BundleFetchRequest>([&](auto root) { root.setChecksum(wire::text(checksum)); });
}

TransportResult<std::string> decode_bundle_fetch(std::span<const std::uint8_t> body) {
  return wire::read_root<schema::BundleFetchRequest, std::string>(
      body, [](schema::BundleFetchRequest::Reader r) -> TransportResult<std::string> {
        return wire::text_of(r.getChecksum(), Utf8Rule::Invalid);
      });
}

TransportResult<Bytes> encode_bundle_has(const std::string& checksum) {
  return wire::write_root<schema::BundleHasRequest>([&](auto root) { root.setChecksum(wire::text(checksum)); });
}

TransportResult<std::string> decode_bundle_has(std::span<const std::uint8_t> body) {
  return wire::read_root<schema::BundleHasRequest, std::string>(
      body, [](schema::BundleHasRequest::Reader r) -> TransportResult<std::string> {
        return wire::text_of(r.getChecksum(), Utf8Rule::Invalid);
      });
}

TransportResult<Bytes> encode_bundle_fetch_reply(const BundleFetchReply& reply) {
  return wire::write_root<schema::BundleFetchResponse>([&](auto root) {
    root.setFound(reply.found);
    root.setData(wire::as_kj(reply.data));
    root.setMessage(wire::text(reply.message));
  });
}

// The traversal limit is 128 MiB in 8-byte words, 16,777,216 of them; Cap'n Proto's default of 64
// MiB would reject a large bundle's reply.
TransportResult<BundleFetchReply> decode_bundle_fetch_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<schema::BundleFetchResponse, BundleFetchReply>(
      body,
      [](schema::BundleFetchResponse::Reader r) -> TransportResult<BundleFetchReply> {
        BundleFetchReply out;
        out.found = r.getFound();
        // Data sent along with found unset is ignored, so out.data stays empty then; the message
        // is read in both cases.
        if (out.found) out.data = wire::bytes_of(r.getData());
        out.message = wire::text_of(r.getMessage(), Utf8Rule::Serialization);
        return out;
      },
      kFetchReplyTraversalWords);
}

// A lone flag: the answer does not repeat the checksum, so the caller must know which request it
// belongs to.
TransportResult<Bytes> encode_bundle_has_reply(bool has) {
  return wire::write_root<schema::BundleHasResponse>([&](auto root) { root.setFound(has); });
}

TransportResult<bool> decode_bundle_has_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<schema::BundleHasResponse, bool>(
      body, [](schema::BundleHasResponse::Reader r) -> TransportResult<bool> { return r.getFound(); });
}

}  // namespace kyr::core::mesh
