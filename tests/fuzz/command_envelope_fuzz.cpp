// libFuzzer target for the reader of Raft command entries: no crash, no sanitizer
// report, and whatever it accepts writes back to bytes that read as the same value
// (a follower applies exactly what the leader proposed).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/mesh/raft/command_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = kyr::core::mesh::decode_command_envelope(std::span(data, size));
  if (!envelope) {
    (void)envelope.error().to_string();
    return 0;
  }
  auto again = kyr::core::mesh::encode_command_envelope(*envelope);
  if (!again) std::abort();
  auto back = kyr::core::mesh::decode_command_envelope(*again);
  if (!back || !(*back == *envelope)) std::abort();
  return 0;
}
