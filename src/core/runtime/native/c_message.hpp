#pragma once
// The C records of one message to a C ABI module and the reading of its response.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "core/common/siphash.hpp"
#include "kyr/module.h"

namespace kyr::core::runtime::native {

// SipHash-1-3, zero key, over the bytes followed by one 0xFF byte.
[[nodiscard]] std::uint64_t topic_hash_value(std::string_view topic);
// The hash as 16 lower-case hex digits.
[[nodiscard]] std::string topic_hash_text(std::string_view topic);
using core::siphash13;

// Priority 1..4 scaled to a byte; anything else counts as 2.
[[nodiscard]] std::uint8_t scaled_priority(std::uint8_t priority);

// Owns the strings a CMessage points at; valid while this object lives and is not moved.
class OwnedCMessage {
 public:
  OwnedCMessage(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t priority);
  OwnedCMessage(const OwnedCMessage&) = delete;
  OwnedCMessage& operator=(const OwnedCMessage&) = delete;

  [[nodiscard]] const CMessage* get() const { return &message_; }

 private:
  std::optional<std::string> topic_, payload_;
  std::string hash_;
  CMessage message_{};
};

// Text with a NUL byte crosses as a null pointer.
[[nodiscard]] const char* c_text_or_null(const std::optional<std::string>& text);

// The reply payload (success) or error text of a response; the response's strings are
// then released through the module's own export.
[[nodiscard]] ResultOf<std::string, std::string> take_c_response(const CResponse& response, KyrFreeStringFn free_string);

}  // namespace kyr::core::runtime::native
