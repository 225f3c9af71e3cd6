/*
 * Builds the errors of record reading and turns them into text on demand. A factory stores the raw
 * parts of a fault, such as the value found or a name, and message() puts them into words later.
 * That delay lets set_wording change how nulls and floats read after the error was made. Texts
 * passed in as views are copied, so an error can outlive the input it describes.
 */
#include "core/formats/record/error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/formats/debug_format.hpp"
#include "core/formats/json/error.hpp"

namespace kyr::core::record {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string>& names) {
  // An empty list would fall through to a bare "one of ", so message() handles that case before
  // calling here.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Turns the views into owned strings, since the error may be kept longer than the caller's list.
std::vector<std::string> copy_names(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace

// Splits the number into its digits and the place of the decimal point, then lays them out again
// by wording. For 1234.5 the scientific text is "1.2345e+03", which gives digits "12345", exponent
// 3 and point 4.
std::string format_float(double value, Wording wording) {
  // NaN and the infinities must leave here, because their text has no exponent part for the code
  // below to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits that read back as the same double, and their decimal exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  // The sign is taken from the text and not from a comparison with zero, so negative zero keeps it
  // and reads "-0.0".
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over while a
  // '-' is left in place.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point

  if (wording == Wording::General) {
    // Full decimal form, with ".0" added to whole numbers.
    if (point <= 0) {
      // 0.00012 has digits "12" and point -3, so three zeros go between "0." and the digits.
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= length) {
      // 1200 has digits "12" and point 4, so two zeros are added before ".0".
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }

  // Shortest form: plain decimals for moderate exponents, else d.ddde±x.
  const int k = point - length;  // value = digits * 10^k
  // Whole numbers stay plain up to 16 digits: 1e15 has point 16 and is written out, while 1e16 has
  // point 17 and falls through to "1e16".
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits here, since k is negative: 12.5 has digits "125" and point
    // 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small values stay plain down to point -4: 0.00001 is written out, while 0.000001 has point
    // -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit takes no decimal point, giving "1e20" and not "1.e20".
    out += digits;
    out += fmt::format("e{}", point - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    // point - 1 is the original exponent again, printed without a plus sign or zero padding, as in
    // "1.5e300".
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// Like the other factories, this fills the one field that belongs to its kind. describe() picks
// the field by kind, so the two must stay matched.
Unexpected Unexpected::unsigned_integer(std::uint64_t v) {
  Unexpected u(Kind::Unsigned);
  u.unsigned_ = v;
  return u;
}

Unexpected Unexpected::signed_integer(std::int64_t v) {
  Unexpected u(Kind::Signed);
  u.signed_ = v;
  return u;
}

Unexpected Unexpected::floating(double v) {
  Unexpected u(Kind::Float);
  u.float_ = v;
  return u;
}

Unexpected Unexpected::string(std::string_view v) {
  Unexpected u(Kind::Str);
  u.text_ = std::string(v);
  return u;
}

Unexpected Unexpected::other(std::string text) {
  Unexpected u(Kind::Other);
  u.text_ = std::move(text);
  return u;
}

// The wording changes two kinds alone, Float and Unit; the rest read the same for all readers.
std::string Unexpected::describe(Wording wording) const {
  switch (kind) {
    case Kind::Bool: return fmt::format("boolean `{}`", bool_ ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_);
    case Kind::Signed: return fmt::format("integer `{}`", signed_);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(float_, wording));
    case Kind::Str: return "string " + debug_quote(text_);
    case Kind::Unit: return wording == Wording::Json ? "null" : "unit value";
    case Kind::Option: return "Option value";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::Enum: return "enum";
    case Kind::UnitVariant: return "unit variant";
    case Kind::NewtypeVariant: return "newtype variant";
    case Kind::TupleVariant: return "tuple variant";
    case Kind::StructVariant: return "struct variant";
    case Kind::Other: return text_;
  }
  return text_;  // unreachable: every kind is listed above
}

// The found value is stored unformatted, because the wording that decides its text can still
// change.
Error Error::invalid_type(Unexpected found, std::string expected) {
  Error e(Kind::InvalidType);
  e.found_ = std::move(found);
  e.expected_ = std::move(expected);
  return e;
}

Error Error::invalid_value(Unexpected found, std::string expected) {
  Error e(Kind::InvalidValue);
  e.found_ = std::move(found);
  e.expected_ = std::move(expected);
  return e;
}

Error Error::invalid_length(std::size_t length, std::string expected) {
  Error e(Kind::InvalidLength);
  e.length_ = length;
  e.expected_ = std::move(expected);
  return e;
}

Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  Error e(Kind::UnknownVariant);
  e.name_ = std::string(name);
  e.names_ = copy_names(expected);
  return e;
}

Error Error::unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  Error e(Kind::UnknownField);
  e.name_ = std::string(name);
  e.names_ = copy_names(expected);
  return e;
}

Error Error::missing_field(std::string_view name) {
  Error e(Kind::MissingField);
  e.name_ = std::string(name);
  return e;
}

Error Error::duplicate_field(std::string_view name) {
  Error e(Kind::DuplicateField);
  e.name_ = std::string(name);
  return e;
}

Error Error::custom(std::string message) {
  Error e(Kind::Custom);
  e.text_ = std::move(message);
  return e;
}

// The position is stored apart from the message, so to_string() can append it. Having a location
// also keeps a later placing step from replacing it with a less exact one.
Error Error::syntax(const json::ParseError& error) {
  Error e(Kind::Syntax);
  e.text_ = std::string(error.message());
  e.location_ = LineColumn{error.position.line, error.position.column};
  return e;
}

std::string Error::message() const {
  switch (kind) {
    // found_ is dereferenced unchecked: the factories for these two kinds fill it, and the private
    // constructor keeps outside code from making an error without them.
    case Kind::InvalidType: return fmt::format("invalid type: {}, expected {}", found_->describe(wording_), expected_);
    case Kind::InvalidValue:
      return fmt::format("invalid value: {}, expected {}", found_->describe(wording_), expected_);
    case Kind::InvalidLength: return fmt::format("invalid length {}, expected {}", length_, expected_);
    case Kind::UnknownVariant:
      if (names_.empty()) return fmt::format("unknown variant `{}`, there are no variants", name_);
      return fmt::format("unknown variant `{}`, expected {}", name_, one_of(names_));
    case Kind::UnknownField:
      if (names_.empty()) return fmt::format("unknown field `{}`, there are no fields", name_);
      return fmt::format("unknown field `{}`, expected {}", name_, one_of(names_));
    case Kind::MissingField: return fmt::format("missing field `{}`", name_);
    case Kind::DuplicateField: return fmt::format("duplicate field `{}`", name_);
    case Kind::Custom:
    case Kind::Syntax: return text_;
  }
  return text_;  // unreachable: every kind is listed above
}

// A byte span is not a line and column, so an error placed by span gives its bare message here.
std::string Error::to_string() const {
  if (const auto* at = line_column()) return fmt::format("{} at line {} column {}", message(), at->line, at->column);
  return message();
}

}  // namespace kyr::core::record
