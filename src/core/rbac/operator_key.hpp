#pragma once
// The checks an operator's public key and role word pass before they reach the trust
// store, shared by the host's trust methods and the operator client's offline edits.
#include <optional>
#include <string>
#include <string_view>

#include "core/types/operator_entry.hpp"

namespace kyr::core::rbac {

// None when `text` is 64 hex digits (either case) forming an Ed25519 public key; else
// the failure text: "Invalid public key format: expected 64 hex characters",
// "Failed to decode hex: {}", "Invalid key length" or "Invalid Ed25519 public key: {}".
[[nodiscard]] std::optional<std::string> validate_public_key_hex(std::string_view text);

// "viewer", "operator" or "admin" in any mix of case; anything else (blanks included)
// is none.
[[nodiscard]] std::optional<Role> role_from_word(std::string_view word);

}  // namespace kyr::core::rbac
