#include "core/runtime/dispatch/capnp_codec.hpp"

#include <cstring>

namespace kyr::core::dispatch {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the bytes that fit the sequence; a short but well-begun one at the end is
    // incomplete, anything else is invalid at its longest valid prefix.
    std::size_t good = 1;
    for (; good <= need && i + good < n; ++good) {
      const unsigned char c = p[i + good];
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xbf;
      if (c < min || c > max) break;
    }
    if (good == need + 1) {
      i += good;
      continue;
    }
    if (i + good == n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
  }
  return std::nullopt;
}

std::string describe(const kj::Exception& e) { return std::string(e.getDescription().cStr()); }

CallResult<std::unique_ptr<CapnpRequest>> CapnpRequest::read(std::span<const std::uint8_t> bytes,
                                                             std::string_view struct_name) {
  std::unique_ptr<CapnpRequest> request(new CapnpRequest());
  // The reader wants whole aligned words; a trailing partial word cannot belong to the
  // message, and a message that needs it reads as ending prematurely.
  const std::size_t words = bytes.size() / sizeof(capnp::word);
  // The reader takes no words as an empty message; a request must at least hold its
  // segment table.
  if (words == 0) {
    return std::unexpected(fmt::format("Failed to parse {}: Message ends prematurely in segment table.", struct_name));
  }
  request->words_ = kj::heapArray<capnp::word>(words);
  std::memcpy(request->words_.begin(), bytes.data(), words * sizeof(capnp::word));
  try {
    request->reader_ = std::make_unique<capnp::FlatArrayMessageReader>(request->words_.asPtr());
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("Failed to parse {}: {}", struct_name, describe(e)));
  }
  return request;
}

std::optional<std::string> check_list_backing(std::string_view label, std::size_t elements,
                                             std::size_t message_words) {
  if (elements <= message_words) return std::nullopt;
  return fmt::format("Failed to get {}: list of {} elements in a message of {} words", label, elements, message_words);
}

Bytes message_bytes(capnp::MessageBuilder& builder) {
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace kyr::core::dispatch
