/*
 * Turns the text of a trust store into the in-memory table and back, without touching the file
 * itself. Reading goes from text to TOML document to a list of entries, then into a map under
 * lower-cased keys; writing renders the entries one after another in the order given. Both
 * directions stop at the first error and report it as an RbacError whose kind tells which
 * direction failed.
 */
#include "core/rbac/trust_store_file.hpp"

#include <vector>

#include "core/formats/record/readers.hpp"
#include "core/formats/record/standard_readers.hpp"
#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/types/operator_entry_toml.hpp"

namespace kyr::core::rbac {

namespace {

using Kind = RbacError::Kind;

RbacError error(Kind kind, std::string detail) { return RbacError(kind, std::move(detail)); }

// The reader's display ends with a line feed; the error carries one text.
std::string trimmed(std::string text) {
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace

std::string normalized_public_key(std::string_view key) {
  std::string out(key);
  // Just A to Z change, so "AB3f" becomes "ab3f"; length and all other bytes stay, and a text that
  // is not hexadecimal passes through.
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

RbacResult<OperatorMap> parse_trust_store(std::string_view text) {
  auto document = toml::parse(text, {.version = toml::TomlVersion::V1_1});
  if (!document) return fail(error(Kind::ParseTrustStore, trimmed(document.error().to_string())));
  std::vector<OperatorEntry> entries;
  auto read = record::read_toml(*document, [&](record::Deserializer& d) {
    return record::read_struct(d, {.name = "TrustStoreFile"}, record::field("operators", entries));
  });
  if (!read) {
    // The source text is handed over again because the read error is turned into a TOML error
    // against it.
    return fail(error(Kind::ParseTrustStore, trimmed(record::to_toml_error(read.error(), text).to_string())));
  }
  OperatorMap operators;
  for (auto& entry : entries) {
    // Keys are matched in lower case, the form the handshake presents; of several
    // entries with one key (in any case) the last wins.
    entry.public_key = normalized_public_key(entry.public_key);
    // A separate copy for the map key: the entry is moved in the same call and keeps its own
    // public_key.
    std::string key = entry.public_key;
    operators.insert_or_assign(std::move(key), std::move(entry));
  }
  return operators;
}

RbacResult<std::string> serialize_trust_store(std::span<const OperatorEntry> entries) {
  // The loop below would give an empty text here, with no `operators` key in it.
  if (entries.empty()) return std::string("operators = []\n");
  std::string out;
  for (const auto& entry : entries) {
    auto body = serialize_operator_entry_toml(entry);
    if (!body) return fail(error(Kind::SerializeTrustStore, body.error().to_string()));
    // A blank line between tables, none before the first.
    if (!out.empty()) out += '\n';
    out += "[[operators]]\n";
    out += *body;
  }
  return out;
}

}  // namespace kyr::core::rbac
