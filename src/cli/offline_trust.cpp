/*
 * Adds, removes and lists operators by working on a trust store file directly, and turns each
 * outcome into a JSON reply object. The functions share no state: each one opens or loads the
 * store afresh from its path, performs one operation and reports a store error as a failure reply.
 * The two edits check the form of the key first, so a malformed key is answered without touching
 * the file.
 */
#include "cli/offline_trust.hpp"

#include <fmt/format.h>

#include "core/rbac/operator_key.hpp"
#include "core/rbac/trust_store.hpp"

namespace kyr::cli {

namespace {

using nlohmann::json;

json failure(std::string text) { return json{{"error", std::move(text)}, {"success", false}}; }
json success() { return json{{"error", nullptr}, {"success", true}}; }

// Maps only A to Z, so the result doesn't depend on the process locale. Keys pass through here
// before they reach the store, so "AB12" and "ab12" name the same operator when adding and when
// removing.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

json offline_trust_add(const std::filesystem::path& path, std::string_view key, std::string_view role,
                       std::string_view comment) {
  // The validator returns a text when the key is bad and nothing when it is good, so a filled
  // result is the failure branch.
  if (auto invalid = core::rbac::validate_public_key_hex(key)) return failure(std::move(*invalid));
  const auto parsed = core::rbac::role_from_word(role);
  if (!parsed) return failure(fmt::format("Invalid role '{}': must be viewer, operator, or admin", role));
  auto store = core::rbac::TrustStore::open(path);
  if (!store) return failure(fmt::format("Failed to add operator: {}", store.error().to_string()));
  if (auto added = store->add_operator(lower(key), *parsed, comment, "kyr trust add"); !added) {
    return failure(fmt::format("Failed to add operator: {}", added.error().to_string()));
  }
  return success();
}

json offline_trust_remove(const std::filesystem::path& path, std::string_view key) {
  if (auto invalid = core::rbac::validate_public_key_hex(key)) return failure(std::move(*invalid));
  auto store = core::rbac::TrustStore::load(path);
  if (!store) return failure(fmt::format("Failed to remove operator: {}", store.error().to_string()));
  // The store refuses to lose its last Admin ("last Admin").
  if (auto removed = store->remove_operator(lower(key)); !removed) {
    return failure(fmt::format("Failed to remove operator: {}", removed.error().to_string()));
  }
  return success();
}

json offline_trust_list(const std::filesystem::path& path) {
  auto store = core::rbac::TrustStore::load(path);
  if (!store) {
    json reply = failure(fmt::format("Failed to list operators: {}", store.error().to_string()));
    // The member is there on failure too, as null, so a reader can look it up in either reply.
    reply["operators"] = nullptr;
    return reply;
  }
  json operators = json::array();
  for (const auto& entry : store->list_operators()) {
    // The role is put in lower case whatever case role_name uses, matching the words the add
    // function names in its error text.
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
