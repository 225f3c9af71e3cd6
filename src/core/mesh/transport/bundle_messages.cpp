#include "core/mesh/transport/bundle_messages.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstring>
#include <optional>

#include "core/formats/utf8.hpp"
#include "schema/bundle_rpc.capnp.h"

namespace kyr::core::mesh {

namespace {

// Bounds what a peer's message may make the reader visit: a whole bundle of 100 MiB
// plus framing.
constexpr std::uint64_t kTraversalLimitWords = (std::uint64_t{128} << 20) / 8;
constexpr int kNestingLimit = 64;

std::vector<std::uint8_t> to_bytes(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

kj::ArrayPtr<const kj::byte> as_kj(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const kj::byte*>(data.data()), data.size()};
}

std::optional<std::string> text_of(capnp::Text::Reader text) {
  std::string_view view(text.begin(), text.size());
  if (!core::is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

// Reads one message from `bytes` (copied to aligned words) and hands its root to `fn`.
template <class Root, class Out, class Fn>
TransportResult<Out> read_root(std::span<const std::uint8_t> bytes, Fn&& fn) {
  if (bytes.size() % sizeof(capnp::word) != 0 || bytes.empty()) {
    return std::unexpected(TransportError::invalid_message_format());
  }
  std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.data(), bytes.data(), bytes.size());
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  try {
    capnp::FlatArrayMessageReader reader(kj::ArrayPtr<const capnp::word>(words.data(), words.size()), options);
    std::optional<Out> out = fn(reader.getRoot<Root>());
    if (!out) return std::unexpected(TransportError::invalid_message_format());
    return std::move(*out);
  } catch (const kj::Exception& e) {
    return std::unexpected(TransportError::serialization(e.getDescription().cStr()));
  } catch (const std::exception& e) {
    return std::unexpected(TransportError::serialization(e.what()));
  }
}

}  // namespace

std::vector<std::uint8_t> encode_bundle_has_request(const BundleHasRequestMessage& request) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::BundleHasRequest>();
  root.setChecksum(request.checksum);
  root.setRequestId(request.request_id);
  return to_bytes(message);
}

std::vector<std::uint8_t> encode_bundle_has_reply(bool found) {
  capnp::MallocMessageBuilder message;
  message.initRoot<schema::BundleHasResponse>().setFound(found);
  return to_bytes(message);
}

std::vector<std::uint8_t> encode_bundle_fetch_request(const BundleFetchRequestMessage& request) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::BundleFetchRequest>();
  root.setChecksum(request.checksum);
  root.setRequestId(request.request_id);
  return to_bytes(message);
}

std::vector<std::uint8_t> encode_bundle_fetch_reply(const BundleFetchReplyMessage& reply) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::BundleFetchResponse>();
  root.setFound(reply.found);
  root.setData(as_kj(reply.data));
  root.setChecksum(reply.checksum);
  return to_bytes(message);
}

std::vector<std::uint8_t> encode_error_reply(const ErrorReplyMessage& reply) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::TransportErrorReply>();
  root.setMessage(reply.message);
  root.setDetail(reply.detail);
  return to_bytes(message);
}

TransportResult<BundleHasRequestMessage> decode_bundle_has_request(std::span<const std::uint8_t> bytes) {
  return read_root<schema::BundleHasRequest, BundleHasRequestMessage>(
      bytes, [](schema::BundleHasRequest::Reader r) -> std::optional<BundleHasRequestMessage> {
        auto checksum = text_of(r.getChecksum());
        auto id = text_of(r.getRequestId());
        if (!checksum || !id) return std::nullopt;
        return BundleHasRequestMessage{std::move(*checksum), std::move(*id)};
      });
}

TransportResult<bool> decode_bundle_has_reply(std::span<const std::uint8_t> bytes) {
  return read_root<schema::BundleHasResponse, bool>(
      bytes, [](schema::BundleHasResponse::Reader r) -> std::optional<bool> { return r.getFound(); });
}

TransportResult<BundleFetchRequestMessage> decode_bundle_fetch_request(std::span<const std::uint8_t> bytes) {
  return read_root<schema::BundleFetchRequest, BundleFetchRequestMessage>(
      bytes, [](schema::BundleFetchRequest::Reader r) -> std::optional<BundleFetchRequestMessage> {
        auto checksum = text_of(r.getChecksum());
        auto id = text_of(r.getRequestId());
        if (!checksum || !id) return std::nullopt;
        return BundleFetchRequestMessage{std::move(*checksum), std::move(*id)};
      });
}

TransportResult<BundleFetchReplyMessage> decode_bundle_fetch_reply(std::span<const std::uint8_t> bytes) {
  return read_root<schema::BundleFetchResponse, BundleFetchReplyMessage>(
      bytes, [](schema::BundleFetchResponse::Reader r) -> std::optional<BundleFetchReplyMessage> {
        auto checksum = text_of(r.getChecksum());
        if (!checksum) return std::nullopt;
        const auto data = r.getData();
        return BundleFetchReplyMessage{std::vector<std::uint8_t>(data.begin(), data.end()), r.getFound(),
                                       std::move(*checksum)};
      });
}

TransportResult<ErrorReplyMessage> decode_error_reply(std::span<const std::uint8_t> bytes) {
  return read_root<schema::TransportErrorReply, ErrorReplyMessage>(
      bytes, [](schema::TransportErrorReply::Reader r) -> std::optional<ErrorReplyMessage> {
        auto message = text_of(r.getMessage());
        auto detail = text_of(r.getDetail());
        if (!message || !detail) return std::nullopt;
        return ErrorReplyMessage{std::move(*message), std::move(*detail)};
      });
}

}  // namespace kyr::core::mesh
