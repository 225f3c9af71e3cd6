#pragma once
// TOML form of an `OperatorEntry`, one element of the `operators` array of the
// operator trust store file: a table of five strings, or an array of the five
// in declaration order. The texts are carried unexamined; `role` must be one of
// the exact names "Viewer", "Operator", "Admin".
#include <string>

#include "core/formats/record/readers.hpp"
#include "core/formats/toml/value.hpp"
#include "core/types/json_form.hpp"
#include "core/types/operator_entry.hpp"

namespace kyr::core {

// Errors carry the byte span of the faulty value in the TOML source and its key path.
std::expected<OperatorEntry, record::Error> deserialize_operator_entry(const toml::Value& value);

// The body of the entry's table: five `key = "text"` lines in declaration order,
// each ending in a line feed. A text that is not UTF-8 has no TOML form.
std::expected<std::string, RecordWriteError> serialize_operator_entry_toml(const OperatorEntry& entry);

}  // namespace kyr::core

namespace kyr::core::record {

template <>
struct Reader<Role> {
  static Status read(Deserializer& d, Role& out);
};
template <>
struct Reader<OperatorEntry> {
  static Status read(Deserializer& d, OperatorEntry& out);
};

}  // namespace kyr::core::record
