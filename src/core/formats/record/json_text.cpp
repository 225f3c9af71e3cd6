/*
 * Reads typed records straight from JSON text by driving a pull reader, without building a tree.
 * read_json_text makes one reader and one TextDeserializer, and the seed asks that object for the
 * shapes it wants. Arrays, objects and variants are read through small access objects that point
 * back to it, so all nesting levels share one reading position and one scratch string. Nothing
 * here steps back, so calls must follow the text: key before value, variant name before content.
 * Reader errors bring their own position, while unplaced visitor errors get one in fix.
 */
#include "core/formats/record/json_text.hpp"

#include <string>

#include "core/formats/json/pull_reader.hpp"

namespace kyr::core::record {

namespace {

using json::ParseError;
using PKind = ParseError::Kind;

// Returns a bare std::unexpected so that it converts both to Status and to the expected<bool,
// Error> of the access classes.
std::unexpected<Error> syntax(const ParseError& e) { return std::unexpected(Error::syntax(e)); }

class TextDeserializer;

// Hands a variant name or key (read as a string) to a name seed.
class IdentifierVisitor final : public Visitor {
 public:
  explicit IdentifierVisitor(NameSeed seed) : seed_(seed) {}
  std::string expecting() const override { return "variant identifier"; }
  // The seed's own error is passed on as it is, so an unknown name is reported in the seed's
  // terms. A key that is not a string gets the inherited refusal with "variant identifier".
  Status visit_str(std::string_view v) override { return seed_(v); }

 private:
  NameSeed seed_;
};

// Accepts null and nothing else; other values meet the refusals inherited from Visitor.
class UnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  Status visit_unit() override { return {}; }
};

// One object serves the whole document. Seeds for nested values receive this same object, so it
// keeps no state about the current level; that belongs in the access objects and in the reader's
// depth count.
class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(json::PullReader& reader) : r_(reader) {}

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

  json::PullReader& reader() { return r_; }
  std::string& scratch() { return scratch_; }

 private:
  // An error raised without a place gets the reader's current position.
  Status fix(Status st) {
    // The innermost place wins: an error passes through fix again at each enclosing level, and by
    // then the reader may have moved on.
    if (!st && !st.error().has_location()) {
      const auto at = r_.position();
      st.error().set_location(LineColumn{at.line, at.column});
    }
    return st;
  }
  // The value at hand is of the wrong kind: read it to describe it.
  Status peek_invalid_type(const Visitor& v);
  // With positive false, the caller has already consumed the minus sign.
  Status visit_number(Visitor& v, bool positive);
  Status seq_body(Visitor& v);
  Status map_body(Visitor& v);

  json::PullReader& r_;
  // Shared by all string reads, so a view handed to a visitor or seed may point in here and must
  // be copied before anything more is read.
  std::string scratch_;
};

class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextDeserializer& de) : de_(de) {}
  std::expected<bool, Error> next_element(Seed seed) override {
    // The flag starts true for each array and goes to the reader with every query, so an access
    // object must not be reused for a second array.
    auto more = de_.reader().has_next_element(first_);
    if (!more) return syntax(more.error());
    if (!*more) return false;
    // The seed must consume exactly one element, because the next query expects to stand right
    // behind it.
    if (auto st = seed(de_); !st) return std::unexpected(std::move(st.error()));
    return true;
  }

 private:
  TextDeserializer& de_;
  bool first_ = true;
};

class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextDeserializer& de) : de_(de) {}
  std::expected<bool, Error> next_key(NameSeed seed) override {
    auto& r = de_.reader();
    auto more = r.has_next_key(first_);
    if (!more) return syntax(more.error());
    if (!*more) return false;
    // Consumes the opening quote, since parse_str starts at the first character of the text.
    r.eat();
    auto key = r.parse_str(de_.scratch());
    if (!key) return syntax(key.error());
    // The key may lie in the scratch string, which reading the value can overwrite, so the seed
    // has to finish with it now.
    if (auto st = seed(*key); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    // next_key stops before the colon, and it is consumed here. Asking for another key without
    // reading the value would leave the reader in front of that colon.
    if (auto st = de_.reader().parse_object_colon(); !st) return syntax(st.error());
    return seed(de_);
  }

 private:
  TextDeserializer& de_;
  bool first_ = true;
};

// {"Variant": content}
class TextVariantAccess final : public EnumAccess {
 public:
  explicit TextVariantAccess(TextDeserializer& de) : de_(de) {}
  // Going through deserialize_str gives a non-string key a proper type error. The colon is taken
  // here too, so whichever content method follows starts at the value.
  Status variant(NameSeed seed) override {
    IdentifierVisitor id(seed);
    if (auto st = de_.deserialize_str(id); !st) return st;
    if (auto st = de_.reader().parse_object_colon(); !st) return syntax(st.error());
    return {};
  }
  // A unit variant in object form must hold null, as in {"A": null}.
  Status unit_variant() override {
    UnitVisitor unit;
    return de_.deserialize_unit(unit);
  }
  Status newtype_variant(Seed seed) override { return seed(de_); }
  Status struct_variant(const StructShape& shape, Visitor& visitor) override {
    return de_.deserialize_struct(shape, visitor);
  }

 private:
  TextDeserializer& de_;
};

// "Variant": a name without content.
class TextUnitVariantAccess final : public UnitVariantAccess {
 public:
  explicit TextUnitVariantAccess(TextDeserializer& de) : de_(de) {}
  // Stops right after the string, as no colon or content follows in this form. The base class
  // refuses requests for content.
  Status variant(NameSeed seed) override {
    IdentifierVisitor id(seed);
    return de_.deserialize_str(id);
  }

 private:
  TextDeserializer& de_;
};

// Expects whitespace to be skipped already. Scalars are consumed so that their value can be quoted
// in the error, while an array or object is named from its opening bracket and left unread. The
// reported position therefore lies behind a scalar but at the bracket of a container. A malformed
// value gives a syntax error in place of the type error.
Status TextDeserializer::peek_invalid_type(const Visitor& v) {
  std::optional<Unexpected> found;
  const int c = r_.peek_or_null();
  switch (c) {
    case 'n':
      r_.eat();
      if (auto st = r_.parse_ident("ull"); !st) return syntax(st.error());
      found = Unexpected::of(Unexpected::Kind::Unit);
      break;
    case 't':
      r_.eat();
      if (auto st = r_.parse_ident("rue"); !st) return syntax(st.error());
      found = Unexpected::boolean(true);
      break;
    case 'f':
      r_.eat();
      if (auto st = r_.parse_ident("alse"); !st) return syntax(st.error());
      found = Unexpected::boolean(false);
      break;
    case '"': {
      r_.eat();
      auto s = r_.parse_str(scratch_);
      if (!s) return syntax(s.error());
      found = Unexpected::string(*s);
      break;
    }
    case '[': found = Unexpected::of(Unexpected::Kind::Seq); break;
    case '{': found = Unexpected::of(Unexpected::Kind::Map); break;
    default: {
      const bool negative = c == '-';
      // No JSON value starts with this character, so there is nothing to describe and the fault is
      // one of syntax.
      if (!negative && (c < '0' || c > '9')) return syntax(r_.peek_error(PKind::ExpectedSomeValue));
      if (negative) r_.eat();
      auto n = r_.parse_number(!negative);
      if (!n) return syntax(n.error());
      switch (n->kind) {
        case json::Number::Kind::Unsigned: found = Unexpected::unsigned_integer(n->u); break;
        case json::Number::Kind::Signed: found = Unexpected::signed_integer(n->i); break;
        case json::Number::Kind::Float: found = Unexpected::floating(n->f); break;
      }
    }
  }
  return fix(std::unexpected(Error::invalid_type(std::move(*found), v.expecting())));
}

// Returns the visitor's error unplaced; the callers pass it through fix.
Status TextDeserializer::visit_number(Visitor& v, bool positive) {
  auto n = r_.parse_number(positive);
  if (!n) return syntax(n.error());
  switch (n->kind) {
    case json::Number::Kind::Unsigned: return v.visit_u64(n->u);
    case json::Number::Kind::Signed: return v.visit_i64(n->i);
    case json::Number::Kind::Float: return v.visit_f64(n->f);
  }
  return v.visit_f64(n->f);  // unreachable: every kind is listed above
}

Status TextDeserializer::seq_body(Visitor& v) {
  // The depth is checked before the bracket is consumed, so the limit error points at the bracket
  // that went too deep.
  if (!r_.enter()) return syntax(r_.peek_error(PKind::RecursionLimitExceeded));
  r_.eat();
  TextSeqAccess access(*this);
  Status ret = v.visit_seq(access);
  // Runs whether or not the visitor succeeded, which keeps the depth count balanced with enter().
  r_.leave();
  // The closing bracket is looked for even after a failure: the failure's place
  // is where this leaves the reader.
  auto end = r_.end_seq();
  // The visitor's error came first and outranks a missing bracket, which is often just a result of
  // stopping early.
  if (!ret) return ret;
  if (!end) return syntax(end.error());
  return {};
}

// Same order of steps as seq_body, with the same reasons: depth before bracket, leave() on both
// outcomes, and the visitor's error ahead of the closing brace's.
Status TextDeserializer::map_body(Visitor& v) {
  if (!r_.enter()) return syntax(r_.peek_error(PKind::RecursionLimitExceeded));
  r_.eat();
  TextMapAccess access(*this);
  Status ret = v.visit_map(access);
  r_.leave();
  auto end = r_.end_map();
  if (!ret) return ret;
  if (!end) return syntax(end.error());
  return {};
}

// The first character after whitespace decides the type. Syntax errors return at once with the
// reader's position, while what the visitor answers goes through fix at the end.
Status TextDeserializer::deserialize_any(Visitor& v) {
  const int c = r_.parse_whitespace();
  Status st;
  switch (c) {
    case json::PullReader::kEof: return syntax(r_.peek_error(PKind::EofWhileParsingValue));
    case 'n':
      // The first letter has been seen already, so it is consumed and the remaining letters are
      // checked.
      r_.eat();
      if (auto id = r_.parse_ident("ull"); !id) return syntax(id.error());
      st = v.visit_unit();
      break;
    case 't':
      r_.eat();
      if (auto id = r_.parse_ident("rue"); !id) return syntax(id.error());
      st = v.visit_bool(true);
      break;
    case 'f':
      r_.eat();
      if (auto id = r_.parse_ident("alse"); !id) return syntax(id.error());
      st = v.visit_bool(false);
      break;
    case '-':
      r_.eat();
      // For -5 the minus is gone by now, and false tells the parser to read the 5 as negative.
      st = visit_number(v, false);
      break;
    case '"': {
      r_.eat();
      auto s = r_.parse_str(scratch_);
      if (!s) return syntax(s.error());
      st = v.visit_str(*s);
      break;
    }
    case '[': st = seq_body(v); break;
    case '{': st = map_body(v); break;
    default:
      if (c >= '0' && c <= '9') {
        st = visit_number(v, true);
        break;
      }
      return syntax(r_.peek_error(PKind::ExpectedSomeValue));
  }
  return fix(std::move(st));
}

Status TextDeserializer::deserialize_bool(Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == json::PullReader::kEof) return syntax(r_.peek_error(PKind::EofWhileParsingValue));
  Status st;
  // One letter is enough to choose the word, but the rest is still checked, so "tru" is a syntax
  // error and not a type error.
  if (c == 't' || c == 'f') {
    r_.eat();
    if (auto id = r_.parse_ident(c == 't' ? "rue" : "alse"); !id) return syntax(id.error());
    st = v.visit_bool(c == 't');
  } else {
    st = peek_invalid_type(v);
  }
  return fix(std::move(st));
}

Status TextDeserializer::deserialize_number(Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == json::PullReader::kEof) return syntax(r_.peek_error(PKind::EofWhileParsingValue));
  Status st;
  if (c == '-') {
    r_.eat();
    st = visit_number(v, false);
  } else if (c >= '0' && c <= '9') {
    st = visit_number(v, true);
  } else {
    // Covers strings, words and containers; a character that starts no value comes back from here
    // as a syntax error.
    st = peek_invalid_type(v);
  }
  return fix(std::move(st));
}

Status TextDeserializer::deserialize_str(Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == json::PullReader::kEof) return syntax(r_.peek_error(PKind::EofWhileParsingValue));
  Status st;
  if (c == '"') {
    r_.eat();
    auto s = r_.parse_str(scratch_);
    if (!s) return syntax(s.error());
    // The visitor gets a view and must copy what it wants to keep.
    st = v.visit_str(*s);
  } else {
    st = peek_invalid_type(v);
  }
  return fix(std::move(st));
}

Status TextDeserializer::deserialize_option(Visitor& v) {
  // An 'n' can start nothing but null, so it can be consumed without trying the inner type first.
  if (r_.parse_whitespace() == 'n') {
    r_.eat();
    if (auto id = r_.parse_ident("ull"); !id) return syntax(id.error());
    return v.visit_none();
  }
  // Nothing but whitespace has been consumed, so the inner read sees the value from its start. End
  // of input also goes this way and is reported by the read that follows.
  return v.visit_some(*this);
}

Status TextDeserializer::deserialize_unit(Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == json::PullReader::kEof) return syntax(r_.peek_error(PKind::EofWhileParsingValue));
  Status st;
  if (c == 'n') {
    r_.eat();
    if (auto id = r_.parse_ident("ull"); !id) return syntax(id.error());
    st = v.visit_unit();
  } else {
    st = peek_invalid_type(v);
  }
  return fix(std::move(st));
}

Status TextDeserializer::deserialize_seq(Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == json::PullReader::kEof) return syntax(r_.peek_error(PKind::EofWhileParsingValue));
  // The callee's error may be placed already; fix then leaves it alone.
  return fix(c == '[' ? seq_body(v) : peek_invalid_type(v));
}

Status TextDeserializer::deserialize_map(Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == json::PullReader::kEof) return syntax(r_.peek_error(PKind::EofWhileParsingValue));
  return fix(c == '{' ? map_body(v) : peek_invalid_type(v));
}

// The shape is not needed, since the text shows which form is used: an array gives the fields by
// position, an object by name. Matching them to fields is left to the visitor.
Status TextDeserializer::deserialize_struct(const StructShape&, Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == json::PullReader::kEof) return syntax(r_.peek_error(PKind::EofWhileParsingValue));
  if (c == '[') return fix(seq_body(v));
  if (c == '{') return fix(map_body(v));
  return fix(peek_invalid_type(v));
}

// Takes {"A": 1} or a bare "A". In the first form the brace is consumed here, variant() reads "A"
// and the colon, a content method reads 1, and the closing brace is checked last.
Status TextDeserializer::deserialize_enum(const EnumShape&, Visitor& v) {
  const int c = r_.parse_whitespace();
  if (c == '{') {
    if (!r_.enter()) return syntax(r_.peek_error(PKind::RecursionLimitExceeded));
    r_.eat();
    TextVariantAccess access(*this);
    Status ret = v.visit_enum(access);
    r_.leave();
    // Unlike map_body, a failure returns before the closing brace is looked for, so the reader
    // stays where the visitor stopped.
    if (!ret) return ret;
    // One member only: anything but the closing brace is refused here.
    const int close = r_.parse_whitespace();
    if (close == '}') {
      r_.eat();
      return {};
    }
    // {"A": 1, "B": 2} ends up here at the comma.
    return syntax(r_.error(close == json::PullReader::kEof ? PKind::EofWhileParsingObject : PKind::ExpectedSomeValue));
  }
  if (c == '"') {
    // The quote has only been peeked at; deserialize_str consumes it when the name is read.
    TextUnitVariantAccess access(*this);
    return v.visit_enum(access);
  }
  return syntax(r_.peek_error(c == json::PullReader::kEof ? PKind::EofWhileParsingValue : PKind::ExpectedSomeValue));
}

Status TextDeserializer::deserialize_ignored_any() {
  // Skipping is left to the reader, so no visitor is involved and malformed text in the skipped
  // value still fails.
  if (auto st = r_.ignore_value(); !st) return syntax(st.error());
  return {};
}

}  // namespace

// The seed reads one whole value, and the text must stay alive while it runs.
Status read_json_text(std::string_view text, Seed read, const TextOptions& options) {
  json::PullReader reader(text);
  TextDeserializer de(reader);
  Status st = read(de);
  if (st) {
    // Leftover text is looked for after a successful read alone, so this check cannot replace an
    // earlier and more useful error.
    if (auto end = reader.end(); !end) st = syntax(end.error());
  }
  // Set last so that it also reaches an error from the end check. It still takes effect, because
  // the message text is built when asked for.
  if (!st) st.error().set_wording(options.wording);
  return st;
}

}  // namespace kyr::core::record
