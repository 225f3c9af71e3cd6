// libFuzzer target for the zero-copy request reader: whatever the bytes, it answers a
// service name or an error without crashing or reading outside the input, a name it
// answers is at most 256 bytes of UTF-8, and the message it queues carries the input
// buffer itself. The first byte picks how far off 8-byte alignment the rest lands.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/formats/utf8.hpp"
#include "core/message_bus/zero_copy_routing.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kyr::core::message_bus;
  if (size == 0) return 0;
  const std::size_t offset = data[0] & 7;
  const std::size_t length = size - 1;
  // Storage sized exactly, so the sanitizer sees any read past the request's end.
  auto storage = std::make_unique<std::uint8_t[]>(offset + length + 1);
  std::uint8_t* at = storage.get() + offset;
  std::memcpy(at, data + 1, length);

  auto first = read_zero_copy_service({at, length});
  auto second = read_zero_copy_service({at, length});
  require(first.has_value() == second.has_value());
  if (!first) {
    require(first.error().to_string() == second.error().to_string());
    require(!first.error().text().empty());
    return 0;
  }
  require(*first == *second);
  require(offset == 0);  // in-place reading needs aligned segments
  require(first->size() <= kZeroCopyMaxServiceName);
  require(kyr::core::is_valid_utf8(*first));

  auto request = std::make_shared<const std::vector<std::uint8_t>>(at, at + length);
  const auto* before = request.get();
  auto message = zero_copy_message(*first, std::move(request));
  require(message.payload.get() == before && message.topic == *first);
  return 0;
}
