#include "cli/offline_trust.hpp"

#include <fmt/format.h>

#include "core/formats/encoding.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/security/crypto_ed25519.hpp"

namespace kyr::cli {

namespace {

using nlohmann::json;

json failure(std::string text) { return json{{"error", std::move(text)}, {"success", false}}; }
json success() { return json{{"error", nullptr}, {"success", true}}; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

TextResult<void> validate_operator_public_key(std::string_view key) {
  const bool hex = key.size() == 64 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!hex) return core::fail(std::string("Invalid public key format: expected 64 hex characters"));
  auto bytes = core::hex_decode(key);
  if (!bytes) return core::fail(fmt::format("Failed to decode hex: {}", bytes.error().to_string()));
  if (bytes->size() != 32) return core::fail(std::string("Invalid key length"));
  if (auto point = core::security::Ed25519PublicKey::from_bytes(*bytes); !point) {
    return core::fail(fmt::format("Invalid Ed25519 public key: {}", point.error().to_string()));
  }
  return {};
}

TextResult<core::Role> parse_role_word(std::string_view word) {
  const std::string w = lower(word);
  if (w == "viewer") return core::Role::Viewer;
  if (w == "operator") return core::Role::Operator;
  if (w == "admin") return core::Role::Admin;
  return core::fail(fmt::format("Invalid role '{}': must be viewer, operator, or admin", word));
}

json offline_trust_add(const std::filesystem::path& path, std::string_view key, std::string_view role,
                       std::string_view comment) {
  if (auto valid = validate_operator_public_key(key); !valid) return failure(std::move(valid.error()));
  auto parsed = parse_role_word(role);
  if (!parsed) return failure(std::move(parsed.error()));
  auto store = core::rbac::TrustStore::open(path);
  if (!store) return failure(fmt::format("Failed to add operator: {}", store.error().to_string()));
  if (auto added = store->add_operator(lower(key), *parsed, comment, "kyr trust add"); !added) {
    return failure(fmt::format("Failed to add operator: {}", added.error().to_string()));
  }
  return success();
}

json offline_trust_remove(const std::filesystem::path& path, std::string_view key) {
  if (auto valid = validate_operator_public_key(key); !valid) return failure(std::move(valid.error()));
  auto store = core::rbac::TrustStore::load(path);
  if (!store) return failure(fmt::format("Failed to remove operator: {}", store.error().to_string()));
  const std::string wanted = lower(key);
  // As the host: the store never loses its last Admin, or nobody could administer it.
  if (store->get_role(wanted) == core::Role::Admin) {
    std::size_t admins = 0;
    for (const auto& entry : store->list_operators()) admins += entry.role == core::Role::Admin ? 1 : 0;
    if (admins == 1) return failure("Failed to remove operator: last Admin");
  }
  if (auto removed = store->remove_operator(wanted); !removed) {
    return failure(fmt::format("Failed to remove operator: {}", removed.error().to_string()));
  }
  return success();
}

json offline_trust_list(const std::filesystem::path& path) {
  auto store = core::rbac::TrustStore::load(path);
  if (!store) {
    json reply = failure(fmt::format("Failed to list operators: {}", store.error().to_string()));
    reply["operators"] = nullptr;
    return reply;
  }
  json operators = json::array();
  for (const auto& entry : store->list_operators()) {
    operators.push_back({{"added_at", entry.added_at},
                         {"added_by", entry.added_by},
                         {"comment", entry.comment},
                         {"public_key", entry.public_key},
                         {"role", lower(core::role_name(entry.role))}});
  }
  json reply = success();
  reply["operators"] = std::move(operators);
  return reply;
}

}  // namespace kyr::cli
