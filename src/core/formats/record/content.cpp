/*
 * Stores a value of any shape as a `Content` tree and plays such a tree back through the same
 * visitor interface. `buffer` fills the tree by letting a source deserializer drive a
 * `BufferVisitor`, which calls itself again for nested values. `ContentDeserializer` goes the
 * other way: it picks the visitor call from the stored kind and hands out access objects that walk
 * lists, maps and enum variants. These objects borrow the tree, so it must outlive them, and they
 * pass the `TreeMode` down, where it selects some accepted shapes and error texts.
 */
#include "core/formats/record/content.hpp"

#include <fmt/format.h>

namespace kyr::core::record {

// Scalars and strings bring their value into the error; unit, lists and maps are named by kind
// alone.
Unexpected Content::unexpected() const {
  switch (kind) {
    case Kind::Bool: return Unexpected::boolean(boolean);
    case Kind::U64: return Unexpected::unsigned_integer(u64);
    case Kind::I64: return Unexpected::signed_integer(i64);
    case Kind::F64: return Unexpected::floating(f64);
    case Kind::String: return Unexpected::string(string);
    case Kind::Unit: return Unexpected::of(Unexpected::Kind::Unit);
    case Kind::Seq: return Unexpected::of(Unexpected::Kind::Seq);
    case Kind::Map: return Unexpected::of(Unexpected::Kind::Map);
  }
  return Unexpected::of(Unexpected::Kind::Unit);  // unreachable: every kind is listed above
}

namespace {

// Writes into a `Content` owned by the caller, which should be freshly made: lists and maps are
// appended to, not cleared first.
class BufferVisitor final : public Visitor {
 public:
  explicit BufferVisitor(Content& out) : out_(out) {}
  std::string expecting() const override { return "any value"; }

  Status visit_bool(bool v) override {
    out_.kind = Content::Kind::Bool;
    out_.boolean = v;
    return {};
  }
  Status visit_i64(std::int64_t v) override {
    out_.kind = Content::Kind::I64;
    out_.i64 = v;
    return {};
  }
  Status visit_u64(std::uint64_t v) override {
    out_.kind = Content::Kind::U64;
    out_.u64 = v;
    return {};
  }
  Status visit_f64(double v) override {
    out_.kind = Content::Kind::F64;
    out_.f64 = v;
    return {};
  }
  Status visit_str(std::string_view v) override {
    out_.kind = Content::Kind::String;
    // The view is only borrowed from the source, so the tree takes its own copy.
    out_.string = std::string(v);
    return {};
  }
  Status visit_none() override {
    out_.kind = Content::Kind::Unit;
    return {};
  }
  // Drops the option layer: a present value is stored as if it had never been optional, and
  // `visit_none` stores the same Unit as `visit_unit`. A later reader cannot tell the two apart.
  Status visit_some(Deserializer& d) override { return d.deserialize_any(*this); }
  Status visit_unit() override {
    out_.kind = Content::Kind::Unit;
    return {};
  }
  Status visit_seq(SeqAccess& seq) override {
    out_.kind = Content::Kind::Seq;
    for (;;) {
      // A new item each round, as the previous one was moved from. It joins the list only after
      // its whole subtree was read, so a failure leaves no half-filled element behind.
      Content item;
      auto more = seq.next_element([&](Deserializer& d) {
        BufferVisitor inner(item);
        return d.deserialize_any(inner);
      });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      out_.seq.push_back(std::move(item));
    }
  }
  Status visit_map(MapAccess& map) override {
    out_.kind = Content::Kind::Map;
    for (;;) {
      auto key = map.next_key_string();
      // Two layers are checked: the outer one holds a failure, the inner one is empty at the end
      // of the map.
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      Content value;
      auto st = map.next_value([&](Deserializer& d) {
        BufferVisitor inner(value);
        return d.deserialize_any(inner);
      });
      if (!st) return st;
      // Entries are appended without a lookup, so text order and repeated names survive:
      // {"a":1,"a":2} gives two entries, and it is left to the reader of the tree to judge them.
      out_.map.emplace_back(std::move(**key), std::move(value));
    }
  }

 private:
  Content& out_;
};

// Hands out the elements one by one and counts them; `visit_seq` compares `consumed` with the list
// size afterwards.
class ContentSeqAccess final : public SeqAccess {
 public:
  ContentSeqAccess(const std::vector<Content>& items, TreeMode mode) : items_(items), mode_(mode) {}
  std::expected<bool, Error> next_element(Seed seed) override {
    if (next_ == items_.size()) return false;
    ContentDeserializer d(items_[next_++], mode_);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  [[nodiscard]] std::size_t consumed() const { return next_; }

 private:
  const std::vector<Content>& items_;
  TreeMode mode_;
  std::size_t next_ = 0;
};

// Keys and values must alternate: `next_key` moves the counter on, and `next_value` reads the
// entry just passed.
class ContentMapAccess final : public MapAccess {
 public:
  ContentMapAccess(const std::vector<std::pair<std::string, Content>>& entries, TreeMode mode)
      : entries_(entries), mode_(mode) {}
  std::expected<bool, Error> next_key(NameSeed seed) override {
    if (next_ == entries_.size()) return false;
    if (auto st = seed(entries_[next_].first); !st) return std::unexpected(std::move(st.error()));
    ++next_;
    return true;
  }
  Status next_value(Seed seed) override {
    // Needs an earlier successful `next_key`; with `next_` still 0 the index would wrap around.
    ContentDeserializer d(entries_[next_ - 1].second, mode_);
    return seed(d);
  }
  [[nodiscard]] std::size_t consumed() const { return next_; }

 private:
  const std::vector<std::pair<std::string, Content>>& entries_;
  TreeMode mode_;
  std::size_t next_ = 0;
};

// Covers both spellings of a variant: a plain string such as "Red" has a name and a null `value_`,
// while {"Circle": 2} has a name and a pointer to the 2.
class ContentEnumAccess final : public EnumAccess {
 public:
  ContentEnumAccess(std::string_view name, const Content* value, TreeMode mode)
      : name_(name), value_(value), mode_(mode) {}

  Status variant(NameSeed seed) override { return seed(name_); }

  Status unit_variant() override {
    // A null payload counts as none, so {"Red": null} is accepted like "Red".
    if (value_ == nullptr || value_->kind == Content::Kind::Unit) return {};
    return std::unexpected(Error::invalid_type(value_->unexpected(), "unit"));
  }

  Status newtype_variant(Seed seed) override {
    if (value_ == nullptr) {
      return std::unexpected(Error::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "newtype variant"));
    }
    ContentDeserializer d(*value_, mode_);
    return seed(d);
  }

  Status struct_variant(const StructShape& shape, Visitor& visitor) override {
    if (value_ == nullptr) {
      return std::unexpected(Error::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "struct variant"));
    }
    // `deserialize_struct` takes lists and maps in either mode, so the stricter rule must be
    // applied before it is called: a list is accepted only for a Buffered tree.
    const bool accepted =
        value_->kind == Content::Kind::Map || (mode_ == TreeMode::Buffered && value_->kind == Content::Kind::Seq);
    if (!accepted) return std::unexpected(Error::invalid_type(value_->unexpected(), "struct variant"));
    ContentDeserializer d(*value_, mode_);
    return d.deserialize_struct(shape, visitor);
  }

 private:
  std::string_view name_;
  const Content* value_;
  TreeMode mode_;
};

}  // namespace

std::expected<Content, Error> buffer(Deserializer& d) {
  Content out;
  BufferVisitor visitor(out);
  if (auto st = d.deserialize_any(visitor); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// A visitor may stop early without failing, so leftovers are detected here. If it takes 1 of 3
// elements, a Buffered tree reports length 3 against "1 element in sequence". The visitor's own
// error is returned first.
Status ContentDeserializer::visit_seq(Visitor& v) {
  ContentSeqAccess access(content_.seq, mode_);
  if (auto st = v.visit_seq(access); !st) return st;
  const std::size_t consumed = access.consumed();
  const std::size_t total = content_.seq.size();
  if (consumed == total) return {};
  if (mode_ == TreeMode::JsonValue) return std::unexpected(Error::invalid_length(total, "fewer elements in array"));
  return std::unexpected(Error::invalid_length(
      total, consumed == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", consumed)));
}

Status ContentDeserializer::visit_map(Visitor& v) {
  ContentMapAccess access(content_.map, mode_);
  if (auto st = v.visit_map(access); !st) return st;
  // Counts keys handed out, whether or not their values were read.
  const std::size_t consumed = access.consumed();
  const std::size_t total = content_.map.size();
  if (consumed == total) return {};
  if (mode_ == TreeMode::JsonValue) return std::unexpected(Error::invalid_length(total, "fewer elements in map"));
  return std::unexpected(Error::invalid_length(
      total, consumed == 1 ? std::string("1 element in map") : fmt::format("{} elements in map", consumed)));
}

Status ContentDeserializer::deserialize_any(Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::Bool: return v.visit_bool(content_.boolean);
    case Content::Kind::U64: return v.visit_u64(content_.u64);
    case Content::Kind::I64: return v.visit_i64(content_.i64);
    case Content::Kind::F64: return v.visit_f64(content_.f64);
    case Content::Kind::String: return v.visit_str(content_.string);
    case Content::Kind::Unit: return v.visit_unit();
    case Content::Kind::Seq: return visit_seq(v);
    case Content::Kind::Map: return visit_map(v);
  }
  return v.visit_unit();  // unreachable: every kind is listed above
}

Status ContentDeserializer::deserialize_bool(Visitor& v) {
  if (content_.kind == Content::Kind::Bool) return v.visit_bool(content_.boolean);
  return std::unexpected(invalid_type(v));
}

// Any stored number is passed on in its own kind; whether it fits the target type is for the
// visitor to decide.
Status ContentDeserializer::deserialize_number(Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::U64: return v.visit_u64(content_.u64);
    case Content::Kind::I64: return v.visit_i64(content_.i64);
    case Content::Kind::F64: return v.visit_f64(content_.f64);
    default: return std::unexpected(invalid_type(v));
  }
}

Status ContentDeserializer::deserialize_str(Visitor& v) {
  if (content_.kind == Content::Kind::String) return v.visit_str(content_.string);
  return std::unexpected(invalid_type(v));
}

Status ContentDeserializer::deserialize_option(Visitor& v) {
  if (content_.kind == Content::Kind::Unit) return mode_ == TreeMode::JsonValue ? v.visit_none() : v.visit_unit();
  // Passes this same deserializer on, so the visitor reads the stored value again as the inner
  // type.
  return v.visit_some(*this);
}

Status ContentDeserializer::deserialize_unit(Visitor& v) {
  if (content_.kind == Content::Kind::Unit) return v.visit_unit();
  return std::unexpected(invalid_type(v));
}

Status ContentDeserializer::deserialize_seq(Visitor& v) {
  if (content_.kind == Content::Kind::Seq) return visit_seq(v);
  return std::unexpected(invalid_type(v));
}

Status ContentDeserializer::deserialize_map(Visitor& v) {
  if (content_.kind == Content::Kind::Map) return visit_map(v);
  return std::unexpected(invalid_type(v));
}

// The shape is not consulted: a list goes to `visit_seq` and a map to `visit_map`, so the visitor
// must handle both forms.
Status ContentDeserializer::deserialize_struct(const StructShape&, Visitor& v) {
  if (content_.kind == Content::Kind::Seq) return visit_seq(v);
  if (content_.kind == Content::Kind::Map) return visit_map(v);
  return std::unexpected(invalid_type(v));
}

Status ContentDeserializer::deserialize_enum(const EnumShape&, Visitor& v) {
  if (content_.kind == Content::Kind::Map) {
    // Besides enforcing one variant per map, this keeps `front()` below from being called on an
    // empty map.
    if (content_.map.size() != 1) {
      return std::unexpected(Error::invalid_value(Unexpected::of(Unexpected::Kind::Map), "map with a single key"));
    }
    ContentEnumAccess access(content_.map.front().first, &content_.map.front().second, mode_);
    return v.visit_enum(access);
  }
  if (content_.kind == Content::Kind::String) {
    ContentEnumAccess access(content_.string, nullptr, mode_);
    return v.visit_enum(access);
  }
  return std::unexpected(Error::invalid_type(content_.unexpected(), "string or map"));
}

// The tree is already in memory, so there is nothing to read past. The enclosing access has
// counted the element, so ignoring it causes no length error.
Status ContentDeserializer::deserialize_ignored_any() { return {}; }

}  // namespace kyr::core::record
