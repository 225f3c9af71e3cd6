#include "core/runtime/dispatch/capnp_codec.hpp"

#include <cstring>

#include "core/formats/utf8.hpp"

namespace kyr::core::dispatch {

std::optional<std::string> utf8_error(std::string_view bytes) { return utf8_error_text(bytes); }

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
