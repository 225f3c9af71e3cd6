#include "core/formats/record/toml_source.hpp"

#include <fmt/format.h>

namespace kyr::core::record {

namespace {

ByteSpan byte_span(toml::Span s) { return ByteSpan{s.begin, s.end}; }

Status with_span(Status st, toml::Span span) {
  if (!st && !st.error().has_location()) st.error().set_location(byte_span(span));
  return st;
}

std::unexpected<Error> custom(std::string message) { return std::unexpected(Error::custom(std::move(message))); }

std::unexpected<Error> custom_at(std::string message, toml::Span span) {
  Error e = Error::custom(std::move(message));
  e.set_location(byte_span(span));
  return std::unexpected(std::move(e));
}

// Accepts anything; walks into containers so that their numbers are still converted.
class IgnoredVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "anything at all"; }
  Status visit_bool(bool) override { return {}; }
  Status visit_i64(std::int64_t) override { return {}; }
  Status visit_u64(std::uint64_t) override { return {}; }
  Status visit_i128(__int128) override { return {}; }
  Status visit_u128(unsigned __int128) override { return {}; }
  Status visit_f64(double) override { return {}; }
  Status visit_str(std::string_view) override { return {}; }
  Status visit_none() override { return {}; }
  Status visit_some(Deserializer& d) override { return d.deserialize_ignored_any(); }
  Status visit_unit() override { return {}; }
  Status visit_seq(SeqAccess& seq) override {
    for (;;) {
      auto more = seq.next_element([](Deserializer& d) { return d.deserialize_ignored_any(); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  }
  Status visit_map(MapAccess& map) override {
    for (;;) {
      auto more = map.next_key([](std::string_view) -> Status { return {}; });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto st = map.next_value([](Deserializer& d) { return d.deserialize_ignored_any(); }); !st) return st;
    }
  }
};

// A name as an enumeration value: only unit variants.
class NameEnumAccess final : public UnitVariantAccess {
 public:
  explicit NameEnumAccess(std::string_view name) : name_(name) {}
  Status variant(NameSeed seed) override { return seed(name_); }

 private:
  std::string_view name_;
};

// A plain text without place (the text of a date-time).
class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(std::string_view text) : text_(text) {}
  Status deserialize_any(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_bool(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_number(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_str(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_option(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_unit(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_seq(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_map(Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_struct(const StructShape&, Visitor& v) override { return v.visit_str(text_); }
  Status deserialize_enum(const EnumShape&, Visitor& v) override {
    NameEnumAccess access(text_);
    return v.visit_enum(access);
  }
  Status deserialize_ignored_any() override { return {}; }

 private:
  std::string_view text_;
};

class DatetimeAccess final : public MapAccess {
 public:
  explicit DatetimeAccess(std::string_view text) : text_(text) {}
  std::expected<bool, Error> next_key(NameSeed seed) override {
    if (done_) return false;
    done_ = true;
    if (auto st = seed(kTomlDatetimeKey); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    TextDeserializer d(text_);
    return seed(d);
  }

 private:
  std::string_view text_;
  bool done_ = false;
};

class ValueDeserializer final : public Deserializer {
 public:
  explicit ValueDeserializer(const toml::Value& value) : value_(value) {}

  Status deserialize_any(Visitor& v) override { return with_span(any(v), value_.span()); }
  Status deserialize_bool(Visitor& v) override { return deserialize_any(v); }
  Status deserialize_number(Visitor& v) override { return deserialize_any(v); }
  Status deserialize_str(Visitor& v) override { return deserialize_any(v); }
  // TOML has no null: a value that is there is always some value.
  Status deserialize_option(Visitor& v) override { return with_span(v.visit_some(*this), value_.span()); }
  Status deserialize_unit(Visitor& v) override { return deserialize_any(v); }
  Status deserialize_seq(Visitor& v) override { return deserialize_any(v); }
  Status deserialize_map(Visitor& v) override { return deserialize_any(v); }
  Status deserialize_struct(const StructShape&, Visitor& v) override { return deserialize_any(v); }
  Status deserialize_enum(const EnumShape& shape, Visitor& v) override;
  Status deserialize_ignored_any() override {
    IgnoredVisitor v;
    return deserialize_any(v);
  }

 private:
  Status any(Visitor& v);

  const toml::Value& value_;
};

class ArrayAccess final : public SeqAccess {
 public:
  explicit ArrayAccess(const toml::Array& array) : array_(array) {}
  std::expected<bool, Error> next_element(Seed seed) override {
    if (next_ == array_.items.size()) return false;
    ValueDeserializer d(array_.items[next_++]);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }

 private:
  const toml::Array& array_;
  std::size_t next_ = 0;
};

class TableAccess final : public MapAccess {
 public:
  explicit TableAccess(const toml::Table& table) : table_(table) {}
  std::expected<bool, Error> next_key(NameSeed seed) override {
    if (next_ == table_.entries.size()) return false;
    const toml::TableEntry& entry = table_.entries[next_++];
    if (auto st = with_span(seed(entry.key), entry.key_span); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    const toml::TableEntry& entry = table_.entries[next_ - 1];
    ValueDeserializer d(entry.value);
    Status st = with_span(seed(d), entry.value.span());
    if (!st) st.error().prepend_key(entry.key);
    return st;
  }

 private:
  const toml::Table& table_;
  std::size_t next_ = 0;
};

// A table with one entry: the key names the variant, the value is its content.
class TableEnumAccess final : public EnumAccess {
 public:
  explicit TableEnumAccess(const toml::TableEntry& entry) : entry_(entry) {}
  Status variant(NameSeed seed) override { return with_span(seed(entry_.key), entry_.key_span); }
  Status unit_variant() override {
    const toml::Value& value = entry_.value;
    if (const auto* array = value.as_array()) {
      if (array->items.empty()) return {};
      return custom_at("expected empty array", value.span());
    }
    if (const auto* table = value.as_table()) {
      if (table->empty()) return {};
      return custom_at("expected empty table", value.span());
    }
    return custom_at(fmt::format("expected table, found {}", toml::kind_name(value.kind())), value.span());
  }
  Status newtype_variant(Seed seed) override {
    ValueDeserializer d(entry_.value);
    return seed(d);
  }
  Status struct_variant(const StructShape& shape, Visitor& visitor) override {
    ValueDeserializer d(entry_.value);
    return d.deserialize_struct(shape, visitor);
  }

 private:
  const toml::TableEntry& entry_;
};

Status ValueDeserializer::any(Visitor& v) {
  switch (value_.kind()) {
    case toml::ValueKind::String: return v.visit_str(*value_.as_string());
    case toml::ValueKind::Integer: {
      const toml::Integer& n = *value_.as_integer();
      switch (n.integer_class) {
        case toml::IntegerClass::I64: return v.visit_i64(*n.as_i64());
        case toml::IntegerClass::U64: return v.visit_u64(*n.as_u64());
        case toml::IntegerClass::I128: return v.visit_i128(*n.as_i128());
        case toml::IntegerClass::U128: return v.visit_u128(*n.as_u128());
        case toml::IntegerClass::Overflow: return custom("integer number overflowed");
      }
      return custom("integer number overflowed");  // unreachable: every class is listed above
    }
    case toml::ValueKind::Float: {
      const toml::Float& f = *value_.as_float();
      if (f.overflow) return custom("floating-point number overflowed");
      return v.visit_f64(f.value);
    }
    case toml::ValueKind::Boolean: return v.visit_bool(*value_.as_boolean());
    case toml::ValueKind::Datetime: {
      DatetimeAccess access(value_.as_datetime()->text);
      return v.visit_map(access);
    }
    case toml::ValueKind::Array: {
      ArrayAccess access(*value_.as_array());
      return v.visit_seq(access);
    }
    case toml::ValueKind::Table: {
      TableAccess access(*value_.as_table());
      return v.visit_map(access);
    }
  }
  return v.visit_unit();  // unreachable: every kind is listed above
}

Status ValueDeserializer::deserialize_enum(const EnumShape&, Visitor& v) {
  Status st;
  if (const auto* text = value_.as_string()) {
    NameEnumAccess access(*text);
    st = v.visit_enum(access);
  } else if (const auto* table = value_.as_table()) {
    if (table->empty()) {
      st = custom_at("wanted exactly 1 element, found 0 elements", value_.span());
    } else if (table->size() != 1) {
      st = custom_at("wanted exactly 1 element, more than 1 element", value_.span());
    } else {
      TableEnumAccess access(table->entries.front());
      st = v.visit_enum(access);
    }
  } else {
    st = custom_at("wanted string or table", value_.span());
  }
  return with_span(std::move(st), value_.span());
}

}  // namespace

Status read_toml(const toml::Value& root, Seed read) {
  ValueDeserializer de(root);
  Status st = with_span(read(de), root.span());
  if (!st) st.error().set_wording(Wording::General);
  return st;
}

toml::TomlError to_toml_error(const Error& error, std::string_view source) {
  std::optional<toml::Span> span;
  if (const auto* at = error.span()) span = toml::Span{at->begin, at->end};
  toml::TomlError out(toml::TomlError::Kind::Custom, error.message(), span);
  const auto keys = error.key_path();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) out.prepend_key(*it);
  out.attach_source(source);
  return out;
}

}  // namespace kyr::core::record
