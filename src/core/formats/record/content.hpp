#pragma once
// A value copied out of any input into a small tree, and the deserializer that reads
// records back out of such a tree. Two uses:
//   - untagged choices: the value is buffered once and each alternative is tried on
//     the copy (`TreeMode::Buffered`);
//   - the value form of the JSON readers: a parsed `ordered_json` is turned into a
//     tree whose objects list their members in ascending byte order of the names
//     (`TreeMode::JsonValue`, see json_value.hpp).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/record/deserializer.hpp"

namespace kyr::core::record {

class Content {
 public:
  enum class Kind { Bool, U64, I64, F64, String, Unit, Seq, Map };

  Kind kind = Kind::Unit;
  bool boolean = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0.0;
  std::string string;
  std::vector<Content> seq;
  std::vector<std::pair<std::string, Content>> map;  // in the order given, repeats kept

  // How error texts describe this value.
  [[nodiscard]] Unexpected unexpected() const;
};

// Reads a whole value out of `d` (with deserialize_any). A 128-bit integer cannot be
// buffered: "invalid type: integer `{}` as i128, expected any value".
[[nodiscard]] std::expected<Content, Error> buffer(Deserializer& d);

enum class TreeMode {
  // Semantics of a buffered value: a struct variant may be a sequence; extra
  // elements fail with "invalid length {n}, expected {k} elements in sequence".
  Buffered,
  // Semantics of a parsed JSON value: a struct variant must be an object; extra
  // elements fail with "invalid length {n}, expected fewer elements in array".
  JsonValue,
};

class ContentDeserializer final : public Deserializer {
 public:
  ContentDeserializer(const Content& content, TreeMode mode) : content_(content), mode_(mode) {}

  Status deserialize_any(Visitor& v) override;
  Status deserialize_bool(Visitor& v) override;
  Status deserialize_number(Visitor& v) override;
  Status deserialize_str(Visitor& v) override;
  Status deserialize_option(Visitor& v) override;
  Status deserialize_unit(Visitor& v) override;
  Status deserialize_seq(Visitor& v) override;
  Status deserialize_map(Visitor& v) override;
  Status deserialize_struct(const StructShape& shape, Visitor& v) override;
  Status deserialize_enum(const EnumShape& shape, Visitor& v) override;
  Status deserialize_ignored_any() override;

 private:
  Status visit_seq(Visitor& v);
  Status visit_map(Visitor& v);
  [[nodiscard]] Error invalid_type(const Visitor& v) const {
    return Error::invalid_type(content_.unexpected(), v.expecting());
  }

  const Content& content_;
  TreeMode mode_;
};

}  // namespace kyr::core::record
