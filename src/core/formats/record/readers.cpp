#include "core/formats/record/readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/formats/record/content.hpp"

namespace kyr::core::record {

namespace {

class StringVisitor final : public Visitor {
 public:
  explicit StringVisitor(std::string& out) : out_(out) {}
  std::string expecting() const override { return "a string"; }
  Status visit_str(std::string_view v) override {
    out_.assign(v);
    return {};
  }

 private:
  std::string& out_;
};

class BoolVisitor final : public Visitor {
 public:
  explicit BoolVisitor(bool& out) : out_(out) {}
  std::string expecting() const override { return "a boolean"; }
  Status visit_bool(bool v) override {
    out_ = v;
    return {};
  }

 private:
  bool& out_;
};

class UnsignedVisitor final : public Visitor {
 public:
  UnsignedVisitor(std::uint64_t& out, std::uint64_t max, std::string_view name) : out_(out), max_(max), name_(name) {}
  std::string expecting() const override { return std::string(name_); }
  Status visit_u64(std::uint64_t v) override {
    if (v > max_) return std::unexpected(Error::invalid_value(Unexpected::unsigned_integer(v), expecting()));
    out_ = v;
    return {};
  }
  Status visit_i64(std::int64_t v) override {
    if (v < 0 || static_cast<std::uint64_t>(v) > max_) {
      return std::unexpected(Error::invalid_value(Unexpected::signed_integer(v), expecting()));
    }
    out_ = static_cast<std::uint64_t>(v);
    return {};
  }

 private:
  std::uint64_t& out_;
  std::uint64_t max_;
  std::string_view name_;
};

class SignedVisitor final : public Visitor {
 public:
  SignedVisitor(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name)
      : out_(out), min_(min), max_(max), name_(name) {}
  std::string expecting() const override { return std::string(name_); }
  Status visit_i64(std::int64_t v) override {
    if (v < min_ || v > max_) return std::unexpected(Error::invalid_value(Unexpected::signed_integer(v), expecting()));
    out_ = v;
    return {};
  }
  Status visit_u64(std::uint64_t v) override {
    if (v > static_cast<std::uint64_t>(max_)) {
      return std::unexpected(Error::invalid_value(Unexpected::unsigned_integer(v), expecting()));
    }
    out_ = static_cast<std::int64_t>(v);
    return {};
  }

 private:
  std::int64_t& out_;
  std::int64_t min_;
  std::int64_t max_;
  std::string_view name_;
};

class FloatVisitor final : public Visitor {
 public:
  explicit FloatVisitor(double& out) : out_(out) {}
  std::string expecting() const override { return "f64"; }
  Status visit_f64(double v) override {
    out_ = v;
    return {};
  }
  Status visit_u64(std::uint64_t v) override {
    out_ = static_cast<double>(v);
    return {};
  }
  Status visit_i64(std::int64_t v) override {
    out_ = static_cast<double>(v);
    return {};
  }

 private:
  double& out_;
};

class UnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  Status visit_unit() override { return {}; }
};

class JsonVisitor final : public Visitor {
 public:
  explicit JsonVisitor(nlohmann::ordered_json& out) : out_(out) {}
  std::string expecting() const override { return "any valid JSON value"; }

  Status visit_bool(bool v) override {
    out_ = v;
    return {};
  }
  Status visit_i64(std::int64_t v) override {
    if (v >= 0) {
      out_ = static_cast<std::uint64_t>(v);
    } else {
      out_ = v;
    }
    return {};
  }
  Status visit_u64(std::uint64_t v) override {
    out_ = v;
    return {};
  }
  Status visit_i128(__int128 v) override {
    if (v >= 0 && v <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
      out_ = static_cast<std::uint64_t>(v);
    } else if (v < 0 && v >= static_cast<__int128>(std::numeric_limits<std::int64_t>::min())) {
      out_ = static_cast<std::int64_t>(v);
    } else {
      return std::unexpected(Error::custom("JSON number out of range"));
    }
    return {};
  }
  Status visit_u128(unsigned __int128 v) override {
    if (v > std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::custom("JSON number out of range"));
    out_ = static_cast<std::uint64_t>(v);
    return {};
  }
  Status visit_f64(double v) override {
    // JSON has no infinities or NaN.
    if (std::isfinite(v)) {
      out_ = v;
    } else {
      out_ = nullptr;
    }
    return {};
  }
  Status visit_str(std::string_view v) override {
    out_ = std::string(v);
    return {};
  }
  Status visit_none() override {
    out_ = nullptr;
    return {};
  }
  Status visit_some(Deserializer& d) override { return d.deserialize_any(*this); }
  Status visit_unit() override {
    out_ = nullptr;
    return {};
  }
  Status visit_seq(SeqAccess& seq) override {
    out_ = nlohmann::ordered_json::array();
    for (;;) {
      nlohmann::ordered_json item;
      auto more = seq.next_element([&](Deserializer& d) {
        JsonVisitor inner(item);
        return d.deserialize_any(inner);
      });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      out_.push_back(std::move(item));
    }
  }
  Status visit_map(MapAccess& map) override {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
    for (;;) {
      auto key = map.next_key_string();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      nlohmann::ordered_json value;
      auto st = map.next_value([&](Deserializer& d) {
        JsonVisitor inner(value);
        return d.deserialize_any(inner);
      });
      if (!st) return st;
      members.emplace_back(std::move(**key), std::move(value));
    }
    // Members in ascending key order; of a key given twice the last value stays.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      out_[members[i].first] = std::move(members[i].second);
    }
    return {};
  }

 private:
  nlohmann::ordered_json& out_;
};

class SeqVisitor final : public Visitor {
 public:
  explicit SeqVisitor(FunctionRef<Status(Deserializer&)> element) : element_(element) {}
  std::string expecting() const override { return "a sequence"; }
  Status visit_seq(SeqAccess& seq) override {
    for (;;) {
      auto more = seq.next_element(element_);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  }

 private:
  FunctionRef<Status(Deserializer&)> element_;
};

class MapVisitor final : public Visitor {
 public:
  explicit MapVisitor(FunctionRef<Status(std::string_view, Deserializer&)> entry) : entry_(entry) {}
  std::string expecting() const override { return "a map"; }
  Status visit_map(MapAccess& map) override {
    for (;;) {
      auto key = map.next_key_string();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      if (auto st = map.next_value([&](Deserializer& d) { return entry_(**key, d); }); !st) return st;
    }
  }

 private:
  FunctionRef<Status(std::string_view, Deserializer&)> entry_;
};

class OptionVisitor final : public Visitor {
 public:
  OptionVisitor(FunctionRef<Status()> absent, FunctionRef<Status(Deserializer&)> present)
      : absent_(absent), present_(present) {}
  std::string expecting() const override { return "option"; }
  Status visit_none() override { return absent_(); }
  Status visit_unit() override { return absent_(); }
  Status visit_some(Deserializer& d) override { return present_(d); }

 private:
  FunctionRef<Status()> absent_;
  FunctionRef<Status(Deserializer&)> present_;
};

class StructVisitor final : public Visitor {
 public:
  StructVisitor(const StructOptions& options, std::span<const FieldView> fields) : options_(options), fields_(fields) {}

  std::string expecting() const override {
    if (!options_.expecting.empty()) return options_.expecting;
    return fmt::format("struct {}", options_.name);
  }

  Status visit_map(MapAccess& map) override {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<char> seen(fields_.size(), 0);
    for (;;) {
      std::size_t index = kNone;
      std::string other_key;
      auto more = map.next_key([&](std::string_view key) -> Status {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (fields_[i].name == key) {
            index = i;
            return {};
          }
        }
        if (options_.deny_unknown_fields) return std::unexpected(Error::unknown_field(key, names()));
        if (options_.rest) other_key = std::string(key);
        return {};
      });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      Status st;
      if (index == kNone) {
        if (options_.rest) {
          st = map.next_value([&](Deserializer& value) { return (*options_.rest)(other_key, value); });
        } else {
          st = map.next_value([](Deserializer& value) { return value.deserialize_ignored_any(); });
        }
      } else {
        const FieldView& f = fields_[index];
        if (seen[index]) return std::unexpected(Error::duplicate_field(f.name));
        st = map.next_value([&](Deserializer& value) { return f.read(f.self, value); });
        seen[index] = 1;
      }
      if (!st) return st;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (fields_[i].fill_absent == nullptr) return std::unexpected(Error::missing_field(fields_[i].name));
      fields_[i].fill_absent(fields_[i].self);
    }
    return finish();
  }

  Status visit_seq(SeqAccess& seq) override {
    if (!options_.positional) return Visitor::visit_seq(seq);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const FieldView& f = fields_[i];
      auto got = seq.next_element([&](Deserializer& value) { return f.read(f.self, value); });
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got) continue;
      if (!f.positional_default) return std::unexpected(Error::invalid_length(i, length_expecting()));
      f.fill_absent(f.self);
    }
    return finish();
  }

 private:
  Status finish() const { return options_.finish ? (*options_.finish)() : Status{}; }
  [[nodiscard]] std::string length_expecting() const {
    if (!options_.length_expecting.empty()) return options_.length_expecting;
    return fmt::format("{} with {} elements", expecting(), fields_.size());
  }
  [[nodiscard]] std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.name);
    return out;
  }

  const StructOptions& options_;
  std::span<const FieldView> fields_;
};

// Identifies a variant name against the enumeration's list.
Status identify_variant(const EnumShape& shape, std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < shape.variants.size(); ++i) {
    if (shape.variants[i] == name) {
      index = i;
      return {};
    }
  }
  return std::unexpected(Error::unknown_variant(name, shape.variants));
}

class EnumVisitor final : public Visitor {
 public:
  EnumVisitor(const EnumShape& shape, FunctionRef<Status(std::size_t, EnumAccess&)> body)
      : shape_(shape), body_(body) {}
  std::string expecting() const override { return fmt::format("enum {}", shape_.name); }
  Status visit_enum(EnumAccess& data) override {
    std::size_t index = 0;
    if (auto st = data.variant([&](std::string_view name) { return identify_variant(shape_, name, index); }); !st) {
      return st;
    }
    return body_(index, data);
  }

 private:
  const EnumShape& shape_;
  FunctionRef<Status(std::size_t, EnumAccess&)> body_;
};

}  // namespace

std::string detail::no_reader_message(std::string_view field) {
  return fmt::format("field `{}` has no reader", field);
}

Status read_string(Deserializer& d, std::string& out) {
  StringVisitor v(out);
  return d.deserialize_str(v);
}

Status read_bool(Deserializer& d, bool& out) {
  BoolVisitor v(out);
  return d.deserialize_bool(v);
}

Status read_unsigned(Deserializer& d, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  UnsignedVisitor v(out, max, expected);
  return d.deserialize_number(v);
}

Status read_signed(Deserializer& d, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expected) {
  SignedVisitor v(out, min, max, expected);
  return d.deserialize_number(v);
}

Status read_usize(Deserializer& d, std::uint64_t& out) {
  return read_unsigned(d, out, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Status read_f64(Deserializer& d, double& out) {
  FloatVisitor v(out);
  return d.deserialize_number(v);
}

Status read_unit(Deserializer& d) {
  UnitVisitor v;
  return d.deserialize_unit(v);
}

Status read_json(Deserializer& d, nlohmann::ordered_json& out) {
  JsonVisitor v(out);
  return d.deserialize_any(v);
}

Status read_seq(Deserializer& d, FunctionRef<Status(Deserializer&)> element) {
  SeqVisitor v(element);
  return d.deserialize_seq(v);
}

Status read_map(Deserializer& d, FunctionRef<Status(std::string_view, Deserializer&)> entry) {
  MapVisitor v(entry);
  return d.deserialize_map(v);
}

Status read_option(Deserializer& d, FunctionRef<Status()> absent, FunctionRef<Status(Deserializer&)> present) {
  OptionVisitor v(absent, present);
  return d.deserialize_option(v);
}

Status read_struct_fields(Deserializer& d, const StructOptions& options, std::span<const FieldView> fields) {
  StructVisitor v(options, fields);
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  // A record without positional form is read like a map, so that an array is
  // refused as the record's type.
  if (!options.positional) return d.deserialize_map(v);
  return d.deserialize_struct(StructShape{options.name, names}, v);
}

Status read_struct_variant_fields(EnumAccess& access, const StructOptions& options,
                                  std::span<const FieldView> fields) {
  StructVisitor v(options, fields);
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return access.struct_variant(StructShape{options.name, names}, v);
}

std::expected<std::size_t, Error> read_unit_enum(Deserializer& d, const EnumShape& shape) {
  std::size_t found = 0;
  auto st = read_enum(d, shape, [&](std::size_t index, EnumAccess& access) -> Status {
    found = index;
    return access.unit_variant();
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return found;
}

Status read_enum(Deserializer& d, const EnumShape& shape, FunctionRef<Status(std::size_t, EnumAccess&)> body) {
  EnumVisitor v(shape, body);
  return d.deserialize_enum(shape, v);
}

Status read_untagged(Deserializer& d, std::string_view name, std::initializer_list<Seed> alternatives) {
  auto content = buffer(d);
  if (!content) return std::unexpected(std::move(content.error()));
  for (const Seed& alternative : alternatives) {
    ContentDeserializer copy(*content, TreeMode::Buffered);
    if (alternative(copy)) return {};
  }
  return std::unexpected(Error::custom(fmt::format("data did not match any variant of untagged enum {}", name)));
}

}  // namespace kyr::core::record
