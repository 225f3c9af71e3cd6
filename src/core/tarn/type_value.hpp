#pragma once
// The value tree that type definitions are converted from, whatever they were
// written in (TOML or JSON): one conversion serves every reader, so they share
// keys, forms, ordinal rules and messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/formats/record/deserializer.hpp"

namespace kyr::core::tarn {

class TypeValue {
 public:
  // `Unsigned` is an integer from 0 to 2^64-1, `Negative` one from -2^63 to -1;
  // every other number (with a fraction or exponent, or beyond both ranges) is
  // `Float`, so 3.0 or -1 never pass as an ordinal.
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Table };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<TypeValue> array;
  // Ascending byte order of the keys, each key once.
  std::vector<std::pair<std::string, TypeValue>> table;

  static TypeValue null() { return {}; }
  static TypeValue of_bool(bool v);
  static TypeValue of_unsigned(std::uint64_t v);
  static TypeValue of_negative(std::int64_t v);
  static TypeValue of_float(double v);
  static TypeValue of_string(std::string v);
  static TypeValue of_array(std::vector<TypeValue> items);
  // Sorts the entries by key; of entries with one key the last given stays.
  static TypeValue of_table(std::vector<std::pair<std::string, TypeValue>> entries);

  [[nodiscard]] bool is_table() const { return kind == Kind::Table; }
  [[nodiscard]] bool is_string() const { return kind == Kind::String; }
  // The entry under `key` of a table, or null when absent or not a table.
  [[nodiscard]] const TypeValue* find(std::string_view key) const;
};

// Reads the whole value at hand into a tree (a TOML date-time arrives as the
// one-key table the TOML deserializer presents it as).
[[nodiscard]] record::Status read_type_value(record::Deserializer& d, TypeValue& out);

}  // namespace kyr::core::tarn
