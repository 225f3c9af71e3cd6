/*
 * Encodes a JSON value as a framed single-segment Cap'n Proto message, driven by the declared
 * type. The entry point at the end reserves the header and root pointer, lets an Encoder append
 * the struct or union behind them, and fills in those first 16 bytes last. The Encoder's methods
 * recurse over one shared growing buffer: a body is reserved as zeros, its data fields are stored
 * in place, then the objects behind its pointers are appended. A pointer word has to be computed
 * before its object is appended, because its offset is measured to the current end of the buffer.
 * The first value that does not fit its declared type ends the conversion with a configuration
 * error.
 */
#include "core/bridge/json_to_capnp.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/bridge/type_plan.hpp"
#include "core/bridge/wire.hpp"
#include "core/formats/debug_format.hpp"
#include "core/formats/encoding.hpp"

namespace kyr::core::bridge {

namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

std::unexpected<CoreError> fail(std::string text) { return std::unexpected(CoreError::configuration(std::move(text))); }

// ASCII case-insensitive equality of names (lengths must match).
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Taking unsigned char keeps bytes above 0x7F non-negative; they are compared exactly, so
    // letters outside ASCII are not folded.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A double in the diagnostic form of error texts: 1.0, 0.5, 1e16, 1.5e-7.
std::string debug_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  const double a = std::fabs(d);
  char buf[64];
  // Fixed notation covers 1e-5 up to but not including 1e16. to_chars gives the shortest digits
  // that round-trip, so a whole number such as 100 comes out without a point and gets ".0"
  // appended.
  if (a >= 1e-5 && a < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // to_chars writes 1e+16 / 1.5e-07; the diagnostic form is 1e16 / 1.5e-7.
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = exponent.front() == '-';
  exponent.erase(0, 1);
  // The sign is already gone, so leading zeros are dropped here; the min keeps at least one digit.
  // For "07" the first non-zero is at index 1, which leaves "7"; "16" is left alone.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// The diagnostic rendering of a JSON value: Null, Bool(true), Number(1), String("a"),
// Array [Number(1)], Object {"a": Null}.
std::string debug_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "Null";
    case json::value_t::boolean: return fmt::format("Bool({})", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("Number({})", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("Number({})", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("Number({})", debug_float(v.get<double>()));
    case json::value_t::string: return fmt::format("String({})", debug_quote(v.get_ref<const std::string&>()));
    case json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(k) + ": " + debug_value(e);
      }
      return out + "}";
    }
    // Neither kind comes from parsing JSON text; the cases complete the switch over value_t.
    case json::value_t::binary:
    case json::value_t::discarded: return "Null";
  }
  return "Null";
}

// Compact JSON text; strings that are not UTF-8 are written with U+FFFD, never thrown.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The two's complement bits of an integer in -2^63..2^63-1.
std::optional<std::uint64_t> signed_bits(const json& v) {
  // The unsigned test has to come first: is_number_integer() is also true for unsigned values, and
  // reading 2^63 as int64 would turn it negative instead of rejecting it.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return u;
  }
  if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// An integer in 0..2^64-1.
std::optional<std::uint64_t> unsigned_bits(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached just for values held as signed, so a negative number is refused here and a
  // non-negative one is widened unchanged. Floats, even 1.0, yield nullopt.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Nearest single-precision value, infinity past the largest (a plain cast is undefined there).
float to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  // The midpoint between the largest float (0x1.fffffep127) and 2^128. Round-to-nearest-even sends
  // the midpoint itself upward, hence the >= below: 1e39 becomes infinity, while a double just
  // above the largest float still becomes that float.
  constexpr double kHalfwayToInfinity = 0x1.ffffffp127;
  const float big = std::fabs(d) >= kHalfwayToInfinity ? std::numeric_limits<float>::infinity()
                                                        : std::numeric_limits<float>::max();
  return d < 0 ? -big : big;
}

// Going through uint32_t leaves the upper 32 bits zero and keeps the exact pattern, including the
// sign of -0.0.
std::uint64_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint64_t double_bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// The first match in declaration order wins when names differ just by case. The result points into
// `u`, so the definition must outlive it; null means no match.
const tarn::UnionVariant* variant_named(const tarn::TypeDefinition::Union& u, std::string_view name) {
  for (const auto& v : u.variants) {
    if (same_name(v.name, name)) return &v;
  }
  return nullptr;
}

// The variant named by the object's "type" member, or the error text.
Result<const tarn::UnionVariant*> pick_variant(const tarn::TypeDefinition::Union& u, const json& object,
                                               bool at_root) {
  // The key "type" is matched exactly, while the variant name it holds is compared without regard
  // to ASCII case. A missing member and a non-string one give the same error.
  auto it = object.find("type");
  if (it == object.end() || !it->is_string()) {
    return fail("Union JSON must contain a \"type\" field with the variant name");
  }
  const auto& name = it->get_ref<const std::string&>();
  if (const auto* v = variant_named(u, name)) return v;
  // The list of valid names is added for a root union alone; a nested one gets the short text. A
  // successful result is never null.
  if (!at_root) return fail(fmt::format("Unknown union variant '{}'", name));
  std::string names;
  for (const auto& v : u.variants) {
    if (!names.empty()) names += ", ";
    names += v.name;
  }
  return fail(fmt::format("Unknown union variant '{}'. Valid variants: {}", name, names));
}

// The error texts of a data field and of an element of a data list.
struct DataTexts {
  const char* base64;  // followed by the decoder's description
  // Used when an array element is not an integer in 0..255.
  const char* byte;
  // Used when the value is neither a string nor an array.
  const char* other;
};
constexpr DataTexts kDataField{"Invalid base64: ", "Expected byte value", "Expected string or array for data field"};
constexpr DataTexts kDataElement{"Invalid base64 in list: ", "Expected byte value in data list",
                                 "Expected string or array for data list element"};

// Writes objects depth-first at the end of one buffer. Each object lands exactly where
// the bottom-up assembly (body, then the objects of its pointers in pointer order)
// would put it, so pointer offsets are the same and nothing is copied.
class Encoder {
 public:
  explicit Encoder(const tarn::TypeDefinitions& types) : plans_(types) {}

  // Appending can relocate the storage, so positions are kept as byte offsets and out.data() is
  // fetched again after anything that may append. The size is a multiple of 8 whenever a new
  // object begins; pad() restores this after byte-sized content.
  Bytes out;

  // Appends a struct body at the end, then its objects.
  Result<void> write_struct(const StructPlan& plan, const json& object, int depth) {
    // A depth equal to the limit is still accepted. The check bounds the native recursion, since
    // nested objects come back through here.
    if (depth > kMaxNestingDepth) {
      return fail(
          fmt::format("Nested struct encoding exceeded maximum recursion depth of {}", kMaxNestingDepth));
    }
    // A struct pointer stores each of these two counts in 16 bits, so a larger one could not be
    // represented.
    if (plan.data_words > 0xFFFF || plan.pointer_count > 0xFFFF) {
      return fail("Struct type has more than 65535 data words or pointers");
    }
    const std::size_t body = out.size();
    // resize() zero-fills the new bytes, which is what lets fill_struct skip absent fields: they
    // remain zero or a null pointer.
    out.resize(body + 8 * (plan.data_words + plan.pointer_count));
    return fill_struct(plan, object, depth, body);
  }

 private:
  // Fills the body at `body` (already zeroed) and appends its objects behind
  // everything written so far.
  Result<void> fill_struct(const StructPlan& plan, const json& object, int depth, std::size_t body) {
    // Data fields go first because they are stored in place and append nothing. Members of the
    // JSON object that the plan does not name are never looked at, so they are ignored without an
    // error.
    for (const auto& f : plan.fields) {
      if (f.slot.section != Section::Data) continue;
      auto it = object.find(*f.name);
      // A missing member and an explicit null have the same effect: the field keeps its zero bits.
      if (it == object.end() || it->is_null()) continue;
      if (auto r = write_primitive(f, *it, body); !r) return r;
    }
    const std::size_t pointers = body + 8 * plan.data_words;
    // For a lone struct this is the end of its own body. For a struct-list element it lies behind
    // all the bodies and the objects of earlier elements.
    const std::size_t objects = out.size();  // where this struct's own objects begin
    // Objects are appended in the order this loop visits the fields, so that order fixes the
    // layout of the message.
    for (const auto& f : plan.fields) {
      if (f.slot.section != Section::Pointer) continue;
      auto it = object.find(*f.name);
      if (it == object.end() || it->is_null()) continue;
      // In the pointer section the slot offset counts 8-byte words, whereas write_primitive uses a
      // data slot's offset as bytes.
      const std::size_t at = pointers + 8 * f.slot.offset;
      const std::size_t before = out.size();
      auto word = write_object(f, *it, depth, at);
      if (!word) return std::unexpected(std::move(word.error()));
      // An empty struct at offset 0 is the zero word. The offset that decides is the
      // one the struct would have on its own: a struct-list element's objects lie
      // behind all the list's bodies, but only its non-zero words are moved there.
      if ((*word & 3) == 0 && (*word >> 32) == 0 &&
          (plan.pointer_count - 1 - f.slot.offset) + (before - objects) / 8 == 0) {
        *word = 0;
      }
      // Stored after write_object returns, through a fresh out.data(), since the append may have
      // moved the buffer.
      wire::store(out.data() + at, *word, 8);
    }
    return {};
  }

  Result<void> write_primitive(const FieldPlan& f, const json& v, std::size_t body) {
    // Holding a raw pointer works here because no case below appends to the buffer.
    std::uint8_t* p = out.data() + body + f.slot.offset;
    switch (f.kind) {
      case ValueKind::Bool:
        if (!v.is_boolean()) return fail("Expected boolean value");
        // Several booleans can share a byte, so just this field's bit is touched: bit 3 sets 0x08
        // and leaves the other seven as they were.
        if (v.get<bool>()) *p |= static_cast<std::uint8_t>(1U << f.slot.bit);
        else *p &= static_cast<std::uint8_t>(~(1U << f.slot.bit));
        return {};
      case ValueKind::Int8:
      case ValueKind::Int16:
      case ValueKind::Int32:
      case ValueKind::Int64: {
        auto bits = signed_bits(v);
        if (!bits) return fail("Expected integer value");
        wire::store(p, *bits, width(f.kind));
        return {};
      }
      case ValueKind::UInt8:
      case ValueKind::UInt16:
      case ValueKind::UInt32:
      case ValueKind::UInt64: {
        auto bits = unsigned_bits(v);
        if (!bits) return fail("Expected integer value");
        wire::store(p, *bits, width(f.kind));
        return {};
      }
      case ValueKind::Float32:
        // is_number() also admits integers, so 3 is accepted and stored as 3.0.
        if (!v.is_number()) return fail("Expected float value");
        wire::store(p, float_bits(to_float(v.get<double>())), 4);
        return {};
      case ValueKind::Float64:
        if (!v.is_number()) return fail("Expected float value");
        wire::store(p, double_bits(v.get<double>()), 8);
        return {};
      case ValueKind::Enum: {
        if (!v.is_string()) {
          return fail(fmt::format("Expected string value for enum field '{}', got {}", f.type, debug_value(v)));
        }
        const auto& name = v.get_ref<const std::string&>();
        // Enum names are compared without regard to ASCII case and the first match wins; the
        // ordinal, not the name, is what gets stored.
        for (const auto& value : f.definition->as_enum()->values) {
          if (same_name(value.name, name)) {
            wire::store(p, value.ordinal & 0xFFFF, 2);
            return {};
          }
        }
        return fail(fmt::format("Unknown variant '{}' for enum type '{}'", name, f.type));
      }
      default: return fail(fmt::format("Unknown data type: {}", f.type));
    }
  }

  // Size in bytes of a stored value. The default stands for the 8-byte kinds, so a new narrower
  // kind needs its own case.
  static std::size_t width(ValueKind k) {
    switch (k) {
      case ValueKind::Int8:
      case ValueKind::UInt8: return 1;
      case ValueKind::Int16:
      case ValueKind::UInt16:
      case ValueKind::Enum: return 2;
      case ValueKind::Int32:
      case ValueKind::UInt32:
      case ValueKind::Float32: return 4;
      default: return 8;
    }
  }

  // Words between the end of the pointer word and the end of the buffer, which is where the next
  // object will start. With the pointer at byte 16 and a size of 40 this is (40 - 16 - 8) / 8 = 2.
  // Call it before appending the object, with the pointer word already inside the buffer, or the
  // subtraction wraps.
  std::uint64_t offset_to_end(std::size_t pointer_at) const { return (out.size() - pointer_at - 8) / 8; }

  // Rounds the size up to a whole word with zero bytes: 13 becomes 16, and 16 stays 16.
  void pad() { out.resize((out.size() + 7) & ~std::size_t{7}); }

  Result<std::uint64_t> append_bytes(std::span<const std::uint8_t> bytes, bool zero_terminated,
                                     std::size_t pointer_at) {
    // The terminator is part of the count but the padding is not: the text "hello" has count 6 and
    // takes one 8-byte word.
    const std::uint64_t count = bytes.size() + (zero_terminated ? 1 : 0);
    if (count > wire::kMaxListCount) return fail("Value too large for a Cap'n Proto list");
    const auto word = wire::list_pointer(offset_to_end(pointer_at), wire::Byte, count);
    // `bytes` must not point into `out`, because inserting a vector's own range into itself is
    // undefined. The callers pass JSON strings or separate vectors.
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (zero_terminated) out.push_back(0);
    pad();
    return word;
  }

  Result<std::uint64_t> append_text(std::string_view text, std::size_t pointer_at) {
    return append_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true, pointer_at);
  }

  // Writes a value that lives behind a pointer; returns the pointer word for `pointer_at`.
  Result<std::uint64_t> write_object(const FieldPlan& f, const json& v, int depth, std::size_t pointer_at) {
    // Each case appends its object at the current end. JSON null does not arrive from fill_struct,
    // which skips it before calling.
    switch (f.kind) {
      case ValueKind::Text:
        if (!v.is_string()) return fail("Expected string for text field");
        return append_text(v.get_ref<const std::string&>(), pointer_at);
      case ValueKind::Data: return write_data(v, pointer_at, kDataField);
      case ValueKind::List:
        if (!v.is_array()) return fail("Expected JSON array for list field");
        return write_list(f, v, depth, pointer_at);
      case ValueKind::Struct: {
        if (!v.is_object()) return fail(fmt::format("Expected JSON object for nested struct type '{}'", f.type));
        const auto& plan = plans_.plan(f.definition->as_struct()->fields);
        // Nothing may be appended between this line and write_struct, whose body must begin
        // exactly where the offset points. If write_struct then rejects the plan's size, the word
        // is dropped with the error.
        const auto word = wire::struct_pointer(offset_to_end(pointer_at), plan.data_words, plan.pointer_count);
        if (auto r = write_struct(plan, v, depth + 1); !r) return std::unexpected(std::move(r.error()));
        return word;
      }
      case ValueKind::Union: {
        if (!v.is_object()) return fail("Expected JSON object for union field");
        auto variant = pick_variant(*f.definition->as_union(), v, false);
        if (!variant) return std::unexpected(std::move(variant.error()));
        // The pointer leads to the union's wrapper, which has one data word and one pointer
        // whatever the variant. Wrapper and variant struct together count as one nesting level.
        const auto word = wire::struct_pointer(offset_to_end(pointer_at), 1, 1);
        if (auto r = write_union(**variant, v, depth + 1); !r) return std::unexpected(std::move(r.error()));
        return word;
      }
      // The value is stored as its JSON text, so a string keeps its quotes: "a" is written as
      // three characters plus the terminator.
      case ValueKind::JsonText:
      default: return append_text(compact(v), pointer_at);
    }
  }

 public:
  // The wrapper struct (ordinal word, pointer 0) at the end, then the variant's struct.
  Result<void> write_union(const tarn::UnionVariant& variant, const json& object, int depth) {
    // The wrapper takes 16 bytes: the ordinal in the first two, and the pointer to the variant's
    // struct in the second word.
    const std::size_t wrapper = out.size();
    out.resize(wrapper + 16);
    wire::store(out.data() + wrapper, variant.ordinal & 0xFFFF, 2);
    const auto& plan = plans_.plan(variant.fields);
    // Offset 0 holds because the variant's struct is appended directly behind this pointer, the
    // wrapper's last word. With the wrapper at byte 16, the pointer is at 24 and the struct starts
    // at 32.
    const auto word = wire::struct_pointer(0, plan.data_words, plan.pointer_count);
    // The variant's fields are read from the same object that holds "type", as in {"type": "A",
    // "x": 1}, not from a nested one.
    if (auto r = write_struct(plan, object, depth); !r) return r;
    wire::store(out.data() + wrapper + 8, word, 8);
    return {};
  }

  // The references that plan() returns are held across recursive calls that may request further
  // plans, so the cache must not move plans it has already handed out.
  PlanCache plans_;

 private:
  Result<std::uint64_t> write_list(const FieldPlan& f, const json& array, int depth, std::size_t pointer_at) {
    const std::uint64_t n = array.size();
    if (n > wire::kMaxListCount) return fail("Value too large for a Cap'n Proto list");
    // Taken before anything is appended, since `start` is where the list begins and later growth
    // would make the offset too large.
    const std::uint64_t offset = offset_to_end(pointer_at);
    const std::size_t start = out.size();
    // Handles fixed-width elements: `size` is the element-size code for the pointer, `bytes_each`
    // the matching byte width, and the two must agree. Three Int16 values take 6 bytes, padded to
    // 8, with a count of 3. A null element makes bits_of return nullopt and fails the list, unlike
    // a null field.
    auto primitive = [&](std::uint64_t size, std::size_t bytes_each, auto&& bits_of,
                         const char* error) -> Result<std::uint64_t> {
      out.resize(start + n * bytes_each);
      std::size_t at = start;
      for (const auto& e : array) {
        auto bits = bits_of(e);
        if (!bits) return fail(error);
        wire::store(out.data() + at, *bits, bytes_each);
        at += bytes_each;
      }
      pad();
      return wire::list_pointer(offset, size, n);
    };
    auto as_signed = [](const json& e) { return signed_bits(e); };
    auto as_unsigned = [](const json& e) { return unsigned_bits(e); };
    auto as_float = [](const json& e) -> std::optional<std::uint64_t> {
      if (!e.is_number()) return std::nullopt;
      return float_bits(to_float(e.get<double>()));
    };
    auto as_double = [](const json& e) -> std::optional<std::uint64_t> {
      if (!e.is_number()) return std::nullopt;
      return double_bits(e.get<double>());
    };
    switch (f.element_kind) {
      case ValueKind::Bool: {
        // One bit per element, lowest bit first, rounded up to bytes: 10 elements need 2 bytes,
        // and element 9 is bit 1 of the second byte.
        out.resize(start + (n + 7) / 8);
        std::uint64_t i = 0;
        for (const auto& e : array) {
          if (!e.is_boolean()) return fail("Expected boolean in list");
          if (e.get<bool>()) out[start + i / 8] |= static_cast<std::uint8_t>(1U << (i % 8));
          ++i;
        }
        pad();
        return wire::list_pointer(offset, wire::Bit, n);
      }
      case ValueKind::Int8: return primitive(wire::Byte, 1, as_signed, "Expected integer in list");
      case ValueKind::UInt8: return primitive(wire::Byte, 1, as_unsigned, "Expected integer in list");
      case ValueKind::Int16: return primitive(wire::Two, 2, as_signed, "Expected integer in list");
      case ValueKind::UInt16: return primitive(wire::Two, 2, as_unsigned, "Expected integer in list");
      case ValueKind::Int32: return primitive(wire::Four, 4, as_signed, "Expected integer in list");
      case ValueKind::UInt32: return primitive(wire::Four, 4, as_unsigned, "Expected integer in list");
      case ValueKind::Int64: return primitive(wire::Eight, 8, as_signed, "Expected integer in list");
      case ValueKind::UInt64: return primitive(wire::Eight, 8, as_unsigned, "Expected integer in list");
      case ValueKind::Float32: return primitive(wire::Four, 4, as_float, "Expected float in list");
      case ValueKind::Float64: return primitive(wire::Eight, 8, as_double, "Expected float in list");
      case ValueKind::Text:
      case ValueKind::Data: {
        // All the pointer words are reserved before the first object, so they stay contiguous.
        // With "a" and "b" and start at 40, the pointers are at 40 and 48 and the texts at 56 and
        // 64, so each offset is 1, measured from its own pointer.
        out.resize(start + 8 * n);
        std::size_t at = start;
        for (const auto& e : array) {
          auto word = f.element_kind == ValueKind::Text ? text_element(e, at) : write_data(e, at, kDataElement);
          if (!word) return std::unexpected(std::move(word.error()));
          wire::store(out.data() + at, *word, 8);
          at += 8;
        }
        return wire::list_pointer(offset, wire::Pointer, n);
      }
      case ValueKind::Struct: return write_struct_list(f, array, depth, offset);
      // Other element kinds get no list layout: the whole array becomes a single text, so
      // [[1,2],[3]] is stored as that JSON string. Nothing has been appended yet, so append_text
      // computes the same offset itself.
      default: {
        auto word = append_text(compact(array), pointer_at);
        return word;
      }
    }
  }

  Result<std::uint64_t> text_element(const json& e, std::size_t at) {
    if (!e.is_string()) return fail("Expected string in text list");
    return append_text(e.get_ref<const std::string&>(), at);
  }

  // A data value: base64 text, or an array of the bytes themselves.
  Result<std::uint64_t> write_data(const json& v, std::size_t at, const DataTexts& texts) {
    if (v.is_string()) {
      auto bytes = base64_decode(v.get_ref<const std::string&>());
      if (!bytes) return fail(std::string(texts.base64) + bytes.error().to_string());
      // Data carries no terminator, so its count is exactly the number of bytes.
      return append_bytes(*bytes, false, at);
    }
    if (!v.is_array()) return fail(texts.other);
    Bytes bytes;
    bytes.reserve(v.size());
    for (const auto& e : v) {
      auto b = unsigned_bits(e);
      // unsigned_bits already refuses negatives, floats and non-numbers; the second test refuses
      // 256 and above.
      if (!b || *b > 255) return fail(texts.byte);
      bytes.push_back(static_cast<std::uint8_t>(*b));
    }
    return append_bytes(bytes, false, at);
  }

  // Tag word, every element's body, then the objects of element 0, 1, ...
  Result<std::uint64_t> write_struct_list(const FieldPlan& f, const json& array, int depth, std::uint64_t offset) {
    const auto& plan = plans_.plan(f.element_definition->as_struct()->fields);
    // fill_struct is called directly for the elements, which bypasses the checks in write_struct,
    // so the size limit here and the depth limit in the loop repeat them.
    if (plan.data_words > 0xFFFF || plan.pointer_count > 0xFFFF) {
      return fail("Struct type has more than 65535 data words or pointers");
    }
    const std::uint64_t n = array.size();
    const std::uint64_t w = plan.data_words + plan.pointer_count;
    const std::size_t tag = out.size();
    // Reserves all bodies at once so that they are contiguous, as the list layout requires. Three
    // elements of 2 words need 1 + 3 * 2 = 7 words, or 56 bytes.
    out.resize(tag + 8 * (1 + n * w));
    // The tag has the form of a struct pointer, but its offset field carries the element count;
    // the two sizes apply to each element.
    wire::store(out.data() + tag, wire::struct_pointer(n, plan.data_words, plan.pointer_count), 8);
    std::size_t body = tag + 8;
    for (const auto& e : array) {
      if (!e.is_object()) return fail("Expected JSON object in struct list");
      // Checked per element, so an empty list is accepted at any depth.
      if (depth + 1 > kMaxNestingDepth) {
        return fail(
            fmt::format("Nested struct encoding exceeded maximum recursion depth of {}", kMaxNestingDepth));
      }
      if (auto r = fill_struct(plan, e, depth + 1, body); !r) return std::unexpected(std::move(r.error()));
      body += 8 * w;
    }
    const std::uint64_t words = (out.size() - tag) / 8 - 1;
    if (words > wire::kMaxListCount) return fail("Value too large for a Cap'n Proto list");
    return wire::list_pointer(offset, wire::Composite, words);
  }
};

}  // namespace

Result<std::vector<std::uint8_t>> json_to_capnp(const nlohmann::json& value, const tarn::TypeDefinition& type,
                                                const tarn::TypeDefinitions& types) {
  Encoder enc(types);
  // 8 bytes of segment header and 8 for the root pointer. The root object then starts at byte 16,
  // directly behind its pointer, which is why both root words below use offset 0.
  enc.out.resize(16);
  std::uint64_t root = 0;
  switch (type.kind()) {
    case tarn::TypeDefinition::Kind::Enum:
      // A message root has to be a struct, and an enum is just a 16-bit value inside one.
      return fail("Cannot convert JSON to Cap'n Proto for enum types directly");
    case tarn::TypeDefinition::Kind::Struct: {
      if (!value.is_object()) return fail("Expected JSON object");
      const auto& plan = enc.plans_.plan(type.as_struct()->fields);
      if (auto r = enc.write_struct(plan, value, 0); !r) return std::unexpected(std::move(r.error()));
      root = wire::struct_pointer(0, plan.data_words, plan.pointer_count);
      break;
    }
    case tarn::TypeDefinition::Kind::Union: {
      if (!value.is_object()) return fail("Expected JSON object for union type");
      // Passing true selects the error text that lists the valid variants.
      auto variant = pick_variant(*type.as_union(), value, true);
      if (!variant) return std::unexpected(std::move(variant.error()));
      if (auto r = enc.write_union(**variant, value, 0); !r) return std::unexpected(std::move(r.error()));
      root = wire::struct_pointer(0, 1, 1);
      break;
    }
  }
  // The segment size includes the root pointer but not the 8-byte header: a buffer of 32 bytes
  // gives (32 - 8) / 8 = 3 words.
  const std::uint64_t segment_words = (enc.out.size() - 8) / 8;
  if (segment_words > 0xFFFFFFFFULL) return fail("Value too large for a Cap'n Proto message");
  // The header's first field is the number of segments minus one, so 0 means a single segment; its
  // size in words follows in the next 4 bytes.
  wire::store(enc.out.data(), 0, 4);
  wire::store(enc.out.data() + 4, segment_words, 4);
  wire::store(enc.out.data() + 8, root, 8);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // buffer would be copied.
  return std::move(enc.out);
}

}  // namespace kyr::core::bridge
