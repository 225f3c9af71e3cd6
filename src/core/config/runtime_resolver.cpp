#include "core/config/runtime_resolver.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/formats/json/parse.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::core::config {

using Json = nlohmann::ordered_json;

namespace {

// Upper-cases every letter (simple Unicode case mapping, plus the German sharp s which
// upper-cases to two letters), and turns hyphens into underscores.
std::string env_part(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    const auto piece = text.substr(i, len);
    i += len;
    if (len == 1 || !is_valid_utf8(piece)) {
      char c = static_cast<char>(b);
      if (c == '-') c = '_';
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (len == 1) {
        out.push_back(c);
      } else {
        out.append(piece);
      }
      continue;
    }
    const char32_t cp = utf8_decode(piece, 0, len);
    if (cp == 0xDF) {
      out += "SS";
      continue;
    }
    append_utf8(out, simple_upper(cp));
  }
  return out;
}

struct IntegerType {
  std::string_view name;
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
};

constexpr IntegerType kIntegers[] = {
    {"u8", false, 0, 255},
    {"u16", false, 0, 65535},
    {"u32", false, 0, 4294967295ULL},
    {"u64", false, 0, std::numeric_limits<std::uint64_t>::max()},
    {"i8", true, -128, 127},
    {"i16", true, -32768, 32767},
    {"i32", true, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
    {"i64", true, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
};

// Decimal integer: an optional sign ('-' only for signed types), then digits only.
ResultOf<Json, std::string> parse_integer(std::string_view text, const IntegerType& t) {
  if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if (text.front() == '+' || (t.is_signed && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return fail(std::string("invalid digit found in string"));
  }
  // Magnitude limit: max for positive numbers, |min| for negative ones.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(t.min + 1)) + 1 : t.max;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) {
      return fail(std::string(negative ? "number too small to fit in target type"
                                       : "number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  if (!negative) return Json(value);
  return Json(value == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(value - 1) - 1);
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The standard decimal float syntax: [+-] (digits [. digits?] | . digits) [(e|E) [+-] digits],
// or inf, infinity, nan in any case; no spaces.
ResultOf<double, std::string> parse_float(std::string_view text, bool single) {
  if (text.empty()) return fail(std::string("cannot parse float from empty string"));
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const bool word = equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") ||
                    equals_ignore_case(body, "nan");
  if (!word) {
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return fail(std::string("invalid float literal"));
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return fail(std::string("invalid float literal"));
    }
    if (i != body.size()) return fail(std::string("invalid float literal"));
  }
  // The syntax is checked, so strtod/strtof read all of it; overflow gives infinity.
  const std::string copy(text);
  if (single) return static_cast<double>(std::strtof(copy.c_str(), nullptr));
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::string module_config_env_name(std::string_view module_name, std::string_view key) {
  return fmt::format("KYR_MODULE_{}_{}", env_part(module_name), env_part(key));
}

ResultOf<std::optional<Json>, ConfigValidationError> parse_env_config_value(std::string_view module_name,
                                                                            std::string_view key,
                                                                            std::string_view field_type, bool secret) {
  const auto name = module_config_env_name(module_name, key);
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::optional<Json>{};
  const std::string value(raw);
  const auto refuse = [&](std::string message) { return fail(ConfigValidationError::validation_failed(name, std::move(message))); };
  if (!is_valid_utf8(value)) return refuse("Environment variable contains invalid UTF-8");
  const std::string_view shown = secret ? kRedacted : std::string_view(value);

  for (const auto& t : kIntegers) {
    if (field_type != t.name) continue;
    auto n = parse_integer(value, t);
    if (!n) return refuse(fmt::format("Invalid {} value '{}': {}", t.name, shown, n.error()));
    return std::optional<Json>(std::move(*n));
  }
  if (field_type == "f32" || field_type == "f64") {
    auto f = parse_float(value, field_type == "f32");
    if (!f) return refuse(fmt::format("Invalid {} value '{}': {}", field_type, shown, f.error()));
    return std::optional<Json>(std::isfinite(*f) ? Json(*f) : Json(nullptr));
  }
  if (field_type == "bool") {
    if (value == "true") return std::optional<Json>(true);
    if (value == "false") return std::optional<Json>(false);
    // Lower-casing ASCII is enough: no other letter lower-cases onto these words.
    for (auto w : {"1", "yes", "on", "true"}) {
      if (equals_ignore_case(value, w)) return std::optional<Json>(true);
    }
    for (auto w : {"0", "no", "off", "false"}) {
      if (equals_ignore_case(value, w)) return std::optional<Json>(false);
    }
    return refuse(fmt::format("Invalid boolean value '{}'. Expected: true/false, 1/0, yes/no, on/off", shown));
  }
  if (field_type == "string") return std::optional<Json>(Json(value));
  auto parsed = json::parse(value);
  if (!parsed) {
    return refuse(fmt::format("Failed to parse JSON value for type '{}': {}", field_type, parsed.error().to_string()));
  }
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace kyr::core::config
