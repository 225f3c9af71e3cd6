#pragma once
// The error of reading a typed record from JSON or TOML: the deserialisation
// vocabulary ("invalid type: ..., expected ...", "missing field `x`", ...), where
// the fault stands in the text, and the keys that lead to it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kyr::core::json {
class ParseError;
}

namespace kyr::core::record {

// How values found in the input are worded inside error texts. `Json` is the JSON
// reader's wording: null reads "null" and floats take their shortest form, with an
// exponent when very large or small ("1e20"). `General` is the wording of the other
// readers (TOML, and JSON readers that keep the older wording): null reads
// "unit value" and floats are written out in full ("100000000000000000000.0").
enum class Wording { Json, General };

// What a reading found where it wanted something else.
class Unexpected {
 public:
  enum class Kind {
    Bool,
    Unsigned,
    Signed,
    Float,
    Str,
    Unit,
    Option,
    Seq,
    Map,
    Enum,
    UnitVariant,
    NewtypeVariant,
    TupleVariant,
    StructVariant,
    Other,
  };

  static Unexpected boolean(bool v) { return Unexpected(Kind::Bool).with_bool(v); }
  static Unexpected unsigned_integer(std::uint64_t v);
  static Unexpected signed_integer(std::int64_t v);
  static Unexpected floating(double v);
  static Unexpected string(std::string_view v);
  static Unexpected other(std::string text);
  static Unexpected of(Kind kind) { return Unexpected(kind); }

  Kind kind;

  // "integer `5`", "string \"x\"", "sequence", ...
  [[nodiscard]] std::string describe(Wording wording) const;

 private:
  explicit Unexpected(Kind k) : kind(k) {}
  Unexpected with_bool(bool v) {
    bool_ = v;
    return *this;
  }

  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0.0;
  std::string text_;
};

// A float as the error texts show it (see `Wording`), without backquotes.
[[nodiscard]] std::string format_float(double value, Wording wording);

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const LineColumn&, const LineColumn&) = default;
};

// Half-open byte range in the source text.
struct ByteSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

class Error {
 public:
  enum class Kind {
    InvalidType,     // "invalid type: {found}, expected {expected}"
    InvalidValue,    // "invalid value: {found}, expected {expected}"
    InvalidLength,   // "invalid length {length}, expected {expected}"
    UnknownVariant,  // "unknown variant `{name}`, expected {names}"
    UnknownField,    // "unknown field `{name}`, expected {names}"
    MissingField,    // "missing field `{name}`"
    DuplicateField,  // "duplicate field `{name}`"
    Custom,          // a reader's own message
    Syntax,          // the JSON reader's syntax error, positioned
  };

  static Error invalid_type(Unexpected found, std::string expected);
  static Error invalid_value(Unexpected found, std::string expected);
  static Error invalid_length(std::size_t length, std::string expected);
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  static Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
  static Error missing_field(std::string_view name);
  static Error duplicate_field(std::string_view name);
  static Error custom(std::string message);
  static Error syntax(const json::ParseError& error);

  Kind kind;

  // The message alone, e.g. "missing field `name`".
  [[nodiscard]] std::string message() const;
  // The message, followed by " at line {} column {}" when the error has a line and
  // column (errors of JSON text). Errors with a byte span are rendered against their
  // source by the TOML error display (see toml_source.hpp).
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] bool has_location() const { return !std::holds_alternative<std::monostate>(location_); }
  [[nodiscard]] const LineColumn* line_column() const { return std::get_if<LineColumn>(&location_); }
  [[nodiscard]] const ByteSpan* span() const { return std::get_if<ByteSpan>(&location_); }
  void set_location(LineColumn at) { location_ = at; }
  void set_location(ByteSpan at) { location_ = at; }

  // Keys from the top of the document down to the faulty value, outermost first.
  [[nodiscard]] std::vector<std::string> key_path() const { return {keys_.rbegin(), keys_.rend()}; }
  // Puts a key in front of the path (called as the error passes outward).
  void prepend_key(std::string key) { keys_.push_back(std::move(key)); }

  [[nodiscard]] Wording wording() const { return wording_; }
  void set_wording(Wording wording) { wording_ = wording; }

  // The value found, for the two kinds that carry one.
  [[nodiscard]] const std::optional<Unexpected>& found() const { return found_; }

 private:
  explicit Error(Kind k) : kind(k) {}

  std::optional<Unexpected> found_;
  std::string expected_;
  std::size_t length_ = 0;
  std::string name_;
  std::vector<std::string> names_;
  std::string text_;
  std::variant<std::monostate, LineColumn, ByteSpan> location_;
  std::vector<std::string> keys_;  // innermost first
  Wording wording_ = Wording::Json;
};

}  // namespace kyr::core::record
