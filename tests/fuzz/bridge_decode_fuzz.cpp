// libFuzzer target for the Cap'n Proto to JSON side of the bridge: any bytes as a
// message of a type chosen from a type set that the input may also give (see
// bridge_fuzz_input.hpp). Whatever the bytes, the reader answers a value or a
// Configuration error, within bounds the sanitizers watch; a value is an object and
// writes as JSON text.
#include <cstdint>
#include <cstdlib>

#include "bridge_fuzz_input.hpp"
#include "core/bridge/capnp_to_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = kyr::fuzz::split_input(data, size);
  if (in.type_name.empty()) return 0;
  // The payload lands at the start of its own buffer, as a message read from a socket.
  std::vector<std::uint8_t> message(in.payload.begin(), in.payload.end());
  auto value = kyr::core::bridge::capnp_to_json(message, in.type_name, in.types.at(in.type_name), in.types);
  if (value) {
    if (!value->is_object()) std::abort();
    (void)value->dump();
  } else if (value.error().kind() != kyr::core::CoreError::Kind::Configuration) {
    std::abort();
  }
  return 0;
}
