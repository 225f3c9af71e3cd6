// libFuzzer target for the mesh transport's frame reading: the input is what a peer
// writes on a connection after its handshake, read frame by frame as the server reads
// requests (kind byte, length, body) or as a client reads replies (length, body) to a
// request of one kind. Lengths past the kind's limit end the stream, as they end the
// connection; every complete body goes to the reader its kind is dispatched to.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/mesh/transport/bundle_messages.hpp"
#include "core/mesh/transport/frame_header.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace {

namespace m = kyr::core::mesh;

void check(bool ok) {
  if (!ok) std::abort();
}

void read_request(std::uint8_t kind, std::span<const std::uint8_t> body) {
  switch (static_cast<m::MeshMessageType>(kind)) {
    case m::MeshMessageType::AppendEntries: (void)m::decode_append_entries(body); break;
    case m::MeshMessageType::RequestVote: (void)m::decode_request_vote(body); break;
    case m::MeshMessageType::InstallSnapshot:
      if (m::decode_install_snapshot(body)) (void)m::decode_install_snapshot_request(body);
      break;
    case m::MeshMessageType::ForwardedRegistration: (void)m::decode_forwarded_registration(body); break;
    case m::MeshMessageType::ServiceRequest: (void)m::decode_service_request(body); break;
    case m::MeshMessageType::EventPublication: (void)m::decode_event_publication(body); break;
    case m::MeshMessageType::RegistryQuery: (void)m::decode_registry_query(body); break;
    case m::MeshMessageType::RegistryWrite: (void)m::decode_registry_write(body); break;
    case m::MeshMessageType::BundleFetch: (void)m::decode_bundle_fetch(body); break;
    case m::MeshMessageType::BundleHas: (void)m::decode_bundle_has(body); break;
  }
}

void read_reply(std::uint8_t kind, std::span<const std::uint8_t> body) {
  switch (static_cast<m::MeshMessageType>(kind)) {
    case m::MeshMessageType::AppendEntries: (void)m::decode_append_entries_reply(body); break;
    case m::MeshMessageType::RequestVote: (void)m::decode_vote_reply(body); break;
    case m::MeshMessageType::InstallSnapshot: (void)m::decode_install_snapshot_reply(body); break;
    case m::MeshMessageType::ForwardedRegistration: (void)m::decode_forwarded_registration_reply(body); break;
    case m::MeshMessageType::ServiceRequest: (void)m::decode_service_reply(body); break;
    case m::MeshMessageType::EventPublication: (void)m::decode_event_publication_reply(body); break;
    case m::MeshMessageType::RegistryQuery: (void)m::decode_registry_query_reply(body); break;
    case m::MeshMessageType::RegistryWrite: (void)m::decode_registry_write_reply(body); break;
    case m::MeshMessageType::BundleFetch: (void)m::decode_bundle_fetch_reply(body); break;
    case m::MeshMessageType::BundleHas: (void)m::decode_bundle_has_reply(body); break;
  }
}

// The length word at `at`, checked as the reader checks it; false when the stream ends.
template <class Check>
bool next_body(std::span<const std::uint8_t> stream, std::size_t& at, std::uint64_t limit, Check checked,
               std::span<const std::uint8_t>& body) {
  if (stream.size() - at < 4) return false;
  const std::span<const std::uint8_t, 4> word(stream.data() + at, 4);
  at += 4;
  const auto length = checked(word);
  const std::uint32_t raw = m::frame_length(word);
  check(raw == (std::uint32_t{word[0]} | std::uint32_t{word[1]} << 8 | std::uint32_t{word[2]} << 16 |
                std::uint32_t{word[3]} << 24));
  if (!length) {
    check(raw > limit && length.error().to_string() == m::TransportError::message_too_large(raw).to_string());
    return false;
  }
  check(*length == raw && *length <= limit);
  if (stream.size() - at < *length) return false;
  body = stream.subspan(at, *length);
  at += *length;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small limits, so that refusals are as reachable as bodies.
  const std::uint64_t max_message = std::uint64_t{16} << (data[0] & 7);
  const std::uint64_t max_large = max_message << ((data[0] >> 3) & 3);
  const bool replies = (data[0] & 0x80) != 0;
  const std::uint8_t reply_kind = data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  std::size_t at = 0;
  std::span<const std::uint8_t> body;
  if (replies) {
    const auto limit = m::reply_size_limit(reply_kind, max_large);
    const auto checked = [&](std::span<const std::uint8_t, 4> w) { return m::reply_body_length(reply_kind, w, max_large); };
    while (next_body(stream, at, limit, checked, body)) read_reply(reply_kind, body);
    return 0;
  }
  while (at < stream.size()) {
    const std::uint8_t kind = stream[at++];
    const auto limit = m::request_size_limit(kind, max_message, max_large);
    const auto checked = [&](std::span<const std::uint8_t, 4> w) {
      return m::request_body_length(kind, w, max_message, max_large);
    };
    if (!next_body(stream, at, limit, checked, body)) break;
    // An unknown kind closes the connection once its frame is read.
    if (!m::is_mesh_message_type(kind)) break;
    read_request(kind, body);
  }
  return 0;
}
