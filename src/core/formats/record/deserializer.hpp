#pragma once
// The record layer's view of an input value. A reader of a typed record asks a
// `Deserializer` for the shape it wants (a string, a struct, an enumeration...);
// the deserializer hands what it finds to a `Visitor`, which accepts it or answers
// with an error. Each input format implements the deserializer once:
//   - JSON text, read in one pass with line/column positions (json_text.hpp);
//   - a parsed JSON value, members visited in ascending key order (json_value.hpp);
//   - a TOML value tree with byte spans and key paths (toml_source.hpp);
//   - a buffered copy of a value, for choices tried one after another (content.hpp).
// Where the formats differ (positions, key order, extra array elements, wording of
// enumeration faults), the difference lives in the deserializer, never in the
// record readers, which are written once (readers.hpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/formats/record/error.hpp"
#include "core/formats/record/function_ref.hpp"

namespace kyr::core::record {

using Status = std::expected<void, Error>;

class Deserializer;
class SeqAccess;
class MapAccess;
class EnumAccess;

// Reads one value out of the deserializer it is given.
using Seed = FunctionRef<Status(Deserializer&)>;
// Takes a map key or a variant name; identifies it or fails.
using NameSeed = FunctionRef<Status(std::string_view)>;

struct StructShape {
  std::string_view name;
  std::span<const std::string_view> fields;
};

struct EnumShape {
  std::string_view name;
  std::span<const std::string_view> variants;
};

// Receives the value found. Every visit defaults to "invalid type: {found},
// expected {expecting()}".
class Visitor {
 public:
  virtual ~Visitor() = default;
  // What this visitor wants, as error texts name it ("a string", "u32", "struct X").
  [[nodiscard]] virtual std::string expecting() const = 0;

  virtual Status visit_bool(bool v);
  virtual Status visit_i64(std::int64_t v);
  virtual Status visit_u64(std::uint64_t v);
  virtual Status visit_i128(__int128 v);
  virtual Status visit_u128(unsigned __int128 v);
  virtual Status visit_f64(double v);
  virtual Status visit_str(std::string_view v);
  virtual Status visit_none();
  virtual Status visit_some(Deserializer& d);
  virtual Status visit_unit();
  virtual Status visit_seq(SeqAccess& seq);
  virtual Status visit_map(MapAccess& map);
  virtual Status visit_enum(EnumAccess& data);

 protected:
  [[nodiscard]] Error invalid_type(Unexpected found) const { return Error::invalid_type(std::move(found), expecting()); }
};

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // Reads the next element with `seed`; false once the sequence has ended (and
  // stays false).
  virtual std::expected<bool, Error> next_element(Seed seed) = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // Hands the next key to `seed`; false once the map has ended. The key text is
  // valid only during the call.
  virtual std::expected<bool, Error> next_key(NameSeed seed) = 0;
  // The next key as an owned string; nullopt once the map has ended.
  std::expected<std::optional<std::string>, Error> next_key_string();
  // Reads the value of the key last handed out; call exactly once per key.
  virtual Status next_value(Seed seed) = 0;
};

// An enumeration value: first `variant` names it, then exactly one of the other
// three reads its content.
class EnumAccess {
 public:
  virtual ~EnumAccess() = default;
  virtual Status variant(NameSeed seed) = 0;
  virtual Status unit_variant() = 0;
  virtual Status newtype_variant(Seed seed) = 0;
  virtual Status struct_variant(const StructShape& shape, Visitor& visitor) = 0;
};

// An enumeration value that is only a name: a unit variant, nothing else.
class UnitVariantAccess : public EnumAccess {
 public:
  Status unit_variant() override { return {}; }
  Status newtype_variant(Seed seed) override;
  Status struct_variant(const StructShape& shape, Visitor& visitor) override;
};

class Deserializer {
 public:
  virtual ~Deserializer() = default;
  // Whatever the input holds.
  virtual Status deserialize_any(Visitor& v) = 0;
  virtual Status deserialize_bool(Visitor& v) = 0;
  // Any integer width or float.
  virtual Status deserialize_number(Visitor& v) = 0;
  virtual Status deserialize_str(Visitor& v) = 0;
  // Null (where the format has one) gives visit_none, anything else visit_some.
  virtual Status deserialize_option(Visitor& v) = 0;
  virtual Status deserialize_unit(Visitor& v) = 0;
  virtual Status deserialize_seq(Visitor& v) = 0;
  virtual Status deserialize_map(Visitor& v) = 0;
  // A record: a map of its fields, or a sequence of them in declaration order.
  virtual Status deserialize_struct(const StructShape& shape, Visitor& v) = 0;
  // An externally tagged enumeration.
  virtual Status deserialize_enum(const EnumShape& shape, Visitor& v) = 0;
  // Reads over the value (still checked the way the format checks skipped values).
  virtual Status deserialize_ignored_any() = 0;
};

}  // namespace kyr::core::record
