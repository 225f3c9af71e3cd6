/*
 * Turns a single-segment Cap'n Proto message into JSON, guided by type definitions supplied at run
 * time. The entry function checks the header and the root pointer, then hands the root to a
 * decoder that walks structs, unions and lists recursively. Positions are checked against the
 * message length before they are read, and one budget of words is shared by the whole walk. Nested
 * pointers that are null, out of range or of an unexpected kind become null, whereas an exhausted
 * budget, excessive depth, invalid UTF-8 in text or an unknown union discriminant ends the decode
 * with an error.
 */
#include "core/bridge/capnp_to_json.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/bridge/json_to_capnp.hpp"
#include "core/bridge/type_plan.hpp"
#include "core/bridge/wire.hpp"
#include "core/formats/encoding.hpp"
#include "core/formats/json/parse.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::core::bridge {

namespace {

using json = nlohmann::json;

// Members of a decoded struct that count as one word read.
constexpr std::size_t kMembersPerWord = 64;

// Returning std::unexpected rather than a Result lets the same helper serve functions with
// different value types.
std::unexpected<CoreError> fail(std::string text) { return std::unexpected(CoreError::configuration(std::move(text))); }

// JSON has no notation for NaN or the infinities, so they are turned into null here.
json finite_or_null(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }

// `v` must have no bits set above `bits`. Flipping the sign bit and subtracting it carries the
// sign upwards: for 0xFE and 8 bits, 0xFE ^ 0x80 is 0x7E, and 0x7E - 0x80 is -2.
std::int64_t sign_extend(std::uint64_t v, unsigned bits) {
  if (bits == 64) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = 1ULL << (bits - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

// State of one decode. Positions are byte offsets from the start of the message, header included,
// while section sizes and charges are in 8-byte words. The message is held by raw pointer, so its
// bytes must outlive the decoder, and the budget only goes down, so each message needs a decoder
// of its own.
class Decoder {
 public:
  // The budget grows with the message, because several pointers may lead to the same object and
  // the output can then be far larger than the input. The added 1024 words leave tiny messages
  // some room.
  Decoder(std::span<const std::uint8_t> message, const tarn::TypeDefinitions& types)
      : msg_(message.data()), len_(message.size()), plans_(types),
        budget_(kTraversalFactor * (message.size() / 8) + 1024) {}

  PlanCache& plans() { return plans_; }
  const std::uint8_t* msg() const { return msg_; }

  // Written as a subtraction so that pos + size cannot overflow; the first test keeps len_ - pos
  // from wrapping. With a length of 24, position 16 and size 8 fit, and position 32 fails at once.
  [[nodiscard]] bool inside(std::uint64_t pos, std::uint64_t size) const { return pos <= len_ && size <= len_ - pos; }

  // Counts words read against the budget; every object costs at least one.
  Result<void> charge(std::uint64_t words) {
    words = std::max<std::uint64_t>(words, 1);
    // Compared before subtracting: the budget is unsigned and would wrap to a huge value.
    if (words > budget_) return fail("Cap'n Proto message traversal limit exceeded");
    budget_ -= words;
    return {};
  }

  // The caller has already checked that both sections lie in the message and has charged for their
  // words. Each field in the plan yields a member: a data field beyond the section reads as zero,
  // a pointer field beyond the pointer count as null.
  Result<json> decode_struct(const StructPlan& plan, std::uint64_t data, std::uint64_t data_words,
                             std::uint64_t pointers, std::uint64_t pointer_count, int depth) {
    // Bounds the recursion, and with it the stack, for deeply nested input or self-referring
    // types.
    if (depth > kMaxNestingDepth) {
      return fail(fmt::format("Nested struct decoding exceeded maximum recursion depth of {}", kMaxNestingDepth));
    }
    // Every declared field becomes a member even when the struct holds none of them, so
    // a wide type read from a small struct costs in proportion to its fields.
    if (const auto members = plan.fields.size() / kMembersPerWord; members > 0) {
      // 200 fields cost 3 extra words. Below 64 the call is skipped, since charge() would round
      // zero up to one.
      if (auto r = charge(members); !r) return std::unexpected(std::move(r.error()));
    }
    json object = json::object();
    for (const auto& f : plan.fields) {
      json value;
      if (f.slot.section == Section::Data) {
        value = read_data(f, data, 8 * data_words);
      } else if (f.slot.offset < pointer_count) {
        const std::uint64_t at = pointers + 8 * f.slot.offset;
        auto r = read_pointer(f, at, depth);
        if (!r) return r;
        value = std::move(*r);
      }
      object.emplace(*f.name, std::move(value));
    }
    return object;
  }

  // A union wrapper struct: the variant named by its ordinal, with its fields.
  Result<json> decode_union(const tarn::TypeDefinition::Union& u, std::uint64_t data, std::uint64_t data_words,
                            std::uint64_t pointer_count, int depth, std::string_view root_type) {
    // The discriminant is the first 16 bits of the data section; an empty section means ordinal 0.
    const std::uint16_t discriminant = data_words > 0 ? wire::load16(msg_ + data) : 0;
    const tarn::UnionVariant* variant = nullptr;
    for (const auto& v : u.variants) {
      if (v.ordinal == discriminant) {
        variant = &v;
        break;
      }
    }
    if (variant == nullptr) {
      // Only the root call passes a type name, and it serves the error text alone.
      if (!root_type.empty()) return fail(fmt::format("Unknown union discriminant {} for type '{}'", discriminant, root_type));
      return fail(fmt::format("Unknown union discriminant {}", discriminant));
    }
    json result = json::object();
    result.emplace("type", variant->name);
    // From here on, a payload that is absent, null, not a struct or out of range leaves an object
    // holding just the variant's name.
    if (pointer_count == 0) return result;
    // The first pointer follows the data section. The caller checked data and pointers together,
    // so this word can be loaded once the pointer count is known to be non-zero.
    const std::uint64_t at = data + 8 * data_words;
    const std::uint64_t word = wire::load64(msg_ + at);
    if (word == 0 || (word & 3) != 0) return result;
    const std::uint64_t target = at + 8 + 8 * ((word >> 2) & wire::kOffsetMask);
    const std::uint64_t d = (word >> 32) & 0xFFFF;
    const std::uint64_t p = word >> 48;
    if (!inside(target, 8 * (d + p))) return result;
    if (auto r = charge(d + p); !r) return std::unexpected(std::move(r.error()));
    // `depth` is passed on unchanged because callers have already counted the wrapper.
    auto fields = decode_struct(plans_.plan(variant->fields), target, d, target + 8 * d, p, depth);
    if (!fields) return fields;
    // The variant's fields sit beside "type" in one flat object, as in {"type": "circle",
    // "radius": 2}.
    for (auto& [k, v] : fields->items()) result[k] = std::move(v);
    return result;
  }

 private:
  json read_data(const FieldPlan& f, std::uint64_t data, std::uint64_t data_bytes) const {
    const std::uint64_t off = f.slot.offset;
    // A value that does not fit whole in the section reads as zero, never in part: 8 bytes at
    // offset 4 of an 8-byte section give 0. The copy fills the low bytes of `v`, which relies on a
    // little-endian host.
    auto bytes = [&](std::uint64_t n) -> std::uint64_t {
      if (off > data_bytes || n > data_bytes - off) return 0;
      std::uint64_t v = 0;
      std::memcpy(&v, msg_ + data + off, n);
      return v;
    };
    switch (f.kind) {
      case ValueKind::Bool: return ((bytes(1) >> f.slot.bit) & 1) != 0;
      case ValueKind::Int8: return sign_extend(bytes(1), 8);
      case ValueKind::Int16: return sign_extend(bytes(2), 16);
      case ValueKind::Int32: return sign_extend(bytes(4), 32);
      case ValueKind::Int64: return sign_extend(bytes(8), 64);
      case ValueKind::UInt8: return bytes(1);
      case ValueKind::UInt16: return bytes(2);
      case ValueKind::UInt32: return bytes(4);
      case ValueKind::UInt64: return bytes(8);
      case ValueKind::Float32: return finite_or_null(std::bit_cast<float>(static_cast<std::uint32_t>(bytes(4))));
      case ValueKind::Float64: return finite_or_null(std::bit_cast<double>(bytes(8)));
      case ValueKind::Enum: {
        const auto ordinal = bytes(2);
        for (const auto& v : f.definition->as_enum()->values) {
          if (v.ordinal == ordinal) return v.name;
        }
        // An ordinal the definition does not list gives null, unlike an unknown union
        // discriminant, which is an error.
        return nullptr;
      }
      default: return nullptr;
    }
  }

  Result<json> read_pointer(const FieldPlan& f, std::uint64_t at, int depth) {
    const std::uint64_t word = wire::load64(msg_ + at);
    if (word == 0) return nullptr;
    // The offset is added as an unsigned number, so a target always lies after its pointer and a
    // chain of pointers cannot form a loop.
    const std::uint64_t target = at + 8 + 8 * ((word >> 2) & wire::kOffsetMask);
    // The low two bits give the pointer's kind: 0 is a struct, 1 a list. Far pointers and
    // capabilities become null.
    switch (word & 3) {
      case 0: {
        const std::uint64_t d = (word >> 32) & 0xFFFF;
        const std::uint64_t p = word >> 48;
        if (!inside(target, 8 * (d + p))) return nullptr;
        if (f.definition == nullptr) return nullptr;
        if (const auto* s = f.definition->as_struct()) {
          if (auto r = charge(d + p); !r) return std::unexpected(std::move(r.error()));
          return decode_struct(plans_.plan(s->fields), target, d, target + 8 * d, p, depth + 1);
        }
        if (const auto* u = f.definition->as_union()) {
          if (auto r = charge(d + p); !r) return std::unexpected(std::move(r.error()));
          // Two levels: one for the wrapper struct and one for the variant's fields inside it.
          return decode_union(*u, target, d, p, depth + 2, {});
        }
        return nullptr;
      }
      // A list pointer holds a 3-bit element size code and a 29-bit count; for composite lists the
      // count is in words, not elements.
      case 1: return read_list(f, target, (word >> 32) & 7, word >> 35, depth);
      default: return nullptr;
    }
  }

  // The text of a byte list: one trailing zero dropped.
  std::string_view text_at(std::uint64_t pos, std::uint64_t count) const {
    std::string_view s(reinterpret_cast<const char*>(msg_ + pos), count);
    if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return s;
  }

  // The size code found in the message picks the layout, and the field's kind only decides how the
  // elements are read. A wider numeric list without a matching signed or float kind comes out as
  // unsigned numbers.
  Result<json> read_list(const FieldPlan& f, std::uint64_t target, std::uint64_t size, std::uint64_t count, int depth) {
    const bool list = f.kind == ValueKind::List;
    const ValueKind element = list ? f.element_kind : ValueKind::JsonText;
    // `count` has at most 29 bits, so each * count cannot overflow. The range check comes before
    // reserve(), so a false count allocates nothing. Three 4-byte elements are charged as (12 + 7)
    // / 8 = 2 words.
    auto numbers = [&](std::uint64_t each, auto&& convert) -> Result<json> {
      if (!inside(target, each * count)) return nullptr;
      if (auto r = charge((each * count + 7) / 8); !r) return std::unexpected(std::move(r.error()));
      json array = json::array();
      array.get_ref<json::array_t&>().reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t v = 0;
        std::memcpy(&v, msg_ + target + i * each, each);
        array.push_back(convert(v));
      }
      return array;
    };
    auto as_unsigned = [](std::uint64_t v) { return json(v); };
    switch (size) {
      case wire::Bit: {
        if (!inside(target, (count + 7) / 8)) return nullptr;
        if (auto r = charge((count + 63) / 64); !r) return std::unexpected(std::move(r.error()));
        json array = json::array();
        array.get_ref<json::array_t&>().reserve(count);
        // Bits are packed lowest first: element 9 is bit 1 of the second byte.
        for (std::uint64_t i = 0; i < count; ++i) array.push_back(((msg_[target + i / 8] >> (i % 8)) & 1) != 0);
        return array;
      }
      case wire::Byte: {
        if (!inside(target, count)) return nullptr;
        switch (f.byte_list_kind) {
          case ValueKind::Int8: return numbers(1, [](std::uint64_t v) { return json(sign_extend(v, 8)); });
          case ValueKind::UInt8: return numbers(1, as_unsigned);
          default: break;
        }
        // Charged only after the numeric cases have left, as numbers() makes its own charge.
        if (auto r = charge((count + 7) / 8); !r) return std::unexpected(std::move(r.error()));
        if (f.byte_list_kind == ValueKind::Data) {
          return base64_encode({msg_ + target, static_cast<std::size_t>(count)});
        }
        const std::string_view text = text_at(target, count);
        if (f.byte_list_kind == ValueKind::Text) {
          if (auto e = utf8_error_text(text)) return fail(fmt::format("Invalid UTF-8 in text field: {}", *e));
          return std::string(text);
        }
        // Values of undefined types, and lists of enums or unions, travel as JSON text.
        if (!is_valid_utf8(text)) return nullptr;
        // The full path is needed because the alias `json` hides the namespace of that name. Text
        // that does not parse is passed on as a plain string.
        auto parsed = ::kyr::core::json::parse(text);
        if (!parsed) return std::string(text);
        return json(*parsed);
      }
      case wire::Two:
        if (element == ValueKind::Int16) return numbers(2, [](std::uint64_t v) { return json(sign_extend(v, 16)); });
        return numbers(2, as_unsigned);
      case wire::Four:
        if (element == ValueKind::Float32) {
          return numbers(4, [](std::uint64_t v) { return finite_or_null(std::bit_cast<float>(static_cast<std::uint32_t>(v))); });
        }
        if (element == ValueKind::Int32) return numbers(4, [](std::uint64_t v) { return json(sign_extend(v, 32)); });
        return numbers(4, as_unsigned);
      case wire::Eight:
        if (element == ValueKind::Float64) return numbers(8, [](std::uint64_t v) { return finite_or_null(std::bit_cast<double>(v)); });
        if (element == ValueKind::Int64) return numbers(8, [](std::uint64_t v) { return json(sign_extend(v, 64)); });
        return numbers(8, as_unsigned);
      case wire::Pointer: return read_text_list(list ? f.element_kind : ValueKind::Text, target, count);
      case wire::Composite: return read_struct_list(list ? f.element_definition : nullptr, target, count, depth);
      default: return nullptr;
    }
  }

  // An element that cannot be read becomes null instead of being dropped, so the others keep their
  // indexes.
  Result<json> read_text_list(ValueKind element, std::uint64_t target, std::uint64_t count) {
    // Pointers that cannot all lie in the message: nothing is allocated for them.
    if (!inside(target, 8 * count)) return nullptr;
    if (auto r = charge(count); !r) return std::unexpected(std::move(r.error()));
    json array = json::array();
    array.get_ref<json::array_t&>().reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = target + 8 * i;
      const std::uint64_t word = wire::load64(msg_ + at);
      if (word == 0 || (word & 3) != 1) {
        array.push_back(nullptr);
        continue;
      }
      const std::uint64_t pos = at + 8 + 8 * ((word >> 2) & wire::kOffsetMask);
      const std::uint64_t n = word >> 35;
      if (!inside(pos, n)) {
        array.push_back(nullptr);
        continue;
      }
      // Charged per element even when several pointers share one text, since each makes its own
      // copy in the output.
      if (auto r = charge((n + 7) / 8); !r) return std::unexpected(std::move(r.error()));
      if (element == ValueKind::Text) {
        const std::string_view text = text_at(pos, n);
        if (auto e = utf8_error_text(text)) return fail(fmt::format("Invalid UTF-8 in text list: {}", *e));
        array.push_back(std::string(text));
      } else if (element == ValueKind::Data) {
        array.push_back(base64_encode({msg_ + pos, static_cast<std::size_t>(n)}));
      } else {
        array.push_back(nullptr);
      }
    }
    return array;
  }

  Result<json> read_struct_list(const tarn::TypeDefinition* element, std::uint64_t target, std::uint64_t words,
                                int depth) {
    // The extra 8 bytes are the tag word before the elements. It is shaped like a struct pointer,
    // with the element count where the offset would be. Passing this check also keeps `room` below
    // from wrapping.
    if (!inside(target, 8 + 8 * words)) return nullptr;
    const std::uint64_t tag = wire::load64(msg_ + target);
    const std::uint64_t n = (tag >> 2) & wire::kOffsetMask;
    const std::uint64_t d = (tag >> 32) & 0xFFFF;
    const std::uint64_t p = tag >> 48;
    const std::uint64_t w = d + p;
    const std::uint64_t first = target + 8;
    // Elements the message cannot hold get nothing: more zero-sized elements than the
    // message has words, or elements that would start past its end.
    const std::uint64_t room = len_ - first;
    // The second limit is room / (8 * w) rounded up. With 40 bytes of room and 2-word elements it
    // is 55 / 16 = 3: the third starts at byte 32 but runs past the end, so it becomes null in the
    // loop, and a count of 4 is refused outright.
    if (w == 0 ? n > len_ / 8 : n > (room + 8 * w - 1) / (8 * w)) return nullptr;
    if (auto r = charge(w == 0 ? n : n * w); !r) return std::unexpected(std::move(r.error()));
    json array = json::array();
    array.get_ref<json::array_t&>().reserve(n);
    const tarn::TypeDefinition::Struct* s = element != nullptr ? element->as_struct() : nullptr;
    // This pointer is kept while nested structs ask the cache for further plans, so the cache must
    // not move plans it has handed out.
    const StructPlan* plan = s != nullptr ? &plans_.plan(s->fields) : nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t at = first + 8 * i * w;
      if (plan == nullptr || !inside(at, 8 * w)) {
        array.push_back(nullptr);
        continue;
      }
      auto r = decode_struct(*plan, at, d, at + 8 * d, p, depth + 1);
      if (!r) return r;
      array.push_back(std::move(*r));
    }
    return array;
  }

  const std::uint8_t* msg_;
  std::uint64_t len_;
  PlanCache plans_;
  std::uint64_t budget_;
};

}  // namespace

// The 8-byte header is followed by the root pointer at byte 8 and the root struct at byte 16.
// Faults in these are errors, not nulls, as there would be nothing to return.
Result<nlohmann::json> capnp_to_json(std::span<const std::uint8_t> message, std::string_view type_name,
                                     const tarn::TypeDefinition& type, const tarn::TypeDefinitions& types) {
  if (type.kind() == tarn::TypeDefinition::Kind::Enum) {
    return fail("Cannot convert Cap'n Proto to JSON for enum types directly");
  }
  if (message.size() < 8) return fail("Cap'n Proto message too short");
  // The header starts with the number of segments minus one, so zero means a single segment.
  if (wire::load32(message.data()) != 0) return fail("Multi-segment messages not supported in bridge");
  if (message.size() < 16) return fail("Message too short for struct pointer");
  const std::uint64_t root = wire::load64(message.data() + 8);
  if ((root & 3) != 0) return fail("Root pointer is not a struct pointer");
  // Requiring a zero offset is what allows the fixed position 16 below.
  if (const auto offset = (root >> 2) & wire::kOffsetMask; offset != 0) {
    return fail(fmt::format("Non-zero root pointer offset ({}) not supported in bridge", offset));
  }
  const std::uint64_t d = (root >> 32) & 0xFFFF;
  const std::uint64_t p = root >> 48;
  // The size check above keeps the subtraction from wrapping. Two data words and one pointer need
  // 24 bytes after the first 16.
  if (message.size() - 16 < 8 * (d + p)) return fail("Message too short for declared struct size");
  Decoder dec(message, types);
  if (auto r = dec.charge(d + p); !r) return std::unexpected(std::move(r.error()));
  if (const auto* s = type.as_struct()) return dec.decode_struct(dec.plans().plan(s->fields), 16, d, 16 + 8 * d, p, 0);
  // Enums were refused and structs have returned, so the type is taken to be a union here. Depth
  // starts at 1 to count the wrapper.
  return dec.decode_union(*type.as_union(), 16, d, p, 1, type_name);
}

}  // namespace kyr::core::bridge
