// libFuzzer target for what a peer sends the mesh transport: the first byte picks a
// reader (the handshake line, or the body reader of one request or reply kind, or of a
// nested record), the rest is its input. A body that reads must write again and read
// back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/mesh/transport/handshake.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace {

namespace m = kyr::core::mesh;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> body, Decode decode, Encode encode) {
  auto first = decode(body);
  if (!first) return;
  auto bytes = encode(*first);
  check(bytes.has_value());
  auto second = decode(*bytes);
  check(second.has_value() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 20) {
    case 0: {
      const std::string_view line(reinterpret_cast<const char*>(body.data()), body.size());
      if (auto parsed = m::parse_handshake_line(line)) {
        // Ids without white space at their ends come back unchanged, except those that
        // with the separator after them repeat the prefix, which the reader strips.
        const auto again = m::parse_handshake_line(m::handshake_line(parsed->node_id, parsed->channel));
        if (!parsed->node_id.empty() && parsed->node_id.back() != ' ' && parsed->node_id.find('\n') == std::string::npos &&
            !(parsed->node_id + ":").starts_with("HANDSHAKE:") && parsed->node_id.front() > ' ') {
          check(again.has_value() && again->node_id == parsed->node_id);
        }
      }
      break;
    }
    case 1: round_trip(body, m::decode_append_entries, m::encode_append_entries); break;
    case 2: round_trip(body, m::decode_request_vote, m::encode_request_vote); break;
    case 3: round_trip(body, m::decode_install_snapshot_request, m::encode_install_snapshot); break;
    case 4: round_trip(body, m::decode_forwarded_registration, m::encode_forwarded_registration); break;
    case 5: round_trip(body, m::decode_service_request, m::encode_service_request); break;
    case 6: (void)m::decode_event_publication(body); break;
    case 7: round_trip(body, m::decode_registry_query, m::encode_registry_query); break;
    case 8: round_trip(body, m::decode_registry_write, m::encode_registry_write); break;
    case 9: round_trip(body, m::decode_bundle_fetch, m::encode_bundle_fetch); break;
    case 10: round_trip(body, m::decode_append_entries_reply, m::encode_append_entries_reply); break;
    case 11: round_trip(body, m::decode_vote_reply, m::encode_vote_reply); break;
    case 12: round_trip(body, m::decode_forwarded_registration_reply, m::encode_forwarded_registration_reply); break;
    case 13: (void)m::decode_service_reply(body); break;
    case 14: round_trip(body, m::decode_event_publication_reply, m::encode_event_publication_reply); break;
    case 15: round_trip(body, m::decode_registry_query_reply, m::encode_registry_query_reply); break;
    case 16: round_trip(body, m::decode_bundle_fetch_reply, m::encode_bundle_fetch_reply); break;
    case 17: (void)m::decode_module_metadata_message(body); break;
    case 18: (void)m::decode_message_target_message(body); break;
    case 19: round_trip(body, m::decode_service_result_message, m::encode_service_result_message); break;
  }
  return 0;
}
