#pragma once
// The text of the trust store file: a TOML document whose `operators` array holds one
// table of five strings per operator.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/rbac/rbac_error.hpp"
#include "core/types/operator_entry.hpp"

namespace kyr::core::rbac {

// Operators by public-key text, compared byte for byte.
using OperatorMap = std::map<std::string, OperatorEntry, std::less<>>;

// The key as the store keeps it: ASCII letters in lower case, the form the admin
// handshake presents.
[[nodiscard]] std::string normalized_public_key(std::string_view key);

// Reads the `operators` array (unknown keys ignored, comments dropped); keys are
// lower-cased, and of several operators with one key the last wins. Fails with ParseTrustStore.
[[nodiscard]] RbacResult<OperatorMap> parse_trust_store(std::string_view text);

// One [[operators]] table per entry, keys in declaration order, every value a TOML
// basic string; `operators = []` when there is none. Fails with SerializeTrustStore
// for a text that is not UTF-8.
[[nodiscard]] RbacResult<std::string> serialize_trust_store(std::span<const OperatorEntry> entries);

}  // namespace kyr::core::rbac
