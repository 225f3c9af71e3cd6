// libFuzzer target for the trust store file. Besides "no crash, no sanitizer report"
// it checks the save -> load round trip, reading each input both ways:
//   - input read as a file: what loads, saved and loaded again, is the same table, and
//     saving that table writes the same text again;
//   - input read as operators (fields cut at NUL bytes, the role from the first byte):
//     whatever the texts hold (quotes, line ends, "[[operators]]" lines), the saved
//     file loads back as exactly those operators, no more; only a text that is not
//     UTF-8 is refused, and then with its error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/utf8.hpp"
#include "core/rbac/trust_store_file.hpp"

namespace {

namespace core = kyr::core;
namespace rbac = kyr::core::rbac;

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<core::OperatorEntry> entries_of(const rbac::OperatorMap& operators) {
  std::vector<core::OperatorEntry> out;
  for (const auto& [key, entry] : operators) out.push_back(entry);
  return out;
}

void check_file(std::string_view text) {
  auto loaded = rbac::parse_trust_store(text);
  if (!loaded) {
    require(loaded.error().kind() == rbac::RbacError::Kind::ParseTrustStore);
    require(!loaded.error().to_string().empty());
    return;
  }
  for (const auto& [key, entry] : *loaded) require(key == entry.public_key);
  const auto entries = entries_of(*loaded);
  auto saved = rbac::serialize_trust_store(entries);
  // Loaded texts are UTF-8, so they always have a TOML form.
  require(saved.has_value());
  auto reloaded = rbac::parse_trust_store(*saved);
  require(reloaded.has_value());
  require(*reloaded == *loaded);
  auto saved_again = rbac::serialize_trust_store(entries_of(*reloaded));
  require(saved_again.has_value() && *saved_again == *saved);
}

void check_operators(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto role = static_cast<core::Role>(1 + static_cast<unsigned char>(bytes[0]) % 3);
  bytes.remove_prefix(1);
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const auto nul = bytes.find('\0', start);
    fields.emplace_back(bytes.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  rbac::OperatorMap expected;
  bool utf8 = true;
  for (std::size_t i = 0; i < fields.size(); i += 4) {
    core::OperatorEntry entry;
    // A store holds its keys in lower case, the form they load in.
    entry.public_key = rbac::normalized_public_key(fields[i]);
    entry.role = role;
    entry.comment = i + 1 < fields.size() ? fields[i + 1] : "";
    entry.added_at = i + 2 < fields.size() ? fields[i + 2] : "";
    entry.added_by = i + 3 < fields.size() ? fields[i + 3] : "";
    // Keys are unique in a store; the file keeps the store's order.
    if (expected.contains(entry.public_key)) continue;
    for (const auto* text : {&entry.public_key, &entry.comment, &entry.added_at, &entry.added_by}) {
      utf8 = utf8 && core::is_valid_utf8(*text);
    }
    expected.emplace(entry.public_key, entry);
  }
  auto saved = rbac::serialize_trust_store(entries_of(expected));
  if (!utf8) {
    require(!saved && saved.error().kind() == rbac::RbacError::Kind::SerializeTrustStore);
    return;
  }
  require(saved.has_value());
  auto reloaded = rbac::parse_trust_store(*saved);
  require(reloaded.has_value());
  require(*reloaded == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_file(input);
  check_operators(input);
  return 0;
}
