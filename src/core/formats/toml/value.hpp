#pragma once
// The parsed TOML document: a tree of values, each carrying the byte range it
// occupies in the source text. Tables keep their entries sorted by key bytes so
// that readers visit keys in a fixed order whatever the order of the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kyr::core::toml {

// Half-open byte range [begin, end) in the source text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] std::size_t size() const { return end - begin; }
  friend bool operator==(const Span&, const Span&) = default;
};

enum class ValueKind { String, Integer, Float, Boolean, Datetime, Array, Table };

// Lower-case name of a kind: "string", "integer", "float", "boolean", "datetime", "array", "table".
[[nodiscard]] std::string_view kind_name(ValueKind kind);

// Which integer type first holds the literal's value, tried in this order.
enum class IntegerClass {
  I64,       // fits a signed 64-bit integer
  U64,       // above the signed range, fits an unsigned 64-bit integer
  I128,      // beyond both 64-bit ranges, fits a signed 128-bit integer
  U128,      // fits only an unsigned 128-bit integer
  Overflow,  // no 128-bit integer holds it: "integer number overflowed"
};

struct Integer {
  std::string literal;  // as written, sign, prefix and underscores included
  IntegerClass integer_class = IntegerClass::I64;
  bool negative = false;                // meaningless for Overflow
  unsigned __int128 magnitude = 0;      // absolute value; meaningless for Overflow

  [[nodiscard]] bool overflowed() const { return integer_class == IntegerClass::Overflow; }
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  [[nodiscard]] std::optional<__int128> as_i128() const;
  [[nodiscard]] std::optional<unsigned __int128> as_u128() const;
  // The value in decimal ("-1", "255" for 0xff); the literal itself for Overflow.
  [[nodiscard]] std::string decimal() const;
};

struct Float {
  std::string literal;  // as written
  double value = 0.0;   // +-inf for an overflowed literal
  // A finite literal whose value is beyond the double range: "floating-point number overflowed".
  bool overflow = false;
};

enum class DatetimeKind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

struct Datetime {
  DatetimeKind kind = DatetimeKind::OffsetDateTime;
  // Canonical text: "YYYY-MM-DD", "HH:MM:SS[.fraction]" or both joined by 'T', then
  // "Z" or "+HH:MM"/"-HH:MM" for an offset date-time. The fraction keeps at most nine
  // digits (nanoseconds) without trailing zeros; seconds are always written.
  std::string text;
  // Components; those not present in the kind are zero.
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  // For OffsetDateTime: minutes east of UTC, and whether it was written "Z".
  int offset_minutes = 0;
  bool offset_z = false;

  [[nodiscard]] bool has_date() const { return kind != DatetimeKind::LocalTime; }
  [[nodiscard]] bool has_time() const { return kind != DatetimeKind::LocalDate; }
};

class Value;
struct TableEntry;

struct Array {
  std::vector<Value> items;
};

// Entries in ascending byte order of their keys, each key present once.
struct Table {
  std::vector<TableEntry> entries;

  [[nodiscard]] const TableEntry* find_entry(std::string_view key) const;
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::vector<TableEntry>::const_iterator begin() const;
  [[nodiscard]] std::vector<TableEntry>::const_iterator end() const;
};

class Value {
 public:
  using Storage = std::variant<std::string, Integer, Float, bool, Datetime, Array, Table>;

  Value();  // an empty table
  Value(Storage data, Span span);

  [[nodiscard]] ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
  // The bytes of the value in the source: for a string its quotes included, for a
  // table defined by a header the header, for the root the whole document.
  [[nodiscard]] Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }

  [[nodiscard]] bool is_string() const { return kind() == ValueKind::String; }
  [[nodiscard]] bool is_integer() const { return kind() == ValueKind::Integer; }
  [[nodiscard]] bool is_float() const { return kind() == ValueKind::Float; }
  [[nodiscard]] bool is_boolean() const { return kind() == ValueKind::Boolean; }
  [[nodiscard]] bool is_datetime() const { return kind() == ValueKind::Datetime; }
  [[nodiscard]] bool is_array() const { return kind() == ValueKind::Array; }
  [[nodiscard]] bool is_table() const { return kind() == ValueKind::Table; }

  // Null when the value is of another kind.
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Integer* as_integer() const { return std::get_if<Integer>(&data_); }
  [[nodiscard]] const Float* as_float() const { return std::get_if<Float>(&data_); }
  [[nodiscard]] const bool* as_boolean() const { return std::get_if<bool>(&data_); }
  [[nodiscard]] const Datetime* as_datetime() const { return std::get_if<Datetime>(&data_); }
  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Table* as_table() const { return std::get_if<Table>(&data_); }
  [[nodiscard]] Array* as_array() { return std::get_if<Array>(&data_); }
  [[nodiscard]] Table* as_table() { return std::get_if<Table>(&data_); }

  [[nodiscard]] const Storage& storage() const { return data_; }
  [[nodiscard]] Storage& storage() { return data_; }

 private:
  Storage data_;
  Span span_;
};

struct TableEntry {
  std::string key;  // decoded key text
  Span key_span;    // the key as written (quotes included); for a dotted key, its own part
  Value value;
};

// Defined here, where TableEntry is complete.
inline Value::Value() : data_(Table{}) {}
inline Value::Value(Storage data, Span span) : data_(std::move(data)), span_(span) {}
inline std::size_t Table::size() const { return entries.size(); }
inline bool Table::empty() const { return entries.empty(); }
inline std::vector<TableEntry>::const_iterator Table::begin() const { return entries.begin(); }
inline std::vector<TableEntry>::const_iterator Table::end() const { return entries.end(); }

inline const TableEntry* Table::find_entry(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const TableEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

inline const Value* Table::find(std::string_view key) const {
  const TableEntry* entry = find_entry(key);
  return entry ? &entry->value : nullptr;
}

}  // namespace kyr::core::toml
