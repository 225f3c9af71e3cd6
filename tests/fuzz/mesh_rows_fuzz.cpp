// libFuzzer target for the readers of what the mesh database holds on disk: the value
// decryption, the vote, log-id and membership rows, the registry view's metadata, node
// labels and node addresses. The first byte picks the reader. Besides "no crash, no
// sanitizer report" it checks that what a reader accepts writes back to a form that
// reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/formats/json/parse.hpp"
#include "core/mesh/storage/node_rows.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/security/value_encryption.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/socket_addr.hpp"

namespace {

namespace core = kyr::core;
namespace mesh = kyr::core::mesh;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: {
      const core::security::ValueKey key{};
      if (auto clear = core::security::decrypt_value(key, bytes)) require(clear->size() + 28 == bytes.size());
      break;
    }
    case 1:
      // The reader takes a number in a wider form than it needs (FB 00 00 for 0), as
      // the shared varint reader does; writing back gives the shortest form of the same vote.
      if (auto vote = mesh::decode_vote(bytes)) {
        const auto again = mesh::encode_vote(*vote);
        require(again.size() <= bytes.size());
        auto back = mesh::decode_vote(again);
        require(back && *back == *vote);
      }
      break;
    case 2:
      if (auto id = mesh::parse_optional_log_id(text)) {
        auto back = mesh::parse_optional_log_id(mesh::log_id_json(*id));
        require(back && *back == *id);
      }
      break;
    case 3:
      if (auto stored = mesh::parse_stored_membership(text)) {
        auto back = mesh::parse_stored_membership(mesh::stored_membership_json(*stored));
        require(back && *back == *stored);
      }
      break;
    case 4:
      if (auto doc = core::json::parse(text); doc && doc->is_object() && doc->contains("metadata")) {
        (void)core::deserialize_module_metadata((*doc)["metadata"]);
      }
      break;
    case 5:
      (void)mesh::parse_node_labels(text);
      break;
    case 6:
      if (auto addr = core::SocketAddr::parse(text)) {
        auto back = core::SocketAddr::parse(addr->to_string());
        require(back && *back == *addr);
      }
      break;
  }
  return 0;
}
