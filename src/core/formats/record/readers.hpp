#pragma once
// Typed readers over any `Deserializer`: the texts, integers, lists, maps, optional
// values, records, enumerations and choices that records are made of. They are
// written once and behave alike over JSON text, JSON values and TOML; only the
// deserializer decides positions, key order and format-specific wording.
//
//   struct ModuleId { std::string name, version, instance; };
//   Status read_module_id(Deserializer& d, ModuleId& out) {
//     return read_struct(d, {.name = "ModuleId"},
//                        field("name", out.name), field("version", out.version),
//                        field("instance", out.instance));
//   }
//
// A type gets a default reader by specialising `Reader<T>` (see below).
#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/formats/record/deserializer.hpp"

namespace kyr::core::record {

// The default reader of a type: `static Status read(Deserializer&, T&)`.
template <class T>
struct Reader;

template <class T>
concept Readable = requires(Deserializer& d, T& t) {
  { Reader<T>::read(d, t) } -> std::same_as<Status>;
};

template <Readable T>
Status read(Deserializer& d, T& out) {
  return Reader<T>::read(d, out);
}

// ---------------------------------------------------------------------------
// Scalars

// Texts: a string only ("invalid type: {}, expected a string").
Status read_string(Deserializer& d, std::string& out);
// true or false ("a boolean").
Status read_bool(Deserializer& d, bool& out);
// An integer within the type's range: another kind fails with "invalid type",
// an integer out of range with "invalid value", both naming `expected`.
Status read_unsigned(Deserializer& d, std::uint64_t& out, std::uint64_t max, std::string_view expected);
Status read_signed(Deserializer& d, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
// Unsigned 64-bit integer named "usize" in errors (the platform's size type).
Status read_usize(Deserializer& d, std::uint64_t& out);
// A number of any kind ("f64").
Status read_f64(Deserializer& d, double& out);
// null ("unit").
Status read_unit(Deserializer& d);
// Any value, kept as JSON: objects with their members in ascending key order (a
// repeated key keeps its last value), non-finite floats as null, a 128-bit integer
// fails with "JSON number out of range".
Status read_json(Deserializer& d, nlohmann::ordered_json& out);

// Each element in order with `element` ("a sequence").
Status read_seq(Deserializer& d, FunctionRef<Status(Deserializer&)> element);
// Each entry in the order the input gives them ("a map"). The key is only valid
// during the call.
Status read_map(Deserializer& d, FunctionRef<Status(std::string_view key, Deserializer& value)> entry);
// Null or absent gives `absent()`, anything else `present(d)`.
Status read_option(Deserializer& d, FunctionRef<Status()> absent, FunctionRef<Status(Deserializer&)> present);

template <>
struct Reader<std::string> {
  static Status read(Deserializer& d, std::string& out) { return read_string(d, out); }
};
template <>
struct Reader<bool> {
  static Status read(Deserializer& d, bool& out) { return read_bool(d, out); }
};
template <>
struct Reader<double> {
  static Status read(Deserializer& d, double& out) { return read_f64(d, out); }
};
template <>
struct Reader<nlohmann::ordered_json> {
  static Status read(Deserializer& d, nlohmann::ordered_json& out) { return read_json(d, out); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
template <class U>
inline constexpr bool is_optional_v = false;
template <class U>
inline constexpr bool is_optional_v<std::optional<U>> = true;
}  // namespace detail

// Fixed-width integers, named "u8" ... "u64", "i8" ... "i64" in errors.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8 &&
           (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
            std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
            std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
            std::is_same_v<T, std::int64_t>))
struct Reader<T> {
  static Status read(Deserializer& d, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      auto st = read_unsigned(d, v, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (st) out = static_cast<T>(v);
      return st;
    } else {
      std::int64_t v = 0;
      auto st = read_signed(d, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            detail::integer_name<T>());
      if (st) out = static_cast<T>(v);
      return st;
    }
  }
};

template <Readable T>
struct Reader<std::optional<T>> {
  static Status read(Deserializer& d, std::optional<T>& out) {
    return read_option(
        d,
        [&]() -> Status {
          out.reset();
          return {};
        },
        [&](Deserializer& inner) -> Status {
          T value{};
          if (auto st = record::read(inner, value); !st) return st;
          out = std::move(value);
          return {};
        });
  }
};

template <Readable T>
struct Reader<std::vector<T>> {
  static Status read(Deserializer& d, std::vector<T>& out) {
    out.clear();
    return read_seq(d, [&](Deserializer& element) -> Status {
      T value{};
      if (auto st = record::read(element, value); !st) return st;
      out.push_back(std::move(value));
      return {};
    });
  }
};

// Maps keyed by text: a key given twice keeps its later value.
template <class M>
  requires(std::is_same_v<typename M::key_type, std::string> && Readable<typename M::mapped_type>)
struct MapReader {
  static Status read(Deserializer& d, M& out) {
    out.clear();
    return read_map(d, [&](std::string_view key, Deserializer& value) -> Status {
      typename M::mapped_type v{};
      if (auto st = record::read(value, v); !st) return st;
      out.insert_or_assign(std::string(key), std::move(v));
      return {};
    });
  }
};
template <Readable V>
struct Reader<std::map<std::string, V>> : MapReader<std::map<std::string, V>> {};
template <Readable V>
struct Reader<std::unordered_map<std::string, V>> : MapReader<std::unordered_map<std::string, V>> {};

// ---------------------------------------------------------------------------
// Records

// One field of a record, bound to where its value goes.
struct FieldView {
  std::string_view name;
  void* self = nullptr;
  Status (*read)(void* self, Deserializer& d) = nullptr;
  // Gives the field its value when it is absent; null when absence is an error.
  void (*fill_absent)(void* self) = nullptr;
  // Whether the positional form may leave the field off (only fields with a
  // declared default; an optional field must still be written, possibly null).
  bool positional_default = false;
};

namespace detail {
std::string no_reader_message(std::string_view field);
}

template <class T>
class Field {
 public:
  Field(std::string_view name, T& target) : name_(name), target_(&target) {}

  // Absent, or left off the end of the positional form: T{}.
  Field&& or_default() && {
    default_ = T{};
    return std::move(*this);
  }
  // Absent, or left off the end of the positional form: `value`.
  Field&& or_value(T value) && {
    default_ = std::move(value);
    return std::move(*this);
  }
  // Reads the value with `fn` instead of Reader<T>.
  Field&& read_with(Status (*fn)(Deserializer&, T&)) && {
    fn_ = fn;
    return std::move(*this);
  }
  template <class F>
    requires std::is_invocable_r_v<Status, F&, Deserializer&, T&>
  Field&& read_with(F&& fn) && {
    custom_.emplace(fn);
    return std::move(*this);
  }

  FieldView view() {
    FieldView v;
    v.name = name_;
    v.self = this;
    v.read = [](void* self, Deserializer& d) -> Status {
      auto* f = static_cast<Field*>(self);
      if (f->custom_) return (*f->custom_)(d, *f->target_);
      if (f->fn_ != nullptr) return f->fn_(d, *f->target_);
      if constexpr (Readable<T>) {
        return record::read(d, *f->target_);
      } else {
        // A type without default reader must be given one with read_with().
        return std::unexpected(Error::custom(detail::no_reader_message(f->name_)));
      }
    };
    if (default_) {
      v.fill_absent = [](void* self) {
        auto* f = static_cast<Field*>(self);
        *f->target_ = *f->default_;
      };
      v.positional_default = true;
    } else if constexpr (detail::is_optional_v<T>) {
      // An absent optional field is none (the positional form still needs it).
      v.fill_absent = [](void* self) { static_cast<Field*>(self)->target_->reset(); };
    }
    return v;
  }

 private:
  std::string_view name_;
  T* target_;
  std::optional<T> default_;
  Status (*fn_)(Deserializer&, T&) = nullptr;
  std::optional<FunctionRef<Status(Deserializer&, T&)>> custom_;
};

template <class T>
Field<T> field(std::string_view name, T& target) {
  return Field<T>(name, target);
}

struct StructOptions {
  // The record's name: errors expect "struct {name}" and, for a positional form
  // that is too short, "struct {name} with {count} elements".
  std::string_view name;
  // Overrides "struct {name}" (for example "struct variant Command::Remove").
  std::string expecting = {};
  // Overrides "{expecting} with {count} elements" in "invalid length" errors.
  std::string length_expecting = {};
  // Whether an array of the field values in declaration order is accepted.
  bool positional = true;
  // Whether keys that name no field fail ("unknown field `{}`, expected ...")
  // instead of being skipped.
  bool deny_unknown_fields = false;
  // Receives the keys that name no field, with their values, instead of skipping them.
  std::optional<FunctionRef<Status(std::string_view key, Deserializer& value)>> rest = std::nullopt;
  // Runs once every field has its value, still inside the record's reading (so that
  // in JSON text its error points at the record's closing bracket).
  std::optional<FunctionRef<Status()>> finish = std::nullopt;
};

// The record as a map of its fields (keys compared exactly; a field given twice
// fails with "duplicate field `{}`" before its value is read; after the last key the
// first absent field without default, in declaration order, fails with "missing
// field `{}`"), or as an array of the field values in declaration order (an array
// that ends before a field without declared default fails with "invalid length
// {index}, expected ..."; what follows the last field is the format's matter).
Status read_struct_fields(Deserializer& d, const StructOptions& options, std::span<const FieldView> fields);

template <class... Fs>
Status read_struct(Deserializer& d, const StructOptions& options, Fs&&... fields) {
  const std::array<FieldView, sizeof...(Fs)> views{fields.view()...};
  return read_struct_fields(d, options, views);
}

// ---------------------------------------------------------------------------
// Enumerations and choices

// An enumeration without content: its name as a string (or, as the format allows,
// a one-entry object or table whose value is empty). A name outside `variants`
// fails with "unknown variant `{}`, expected ...". Returns the variant's index.
std::expected<std::size_t, Error> read_unit_enum(Deserializer& d, const EnumShape& shape);

// An externally tagged enumeration: `body` gets the index of the variant named and
// reads its content through the access (unit_variant, newtype_variant or
// read_struct_variant).
Status read_enum(Deserializer& d, const EnumShape& shape, FunctionRef<Status(std::size_t, EnumAccess&)> body);

Status read_struct_variant_fields(EnumAccess& access, const StructOptions& options, std::span<const FieldView> fields);

template <class... Fs>
Status read_struct_variant(EnumAccess& access, const StructOptions& options, Fs&&... fields) {
  const std::array<FieldView, sizeof...(Fs)> views{fields.view()...};
  return read_struct_variant_fields(access, options, views);
}

// An untagged choice: the value is buffered, then offered to each alternative in
// order; the first that reads it wins. When none does, the error is "data did not
// match any variant of untagged enum {name}" and the alternatives' own errors are
// dropped. Alternatives write their result only when they succeed.
Status read_untagged(Deserializer& d, std::string_view name, std::initializer_list<Seed> alternatives);

}  // namespace kyr::core::record
