/*
 * Turns a topic, payload and priority into the record of raw pointers that a C module reads, and
 * turns the module's response back into text the host owns. C strings end at the first NUL, so
 * outgoing text is checked for one, and module text that is null or not valid UTF-8 counts as
 * absent.
 */
#include "core/runtime/native/c_message.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/formats/utf8.hpp"

namespace kyr::core::runtime::native {

namespace {

std::optional<std::string> without_nul(std::string text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::string> module_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

}  // namespace

std::uint64_t topic_hash_value(std::string_view topic) {
  std::basic_string<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(topic.data()), topic.size());
  bytes.push_back(0xFF);
  return siphash13(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::string topic_hash_text(std::string_view topic) { return fmt::format("{:016x}", topic_hash_value(topic)); }

std::uint8_t scaled_priority(std::uint8_t priority) {
  switch (priority) {
    case 1: return 64;
    case 3: return 192;
    case 4: return 255;
    default: return 128;
  }
}

const char* c_text_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The three strings are initialised before the body takes pointers to them. A short string may
// keep its characters inside the string object itself, so changing or moving a member later would
// leave message_ pointing at stale memory.
OwnedCMessage::OwnedCMessage(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t priority)
    : topic_(without_nul(std::string(topic))),
      payload_(without_nul(
          lossy_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())))),
      hash_(topic_hash_text(topic)) {
  message_.topic = c_text_or_null(topic_);
  message_.payload = c_text_or_null(payload_);
  message_.payload_len = payload.size();
  message_.priority = scaled_priority(priority);
  message_.topic_hash = hash_.c_str();
}

// Only a success value of exactly 1 is a reply. Absent data then gives an empty reply, while a
// failure without usable text gives "Unknown error". The text is copied into out before the
// module's strings are released.
ResultOf<std::string, std::string> take_c_response(const CResponse& response, KyrFreeStringFn free_string) {
  ResultOf<std::string, std::string> out;
  if (response.success == 1) {
    out = module_text(response.data).value_or(std::string());
  } else {
    out = fail(module_text(response.error).value_or(std::string("Unknown error")));
  }
  // Both strings go back to the module, whichever one the outcome used.
  if (free_string != nullptr) {
    if (response.data != nullptr) free_string(const_cast<char*>(response.data));
    if (response.error != nullptr) free_string(const_cast<char*>(response.error));
  }
  return out;
}

}  // namespace kyr::core::runtime::native
