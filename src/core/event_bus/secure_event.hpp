#pragma once
// SecureEvent: what a secure subscriber receives; SecurityPolicy: what a secure publish on a
// topic pattern must carry.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/bounded_channel.hpp"
#include "core/event_bus/event.hpp"

namespace kyr::core {

struct SecureEvent {
  Event event;  // payload empty when the payload was encrypted
  std::optional<std::vector<std::uint8_t>> signature;  // 64-byte Ed25519 signature
  std::optional<std::string> signature_key_id;
  std::optional<std::vector<std::uint8_t>> encrypted_payload;  // nonce, ciphertext, tag
  std::optional<std::string> encryption_key_id;
};

using SecureEventSender = BoundedSender<SecureEvent>;

// One subscription made by subscribe_secure.
struct SecureSubscription {
  std::string topic_pattern;
  ModuleId module_id;
  std::chrono::system_clock::time_point created_at;
  SecureEventSender sender;
};

struct SecurityPolicy {
  std::optional<std::string> signing_key_id;
  std::optional<std::vector<std::string>> allowed_encryption_keys;
  bool require_signature = false;
  bool encrypt_data = false;
};

}  // namespace kyr::core
