#pragma once
// Reading Cap'n Proto requests and writing answers, with the failure texts every method
// shares. A request is read from its bytes in the standard stream framing with the
// default reader limits (8,388,608 words, nesting 64); any fault of the bytes surfaces
// as a kj::Exception at the read that meets it, which these helpers turn into the text.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/dispatch/dispatch_side.hpp"

namespace kyr::core::dispatch {

inline constexpr unsigned kFirstSegmentWords = 1024;

// Why the bytes are not UTF-8, e.g. "invalid utf-8 sequence of 1 bytes from index 3",
// or none when they are.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);

[[nodiscard]] std::string describe(const kj::Exception& e);

// One request message with its own word-aligned copy of the bytes.
class CapnpRequest {
 public:
  // Fails with "Failed to parse {struct_name}: {reader's text}".
  static CallResult<std::unique_ptr<CapnpRequest>> read(std::span<const std::uint8_t> bytes,
                                                        std::string_view struct_name);

  // Fails with "Failed to read root: {}".
  template <class S>
  CallResult<typename S::Reader> root() {
    try {
      return reader_->getRoot<S>();
    } catch (const kj::Exception& e) {
      return std::unexpected(fmt::format("Failed to read root: {}", describe(e)));
    }
  }

 private:
  CapnpRequest() = default;
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

// Runs one read; a fault becomes "Failed to get {label}: {}".
template <class Get>
auto read_field(std::string_view label, Get&& get) -> CallResult<decltype(get())> {
  try {
    return get();
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("Failed to get {}: {}", label, describe(e)));
  }
}

// A Text field or list element copied out: "Failed to get {label}: {}" or
// "Invalid UTF-8 in {label}: {}" (labels like "key" or "key 2").
template <class Get>
CallResult<std::string> read_text(std::string_view label, Get&& get) {
  auto text = read_field(label, get);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view view(text->begin(), text->size());
  if (auto bad = utf8_error(view)) return std::unexpected(fmt::format("Invalid UTF-8 in {}: {}", label, *bad));
  return std::string(view);
}

// A Data field or list element copied out: "Failed to get {label}: {}".
template <class Get>
CallResult<Bytes> read_data(std::string_view label, Get&& get) {
  auto data = read_field(label, get);
  if (!data) return std::unexpected(std::move(data.error()));
  return Bytes(data->begin(), data->end());
}

// A list of zero-sized structs costs its sender nothing per element, yet each element
// becomes a record here: such a list may not hold more elements than its message has
// words. Refused with "Failed to get {label}: ...".
[[nodiscard]] std::optional<std::string> check_list_backing(std::string_view label, std::size_t elements,
                                                            std::size_t message_words);

[[nodiscard]] inline capnp::Text::Reader text_of(const std::string& s) { return {s.data(), s.size()}; }
[[nodiscard]] inline capnp::Data::Reader data_of(std::span<const std::uint8_t> d) { return {d.data(), d.size()}; }

template <class ListBuilder>
void fill_texts(ListBuilder list, const std::vector<std::string>& texts) {
  for (unsigned i = 0; i < texts.size(); ++i) list.set(i, text_of(texts[i]));
}

[[nodiscard]] Bytes message_bytes(capnp::MessageBuilder& builder);

// One answer message whose root is S, filled by `fill`.
template <class S, class Fill>
Bytes build_answer(Fill&& fill) {
  capnp::MallocMessageBuilder builder(kFirstSegmentWords);
  fill(builder.initRoot<S>());
  return message_bytes(builder);
}

}  // namespace kyr::core::dispatch
