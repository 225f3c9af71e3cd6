// libFuzzer target for the readers of the mesh system messages (a peer's join request,
// peer update and label update payloads). MESH_SYSTEM_READER picks the reader: 0 join,
// 1 peer update, 2 label update. Besides "no crash, no sanitizer report": a payload that
// reads must write again and read back the same, and a refusal carries one of the
// reader's own texts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/mesh/cluster/system_messages.hpp"

namespace {

namespace m = kyr::core::mesh;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_prefix(const std::string& text, std::string_view what, bool address) {
  if (text.starts_with(std::string("Invalid ") + std::string(what) + " payload: ")) return true;
  if (text.starts_with(std::string("Missing node_id in ") + std::string(what) + ": ")) return true;
  if (text.starts_with(std::string("Invalid node_id in ") + std::string(what) + ": ")) return true;
  if (!address) return false;
  return text.starts_with(std::string("Missing address in ") + std::string(what) + ": ") ||
         text.starts_with(std::string("Invalid address in ") + std::string(what) + ": ");
}

template <class Read, class Encode>
void round_trip(std::span<const std::uint8_t> payload, Read read, Encode encode, std::string_view what, bool address) {
  auto first = read(payload);
  if (!first) {
    check(has_prefix(first.error(), what, address));
    return;
  }
  auto bytes = encode(*first);
  check(bytes.has_value());
  auto second = read(*bytes);
  check(second.has_value() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
#if MESH_SYSTEM_READER == 0
  round_trip(payload, m::read_cluster_join_request, m::encode_cluster_join_request, "join request", true);
#elif MESH_SYSTEM_READER == 1
  round_trip(payload, m::read_peer_update, m::encode_peer_update, "peer update", true);
#else
  round_trip(payload, m::read_label_update, m::encode_label_update, "label update", false);
#endif
  return 0;
}
