/*
 * Screens an operator's key text and role word. The key check narrows from digits to bytes to an
 * Ed25519 key and reports the first step that fails, so a returned string means failure and an
 * empty optional means success.
 */
#include "core/rbac/operator_key.hpp"

#include <algorithm>

#include "core/formats/encoding.hpp"
#include "core/security/crypto_ed25519.hpp"

namespace kyr::core::rbac {

std::optional<std::string> validate_public_key_hex(std::string_view text) {
  const bool hex = text.size() == 64 && std::ranges::all_of(text, [](unsigned char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) return std::string("Invalid public key format: expected 64 hex characters");
  auto bytes = hex_decode(text);
  if (!bytes) return "Failed to decode hex: " + bytes.error().to_string();
  if (bytes->size() != security::kEd25519PublicKeyLen) return std::string("Invalid key length");
  // The parsed key is discarded; only whether it could be built matters.
  if (auto key = security::Ed25519PublicKey::from_bytes(*bytes); !key) {
    return "Invalid Ed25519 public key: " + key.error().to_string();
  }
  return std::nullopt;
}

std::optional<Role> role_from_word(std::string_view word) {
  std::string w(word);
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char above 0x7f can give.
  std::ranges::transform(w, w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (w == "viewer") return Role::Viewer;
  if (w == "operator") return Role::Operator;
  if (w == "admin") return Role::Admin;
  return std::nullopt;
}

}  // namespace kyr::core::rbac
