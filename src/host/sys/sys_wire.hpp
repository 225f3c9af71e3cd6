#pragma once
// Reading the system topics' request payloads and writing their replies.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/utf8.hpp"
#include "host/sys/sys_module.hpp"
#include "schema/system_reply.capnp.h"

namespace kyr::host::sys {

struct ReaderLimits {
  std::uint64_t traversal_words = 8'388'608;
  unsigned nesting = 64;
};

inline std::string kj_text(const kj::Exception& e) { return e.getDescription().cStr(); }

// Reads one request payload as struct `S` and hands its root to `body`, which returns
// expected<T, std::string>. Errors are the inner texts: "Failed to parse Cap'n Proto
// message: ...", "Failed to read <Struct>: ...", or what `body` says (see text_field).
template <class S, class Body>
auto decode_request(std::span<const std::uint8_t> payload, std::string_view struct_name, Body body,
                    ReaderLimits limits = {}) -> decltype(body(std::declval<typename S::Reader>())) {
  auto parse_error = [](std::string_view why) {
    return std::unexpected(fmt::format("Failed to parse Cap'n Proto message: {}", why));
  };
  if (payload.empty()) return parse_error("Premature end of file");
  if (payload.size() % sizeof(capnp::word) != 0) return parse_error("message is not a whole number of words");
  // Aligned words for the reader; never larger than the payload.
  std::vector<capnp::word> words(payload.size() / sizeof(capnp::word));
  std::memcpy(words.data(), payload.data(), payload.size());
  capnp::ReaderOptions options;
  options.traversalLimitInWords = limits.traversal_words;
  options.nestingLimit = static_cast<int>(limits.nesting);
  try {
    capnp::FlatArrayMessageReader reader(kj::ArrayPtr<const capnp::word>(words.data(), words.size()), options);
    typename S::Reader root;
    try {
      root = reader.template getRoot<S>();
    } catch (const kj::Exception& e) {
      return std::unexpected(fmt::format("Failed to read {}: {}", struct_name, kj_text(e)));
    }
    return body(root);
  } catch (const kj::Exception& e) {
    return parse_error(kj_text(e));
  }
}

// One text field: "Failed to read <field>: ..." when it is not a text, "Invalid UTF-8 in
// <field>: ..." when it is not UTF-8; a null text reads as empty.
template <class Get>
std::expected<std::string, std::string> text_field(std::string_view field, Get get) {
  std::string_view view;
  try {
    const capnp::Text::Reader text = get();
    view = std::string_view(text.begin(), text.size());
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("Failed to read {}: {}", field, kj_text(e)));
  }
  if (auto bad = core::utf8_error_text(view)) return std::unexpected(fmt::format("Invalid UTF-8 in {}: {}", field, *bad));
  return std::string(view);
}

// The one text field of request struct `S`.
template <class S, class Get>
std::expected<std::string, std::string> read_request_text(std::span<const std::uint8_t> payload,
                                                          std::string_view struct_name, std::string_view field,
                                                          Get get, ReaderLimits limits = {}) {
  return decode_request<S>(
      payload, struct_name,
      [&](typename S::Reader root) { return text_field(field, [&] { return get(root); }); }, limits);
}

// A reply on "{topic}.response" whose root `R` is filled by `fill`; a writer failure is
// "Serialization failed: {}".
template <class R, class Fill>
SysResult build_reply_as(std::string topic, Fill&& fill) {
  try {
    capnp::MallocMessageBuilder message(1024);
    fill(message.initRoot<R>());
    const auto flat = capnp::messageToFlatArray(message);
    const auto bytes = flat.asBytes();
    return SysReply{std::move(topic), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("Serialization failed: {}", kj_text(e)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Serialization failed: {}", e.what()));
  }
}

template <class Fill>
SysResult build_reply(std::string_view request_topic, Fill&& fill) {
  return build_reply_as<schema::SystemReply>(fmt::format("{}.response", request_topic), std::forward<Fill>(fill));
}

template <class ListBuilder>
void fill_texts(ListBuilder list, const std::vector<std::string>& texts) {
  for (unsigned i = 0; i < texts.size(); ++i) list.set(i, capnp::Text::Reader(texts[i].data(), texts[i].size()));
}

inline capnp::Text::Reader text_of(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

}  // namespace kyr::host::sys
