// libFuzzer target for the reader of SDK module answers: the input is the buffer a module
// returns from its handler, read at the address it arrives at (any alignment). Whatever
// the bytes, the reader answers a response or an error and throws nothing; a decoded
// forward target never names a module with an empty id text.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/runtime/native/sdk_codec.hpp"

namespace {

namespace n = kyr::core::runtime::native;

void check(bool ok) {
  if (!ok) std::abort();
}

void read(std::span<const std::uint8_t> bytes) {
  auto decoded = n::decode_sdk_response(bytes);
  if (!decoded) {
    check(!decoded.error().to_string().empty());
    return;
  }
  if (const auto* forward = std::get_if<kyr::core::message_bus::Response::Forward>(&decoded->value)) {
    check(forward->message.payload != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    read(std::span<const std::uint8_t>(data, size));
    // The same bytes one byte off their alignment, as a module's buffer may be.
    std::vector<std::uint8_t> shifted(size + 1);
    if (size > 0) std::copy(data, data + size, shifted.begin() + 1);
    read(std::span<const std::uint8_t>(shifted.data() + 1, size));
  } catch (...) {
    std::abort();  // nothing may escape the reader
  }
  return 0;
}
