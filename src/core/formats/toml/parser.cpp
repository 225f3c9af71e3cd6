/*
 * Turns TOML text into a Value tree in two stages. A single cursor moves forward over the text
 * while recursive descent fills a working tree of PTable and PArray nodes, and each header selects
 * the table that the key/value lines after it write to. Once the whole text has been read, the
 * working tree is emptied into the final Table. Parsing ends at the first fault: the step that
 * meets it stores one error and returns false, and its callers hand that false up to run().
 */
#include "core/formats/toml/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/formats/utf8.hpp"

namespace kyr::core::toml {

namespace {

// The tree while it is being built. Tables carry how they came to exist, which
// decides whether a later header or dotted key may add to them; nodes live on the
// heap so that the parser can hold on to the current table while siblings grow.
struct PTable;
struct PArray;
using PNode = std::variant<Value, std::unique_ptr<PTable>, std::unique_ptr<PArray>>;

struct PEntry {
  // Where the key was first written. A later header that defines an implicit table changes the
  // table's span but leaves this one alone.
  Span key_span;
  PNode node;
};

// With `[a.b]` alone, `a` is Implicit and `b` is Header. A later `[a]` is accepted and turns `a`
// into Header, so a second `[a]` is a duplicate.
enum class Origin {
  Implicit,  // named on the way to a header's last key: a later header may still define it
  Header,    // defined by a [header]
  // A header cannot redefine such a table but may pass through it: after `a.b = 1`, `[a]` is a
  // duplicate while `[a.c]` adds a new table inside `a`.
  Dotted,    // made by a dotted key: only further dotted keys of the same section add to it
  Inline,    // an inline table
};

struct PTable {
  std::map<std::string, PEntry, std::less<>> entries;
  // The key part for an implicit or dotted table, the header line's brackets once a header defines
  // it, or the braces and all between them for an inline table. Lines below a header are not
  // covered.
  Span span;
  // Levels below the root, which is 0. Children take their depth from here, so it must be set
  // before anything is parsed into the table.
  std::size_t depth = 0;
  Origin origin = Origin::Implicit;
  // A closed inline table: nothing may be added later. Its inner tables can only be
  // reached through it, so marking the outermost one is enough.
  bool frozen = false;
};

struct PArray {
  std::vector<PNode> items;
  Span span;
  std::size_t depth = 0;
  bool of_tables = false;  // made by [[header]]s, so later headers may append
};

struct KeyPart {
  std::string text;
  Span span;
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare_key_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
// Accepts more than a number may hold, so parse_number takes the whole word and its error covers
// all of it: `12abc` is reported as five bytes, not as `12` with something odd behind it.
bool is_number_char(unsigned char c) {
  return is_bare_key_char(c) || c == '.' || c == '+';
}
// Only valid for a character that passed is_hex; any other would fall through to the last line and
// give a meaningless number. make_integer uses it for decimal, octal and binary digits too.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// `month` must be 1 to 12, as it indexes the array. February has 29 days in 2000, which 400
// divides, but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The limits share the unsigned 128-bit type of the magnitudes they are compared with, so adding 1
// to a signed maximum in classify cannot overflow.
constexpr unsigned __int128 kU128Max = ~static_cast<unsigned __int128>(0);
constexpr unsigned __int128 kI128Max = kU128Max >> 1;
constexpr unsigned __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned __int128 kI64Max = std::numeric_limits<std::int64_t>::max();

// Picks the narrowest class that holds the number. A negative may reach one further than a
// positive: -9223372036854775808 is I64, while 9223372036854775808 is already U64. A negative
// magnitude above 2^127 is Overflow even though the magnitude itself fits in 128 bits.
IntegerClass classify(bool negative, unsigned __int128 magnitude, bool overflow) {
  if (overflow) return IntegerClass::Overflow;
  if (negative) {
    if (magnitude <= kI64Max + 1) return IntegerClass::I64;
    if (magnitude <= kI128Max + 1) return IntegerClass::I128;
    return IntegerClass::Overflow;
  }
  if (magnitude <= kI64Max) return IntegerClass::I64;
  if (magnitude <= kU64Max) return IntegerClass::U64;
  if (magnitude <= kI128Max) return IntegerClass::I128;
  return IntegerClass::U128;
}

// A bool method that returns false has set `error_`, which run() dereferences without a test.
// take_newline and take_digits are the exceptions: their false only means nothing matched, and the
// caller must raise the error or try something else.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text), options_(options), v1_1_(options.version == TomlVersion::V1_1) {}

  ResultOf<Value, TomlError> run() {
    root_.span = Span{0, text_.size()};
    root_.origin = Origin::Header;
    // Only the cursor skips the byte order mark. The text is not trimmed, so spans stay offsets
    // into the input as given.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (!parse_document()) {
      error_->attach_source(text_);
      return fail(std::move(*error_));
    }
    // This moves everything out of `root_` and frees the nodes, after which `current_` may dangle.
    // Nothing may be parsed afterwards.
    Table root = convert_table(root_);
    return Value{std::move(root), Span{0, text_.size()}};
  }

 private:
  // ---- errors -------------------------------------------------------------

  bool fail_at(std::size_t at, std::size_t len, std::string message) {
    // A fault found at the end of the text must not point past it.
    error_ = TomlError::syntax(std::move(message), Span{at, std::min(at + len, text_.size())});
    return false;
  }
  // At the end of the text the span is empty, as there is no byte to point at.
  bool fail_here(std::string message) { return fail_at(pos_, pos_ < text_.size() ? 1 : 0, std::move(message)); }
  bool duplicate(Span at) {
    error_ = TomlError(TomlError::Kind::DuplicateKey, {}, at);
    return false;
  }
  // The limit itself is allowed: with max_depth 2, `[a.b]` passes and `[a.b.c]` fails at `c`.
  // Arrays and inline tables are checked before their contents are parsed, so the limit also
  // bounds the recursion here and later in convert().
  bool check_depth(std::size_t depth, Span at) {
    if (depth <= options_.max_depth) return true;
    error_ = TomlError(TomlError::Kind::NestingTooDeep, std::to_string(options_.max_depth), at);
    return false;
  }
  // Says what stands at the current position, for messages.
  std::string found() const {
    if (pos_ >= text_.size()) return "end of text";
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '\n' || c == '\r') return "a newline";
    if (c >= 0x20 && c < 0x7F) return fmt::format("`{}`", static_cast<char>(c));
    return fmt::format("byte 0x{:02x}", c);
  }

  // ---- low-level scanning ---------------------------------------------------

  bool at_end() const { return pos_ >= text_.size(); }
  // Gives 0 past the end, so lookahead needs no bounds checks. A NUL byte in the text looks the
  // same; where the difference matters, callers ask at_end() as well.
  unsigned char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : 0;
  }
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // At a byte >= 0x80: steps over one UTF-8 character, appending it to `out` if given.
  bool take_utf8(std::string* out) {
    const std::size_t n = utf8_sequence_length(text_, pos_);
    // A length of 0 marks a malformed sequence, and the cursor stays on its first byte for the
    // error.
    if (n == 0) return fail_at(pos_, 1, "invalid UTF-8");
    if (out) out->append(text_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  // At '#': steps to the end of the line (not over the newline).
  bool skip_comment() {
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\n') return true;
      if (c == '\r') {
        // The CRLF is left in place, because the caller decides whether a newline may follow.
        if (peek(1) == '\n') return true;
        return fail_here("carriage return not followed by a line feed");
      }
      if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
        ++pos_;
      } else if (c >= 0x80) {
        if (!take_utf8(nullptr)) return false;
      } else {
        return fail_here("control character in a comment");
      }
    }
    return true;
  }

  // Steps over one newline if there is one.
  bool take_newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // After a key/value pair or a header: blanks, an optional comment, then a newline or the end.
  bool expect_line_end() {
    skip_ws();
    if (peek() == '#' && !skip_comment()) return false;
    if (at_end() || take_newline()) return true;
    // take_newline has already accepted CRLF, so a carriage return still standing here is a lone
    // one.
    if (peek() == '\r') return fail_here("carriage return not followed by a line feed");
    return fail_here(fmt::format("expected a newline, found {}", found()));
  }

  // Inside arrays: blanks, newlines and comments.
  bool skip_trivia() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++pos_;
      } else if (c == '\r') {
        if (peek(1) != '\n') return fail_here("carriage return not followed by a line feed");
        pos_ += 2;
      } else if (c == '#') {
        if (!skip_comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // ---- document structure ---------------------------------------------------

  bool parse_document() {
    while (true) {
      skip_ws();
      if (at_end()) return true;
      const char c = text_[pos_];
      if (c == '#') {
        if (!skip_comment()) return false;
        if (!at_end() && !take_newline()) return fail_here("carriage return not followed by a line feed");
        continue;
      }
      // This must come before the carriage return test below, which would otherwise reject every
      // CRLF blank line.
      if (take_newline()) continue;
      if (c == '\r') return fail_here("carriage return not followed by a line feed");
      // `current_` is the root until the first header, so keys above any header land at the top
      // level. Both kinds of line then go through expect_line_end, which rejects a second pair on
      // the same line.
      if (c == '[') {
        if (!parse_header()) return false;
      } else if (!parse_keyval(*current_)) {
        return false;
      }
      if (!expect_line_end()) return false;
    }
  }

  // Appends one part per dotted segment, so `a."b.c".d` gives three parts: a, b.c and d. Blanks
  // around the dots are skipped, and so are those after the last part. On success `parts` is never
  // empty, which lets callers use parts.back().
  bool parse_key(std::vector<KeyPart>& parts) {
    while (true) {
      KeyPart part;
      const std::size_t start = pos_;
      const unsigned char c = peek();
      if (!at_end() && is_bare_key_char(c)) {
        while (pos_ < text_.size() && is_bare_key_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        part.text.assign(text_.substr(start, pos_ - start));
      } else if (c == '"') {
        // Without this check `"""` would read as the empty key `""` followed by a stray quote. The
        // empty quoted key itself is valid.
        if (peek(1) == '"' && peek(2) == '"') return fail_here("a multi-line string cannot be a key");
        if (!parse_basic_string(part.text)) return false;
      } else if (c == '\'') {
        if (peek(1) == '\'' && peek(2) == '\'') return fail_here("a multi-line string cannot be a key");
        if (!parse_literal_string(part.text)) return false;
      } else {
        return fail_here(fmt::format("expected a key, found {}", found()));
      }
      // The span includes the quotes of a quoted key, though the text does not.
      part.span = Span{start, pos_};
      parts.push_back(std::move(part));
      skip_ws();
      if (peek() != '.') return true;
      ++pos_;
      skip_ws();
    }
  }

  // A header walks through tables, implicit or defined, and into the last table of
  // an array of tables; anything else on the way is a redefinition.
  PTable* descend_for_header(PTable& table, KeyPart& part) {
    // One search serves both purposes: it finds the key, or gives the position to insert before,
    // which emplace_hint uses below. The key's text may only be moved once the comparison is done.
    auto it = table.entries.lower_bound(part.text);
    if (it == table.entries.end() || it->first != part.text) {
      auto child = std::make_unique<PTable>();
      child->depth = table.depth + 1;
      child->span = part.span;
      child->origin = Origin::Implicit;
      if (!check_depth(child->depth, part.span)) return nullptr;
      // The raw pointer stays good after the move into the map, since only the owning unique_ptr
      // changes place, not the table.
      PTable* raw = child.get();
      table.entries.emplace_hint(it, std::move(part.text), PEntry{part.span, std::move(child)});
      return raw;
    }
    PNode& node = it->second.node;
    if (auto* t = std::get_if<std::unique_ptr<PTable>>(&node)) {
      if (!(*t)->frozen) return t->get();
      duplicate(part.span);
      return nullptr;
    }
    if (auto* a = std::get_if<std::unique_ptr<PArray>>(&node)) {
      // After `[[a]]` twice, `[a.b]` defines `b` in the second element. Arrays made by headers
      // hold nothing but tables, so std::get cannot throw; an array written as `a = [...]` is
      // refused even if its items are tables.
      if ((*a)->of_tables && !(*a)->items.empty())
        return std::get<std::unique_ptr<PTable>>((*a)->items.back()).get();
      duplicate(part.span);
      return nullptr;
    }
    duplicate(part.span);
    return nullptr;
  }

  bool parse_header() {
    const std::size_t start = pos_;
    // The two brackets must touch. `[ [a]]` is taken as a plain header and fails where a key is
    // expected.
    const bool array_of_tables = peek(1) == '[';
    pos_ += array_of_tables ? 2 : 1;
    skip_ws();
    std::vector<KeyPart> parts;
    if (!parse_key(parts)) return false;
    skip_ws();
    if (array_of_tables) {
      if (peek() != ']' || peek(1) != ']') return fail_here(fmt::format("expected `]]`, found {}", found()));
      pos_ += 2;
    } else {
      if (peek() != ']') return fail_here(fmt::format("expected `]`, found {}", found()));
      ++pos_;
    }
    const Span header{start, pos_};

    PTable* table = &root_;
    // Only the parts before the last are walked. The last one follows stricter rules, as it is the
    // table being defined.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      table = descend_for_header(*table, parts[i]);
      if (!table) return false;
    }
    KeyPart& last = parts.back();
    auto it = table->entries.lower_bound(last.text);
    const bool exists = it != table->entries.end() && it->first == last.text;

    if (!array_of_tables) {
      if (!exists) {
        auto child = std::make_unique<PTable>();
        child->depth = table->depth + 1;
        child->span = header;
        child->origin = Origin::Header;
        if (!check_depth(child->depth, last.span)) return false;
        current_ = child.get();
        table->entries.emplace_hint(it, std::move(last.text), PEntry{last.span, std::move(child)});
        return true;
      }
      auto* t = std::get_if<std::unique_ptr<PTable>>(&it->second.node);
      // `t` is null when the key already holds a plain value or an array. Of the tables, just
      // those still Implicit may be defined here, and changing the origin below makes that
      // possible only once.
      if (!t || (*t)->origin != Origin::Implicit || (*t)->frozen) return duplicate(last.span);
      (*t)->origin = Origin::Header;
      (*t)->span = header;
      current_ = t->get();
      return true;
    }

    PArray* array = nullptr;
    if (!exists) {
      auto created = std::make_unique<PArray>();
      created->depth = table->depth + 1;
      created->span = header;
      created->of_tables = true;
      if (!check_depth(created->depth, last.span)) return false;
      array = created.get();
      table->entries.emplace_hint(it, std::move(last.text), PEntry{last.span, std::move(created)});
    } else {
      auto* a = std::get_if<std::unique_ptr<PArray>>(&it->second.node);
      if (!a || !(*a)->of_tables) return duplicate(last.span);
      array = a->get();
      // The array's span runs from its first header to its latest, so it also covers whatever lies
      // between them.
      array->span.end = header.end;
    }
    auto element = std::make_unique<PTable>();
    // The array and its element each take a level: under the root, `[[a]]` puts the array at depth
    // 1 and the element at depth 2, so it needs max_depth of at least 2.
    element->depth = array->depth + 1;
    element->span = header;
    element->origin = Origin::Header;
    if (!check_depth(element->depth, last.span)) return false;
    // Taken before the move below. Later elements may make the vector reallocate, but that moves
    // the owning pointers and leaves this table where it is.
    current_ = element.get();
    array->items.emplace_back(std::move(element));
    return true;
  }

  // key = value, into `table`. Dotted keys make (or walk through tables made by)
  // dotted keys only; a table defined another way cannot be reopened like that.
  bool parse_keyval(PTable& table) {
    std::vector<KeyPart> parts;
    if (!parse_key(parts)) return false;
    skip_ws();
    if (peek() != '=') return fail_here(fmt::format("expected `=` after a key, found {}", found()));
    ++pos_;
    skip_ws();

    // In `a.b.c = 1` the loop finds or makes `a` and `b`, and `c` is then added to `b`. With a
    // single part the loop does not run and the pair goes straight into `table`.
    PTable* target = &table;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      KeyPart& part = parts[i];
      auto it = target->entries.lower_bound(part.text);
      if (it == target->entries.end() || it->first != part.text) {
        auto child = std::make_unique<PTable>();
        child->depth = target->depth + 1;
        child->span = part.span;
        child->origin = Origin::Dotted;
        if (!check_depth(child->depth, part.span)) return false;
        PTable* raw = child.get();
        target->entries.emplace_hint(it, std::move(part.text), PEntry{part.span, std::move(child)});
        target = raw;
        continue;
      }
      auto* t = std::get_if<std::unique_ptr<PTable>>(&it->second.node);
      // Under `[a]`, `b.c = 1` is a duplicate if an earlier `[a.b]` defined `b`, because that
      // table's origin is Header and not Dotted.
      if (!t || (*t)->origin != Origin::Dotted || (*t)->frozen) return duplicate(part.span);
      target = t->get();
    }
    KeyPart& last = parts.back();
    auto it = target->entries.lower_bound(last.text);
    // Tested before the value is read, so a repeated key is reported even when its value is
    // malformed as well.
    if (it != target->entries.end() && it->first == last.text) return duplicate(last.span);
    PNode value;
    // `it` stays valid across this call: nested values are built in nodes of their own and do not
    // touch `target`, and the finished value is inserted only afterwards.
    if (!parse_value(value, target->depth + 1)) return false;
    target->entries.emplace_hint(it, std::move(last.text), PEntry{last.span, std::move(value)});
    return true;
  }

  // ---- values -----------------------------------------------------------------

  // `depth` is the level the value would occupy; only arrays and tables count.
  bool parse_value(PNode& out, std::size_t depth) {
    if (at_end()) return fail_here("expected a value, found end of text");
    const std::size_t start = pos_;
    const unsigned char c = peek();
    switch (c) {
      case '"': {
        std::string s;
        const bool multi = peek(1) == '"' && peek(2) == '"';
        if (!(multi ? parse_multiline_basic_string(s) : parse_basic_string(s))) return false;
        out = Value{std::move(s), Span{start, pos_}};
        return true;
      }
      case '\'': {
        std::string s;
        const bool multi = peek(1) == '\'' && peek(2) == '\'';
        if (!(multi ? parse_multiline_literal_string(s) : parse_literal_string(s))) return false;
        out = Value{std::move(s), Span{start, pos_}};
        return true;
      }
      case '[': return parse_array(out, depth);
      case '{': return parse_inline_table(out, depth);
      case 't':
        // Only the prefix is compared. In `trueish` the rest stays in the text, and the caller
        // rejects it when it looks for a newline, comma or bracket.
        if (text_.substr(pos_, 4) == "true") {
          pos_ += 4;
          out = Value{true, Span{start, pos_}};
          return true;
        }
        break;
      case 'f':
        if (text_.substr(pos_, 5) == "false") {
          pos_ += 5;
          out = Value{false, Span{start, pos_}};
          return true;
        }
        break;
      default: break;
    }
    // Dates and times must be recognised before numbers, since parse_number would swallow
    // `1979-05-27` as one word and call it invalid. Four digits and a dash mean a date, two digits
    // and a colon a time.
    if (is_digit(c)) {
      if (pos_ + 4 < text_.size() && is_digit(peek(1)) && is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-')
        return parse_datetime(out);
      if (pos_ + 2 < text_.size() && is_digit(peek(1)) && peek(2) == ':') return parse_datetime(out);
    }
    // `i` and `n` start inf and nan. Words such as `info` also get this far and are refused as
    // invalid numbers.
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return parse_number(out);
    return fail_here(fmt::format("expected a value, found {}", found()));
  }

  bool parse_array(PNode& out, std::size_t depth) {
    const std::size_t start = pos_;
    if (!check_depth(depth, Span{start, start + 1})) return false;
    ++pos_;
    auto array = std::make_unique<PArray>();
    array->depth = depth;
    while (true) {
      if (!skip_trivia()) return false;
      if (at_end()) return fail_here("unterminated array: expected `]`");
      // Testing for the bracket at the top of the loop accepts both the empty array and a comma
      // after the last item. `[,]` still fails, because a value is expected at the comma.
      if (peek() == ']') {
        ++pos_;
        break;
      }
      PNode item;
      // Items sit one level below the array, but the number matters only if the item is itself an
      // array or a table.
      if (!parse_value(item, depth + 1)) return false;
      array->items.push_back(std::move(item));
      if (!skip_trivia()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      return fail_here(fmt::format("expected `,` or `]` in an array, found {}", found()));
    }
    array->span = Span{start, pos_};
    out = std::move(array);
    return true;
  }

  bool parse_inline_table(PNode& out, std::size_t depth) {
    const std::size_t start = pos_;
    if (!check_depth(depth, Span{start, start + 1})) return false;
    ++pos_;
    auto table = std::make_unique<PTable>();
    table->depth = depth;
    table->origin = Origin::Inline;
    // 1.0 keeps an inline table on one line; 1.1 allows newlines and comments
    // between entries and a comma after the last one.
    const auto skip_space = [&] {
      if (v1_1_) return skip_trivia();
      skip_ws();
      return true;
    };
    if (!skip_space()) return false;
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        // Using the same routine as for document lines gives inline tables dotted keys and
        // duplicate checks, so `{a.b = 1, a.c = 2}` fills one table `a`.
        if (!parse_keyval(*table)) return false;
        if (!skip_space()) return false;
        if (peek() == ',') {
          ++pos_;
          if (!skip_space()) return false;
          // Under 1.0 a comma before the brace goes round the loop again and fails in parse_key,
          // which finds `}` instead of a key.
          if (v1_1_ && peek() == '}') {
            ++pos_;
            break;
          }
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail_here(fmt::format("expected `,` or `}}` in an inline table, found {}", found()));
      }
    }
    table->span = Span{start, pos_};
    // Set only after the closing brace: dotted keys inside the braces may still add to the table,
    // but no later header may walk into it.
    table->frozen = true;
    out = std::move(table);
    return true;
  }

  // ---- strings ----------------------------------------------------------------

  // At '\\' inside a basic string.
  bool parse_escape(std::string& out) {
    const std::size_t start = pos_;
    const unsigned char c = peek(1);
    // Steps over the backslash and the character after it at once, possibly past the end of the
    // text when the backslash is the last byte. In that case `c` is 0, the switch matches nothing,
    // and the error below is placed from `start`.
    pos_ += 2;
    switch (c) {
      case 'b': out.push_back('\b'); return true;
      case 't': out.push_back('\t'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'r': out.push_back('\r'); return true;
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case 'e':
        // Leaving the switch leads to the common error at the end, so under 1.0 this is reported
        // like an unknown escape.
        if (!v1_1_) break;
        out.push_back('\x1B');
        return true;
      case 'x':
      case 'u':
      case 'U': {
        if (c == 'x' && !v1_1_) break;
        // At most eight hex digits are read, so `cp` cannot overflow its 32 bits.
        const std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          const unsigned char h = peek();
          if (at_end() || !is_hex(h)) return fail_at(start, pos_ - start + 1, "invalid unicode escape");
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(h));
          ++pos_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return fail_at(start, pos_ - start, "unicode escape is not a scalar value");
        // The number is a code point for `\x` too, not a raw byte: `\xE9` adds the two UTF-8 bytes
        // of U+00E9.
        append_utf8(out, cp);
        return true;
      }
      default: break;
    }
    return fail_at(start, std::min<std::size_t>(2, text_.size() - start), "invalid escape sequence");
  }

  // Checks one character of string content that is not plain printable ASCII.
  // Returns false after setting the error. Newlines are the caller's matter.
  bool take_special_char(std::string& out) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '\t') {
      out.push_back('\t');
      ++pos_;
      return true;
    }
    if (c >= 0x80) return take_utf8(&out);
    return fail_here("control character in a string");
  }

  bool parse_basic_string(std::string& out) {
    ++pos_;
    while (true) {
      // Plain printable ASCII is copied in one piece, and the loop stops at whatever needs a
      // decision. Tabs stop it as well and are let through by take_special_char.
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
        ++run;
      }
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) return fail_here("unterminated string: expected `\"`");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c == '\n' || c == '\r') {
        return fail_here("unterminated string: newline before `\"`");
      } else if (!take_special_char(out)) {
        return false;
      }
    }
  }

  // Works like parse_basic_string except that a backslash is ordinary content, so `'C:\temp'`
  // keeps its backslash and no escape is ever read.
  bool parse_literal_string(std::string& out) {
    ++pos_;
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '\'' || c < 0x20 || c >= 0x7F) break;
        ++run;
      }
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) return fail_here("unterminated string: expected `'`");
      const char c = text_[pos_];
      if (c == '\'') {
        ++pos_;
        return true;
      }
      // This has to precede take_special_char, which would report the newline as a control
      // character.
      if (c == '\n' || c == '\r') return fail_here("unterminated string: newline before `'`");
      if (!take_special_char(out)) return false;
    }
  }

  // Handles a newline inside a multi-line string; CRLF is kept as a line feed.
  bool take_string_newline(std::string& out) {
    if (take_newline()) {
      out.push_back('\n');
      return true;
    }
    return fail_here("carriage return not followed by a line feed");
  }

  // At a run of `quote` characters inside a multi-line string. Up to two quotes are
  // content; three close the string, and one or two more before them are content.
  // Returns 1 when the string ended, 0 to go on, -1 on error.
  int take_quotes(std::string& out, char quote) {
    std::size_t n = 0;
    while (pos_ + n < text_.size() && text_[pos_ + n] == quote) ++n;
    if (n < 3) {
      out.append(n, quote);
      pos_ += n;
      return 0;
    }
    // Three quotes close and at most two may precede them, so five is the longest run. With six,
    // the span covers just the sixth.
    if (n > 5) {
      fail_at(pos_ + 5, n - 5, "too many quotes at the end of a multi-line string");
      return -1;
    }
    // A run of four leaves one quote as content and a run of five leaves two; the last three are
    // the closing ones.
    out.append(n - 3, quote);
    pos_ += n;
    return 1;
  }

  bool parse_multiline_basic_string(std::string& out) {
    const std::size_t start = pos_;
    pos_ += 3;
    // A newline right after the opening quotes is not part of the string. The result is ignored
    // because having none there is fine.
    take_newline();
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        // Line feeds pass as plain content, but a carriage return stops the run so that CRLF can
        // be turned into a line feed.
        if (c == '"' || c == '\\' || (c < 0x20 && c != '\n') || c >= 0x7F) break;
        ++run;
      }
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      // The error points at the opening quotes, since the end of the text says little about where
      // the string began.
      if (at_end()) return fail_at(start, 3, "unterminated multi-line string: expected `\"\"\"`");
      const char c = text_[pos_];
      if (c == '"') {
        const int r = take_quotes(out, '"');
        if (r < 0) return false;
        if (r > 0) return true;
      } else if (c == '\\') {
        // A backslash ending a line swallows the newline and the blanks after it.
        std::size_t j = pos_ + 1;
        while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
        // Blanks may stand between the backslash and the newline. If no newline follows them, this
        // is an ordinary escape, and a backslash before a blank is then invalid.
        if (j < text_.size() && (text_[j] == '\n' || (text_[j] == '\r' && j + 1 < text_.size() && text_[j + 1] == '\n'))) {
          pos_ = j;
          // Swallows blank lines too, up to the first visible character: `one \`, an empty line
          // and `  two` give `one two`.
          while (pos_ < text_.size()) {
            const char w = text_[pos_];
            if (w == ' ' || w == '\t' || w == '\n') {
              ++pos_;
            } else if (w == '\r') {
              if (peek(1) != '\n') return fail_here("carriage return not followed by a line feed");
              pos_ += 2;
            } else {
              break;
            }
          }
        } else if (!parse_escape(out)) {
          return false;
        }
      } else if (c == '\n' || c == '\r') {
        if (!take_string_newline(out)) return false;
      } else if (!take_special_char(out)) {
        return false;
      }
    }
  }

  bool parse_multiline_literal_string(std::string& out) {
    const std::size_t start = pos_;
    pos_ += 3;
    take_newline();
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '\'' || (c < 0x20 && c != '\n') || c >= 0x7F) break;
        ++run;
      }
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) return fail_at(start, 3, "unterminated multi-line string: expected `'''`");
      const char c = text_[pos_];
      if (c == '\'') {
        const int r = take_quotes(out, '\'');
        if (r < 0) return false;
        if (r > 0) return true;
      } else if (c == '\n' || c == '\r') {
        if (!take_string_newline(out)) return false;
      } else if (!take_special_char(out)) {
        return false;
      }
    }
  }

  // ---- numbers ------------------------------------------------------------------

  // Digits of `ok` with single underscores between them, from `i`; the end of the run
  // or npos when it does not start with a digit.
  template <class Pred>
  static std::size_t scan_digits(std::string_view s, std::size_t i, Pred ok) {
    // Returning npos rather than `i` lets callers tell a missing digit from a run that ended, as
    // for `1.` or `1e`.
    if (i >= s.size() || !ok(static_cast<unsigned char>(s[i]))) return std::string_view::npos;
    ++i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (ok(c)) {
        // An underscore is taken only together with the digit after it. In `1__0` or `1_` the scan
        // stops at the underscore, and the caller fails because the word is not used up.
        ++i;
      } else if (c == '_' && i + 1 < s.size() && ok(static_cast<unsigned char>(s[i + 1]))) {
        i += 2;
      } else {
        break;
      }
    }
    return i;
  }

  bool parse_number(PNode& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_number_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    const std::string_view token = text_.substr(start, pos_ - start);
    const Span span{start, pos_};
    const auto invalid = [&](std::string message) { return fail_at(start, token.size(), std::move(message)); };
    if (token.empty()) return fail_here(fmt::format("expected a value, found {}", found()));

    std::string_view s = token;
    bool negative = false;
    const bool has_sign = s[0] == '+' || s[0] == '-';
    if (has_sign) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    // The literal keeps its sign and spelling in `token`, while the comparison uses the word
    // without the sign, so `+inf` and `-inf` both match here.
    if (s == "inf" || s == "nan") {
      Float f;
      f.literal = std::string(token);
      f.value = s == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      if (negative) f.value = -f.value;
      out = Value{std::move(f), span};
      return true;
    }

    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      if (has_sign) return invalid("a sign is not allowed on a hexadecimal, octal or binary integer");
      const unsigned radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
      const auto ok = [radix](unsigned char c) {
        if (radix == 16) return is_hex(c);
        // For radix 8 the upper bound is '8' and for radix 2 it is '2', so `0o78` stops at the 8
        // and is refused.
        return c >= '0' && c < static_cast<unsigned char>('0' + radix);
      };
      // A bare `0x` gives npos, which differs from the size as well, so this one test covers
      // missing digits and stray characters.
      const std::size_t end = scan_digits(s, 2, ok);
      if (end != s.size()) return invalid("invalid integer");
      return make_integer(out, token, s.substr(2), radix, false, span);
    }

    const std::size_t int_end = scan_digits(s, 0, is_digit);
    if (int_end == std::string_view::npos) return invalid("invalid number");
    // `0` and `0.5` have an integer part of one character and pass; `00`, `012` and `0_1` do not.
    // Exponents are not held to this, so `1e05` is fine.
    if (s[0] == '0' && int_end > 1) return invalid("leading zeros are not allowed");
    std::size_t i = int_end;
    bool is_float = false;
    if (i < s.size() && s[i] == '.') {
      is_float = true;
      i = scan_digits(s, i + 1, is_digit);
      if (i == std::string_view::npos) return invalid("invalid float: expected digits after `.`");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      i = scan_digits(s, i, is_digit);
      if (i == std::string_view::npos) return invalid("invalid float: expected digits in the exponent");
    }
    // Anything the steps above did not use makes the word invalid, such as the second dot in
    // `1.2.3`.
    if (i != s.size()) return invalid("invalid number");
    if (!is_float) return make_integer(out, token, s, 10, negative, span);
    return make_float(out, token, s, negative, span);
  }

  static bool make_integer(PNode& out, std::string_view token, std::string_view digits, unsigned radix, bool negative,
                           Span span) {
    unsigned __int128 magnitude = 0;
    bool overflow = false;
    for (const char ch : digits) {
      if (ch == '_') continue;
      const auto d = static_cast<unsigned>(hex_value(static_cast<unsigned char>(ch)));
      // Tests before multiplying, because unsigned arithmetic would wrap silently. With radix 10
      // and digit d, the magnitude may be at most (max - d) / 10, rounded down. Once set, the flag
      // stays and the magnitude is no longer updated.
      if (!overflow && magnitude > (kU128Max - d) / radix) overflow = true;
      if (!overflow) magnitude = magnitude * radix + d;
    }
    Integer value;
    value.literal = std::string(token);
    value.integer_class = classify(negative, magnitude, overflow);
    // `-0` is stored as plain zero, so a set `negative` always comes with a magnitude other than
    // 0.
    value.negative = negative && magnitude != 0;
    value.magnitude = overflow ? 0 : magnitude;
    out = Value{std::move(value), span};
    // A number too large is not a syntax error. It is marked through its class, and whoever uses
    // the value decides whether that matters, as check_number_ranges does.
    return true;
  }

  // `s` is the unsigned part of an already checked decimal float literal.
  static bool make_float(PNode& out, std::string_view token, std::string_view s, bool negative, Span span) {
    // std::from_chars knows no digit separators and would stop at the first underscore, so they
    // are removed beforehand.
    std::string clean;
    clean.reserve(s.size());
    for (const char ch : s)
      if (ch != '_') clean.push_back(ch);
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    Float f;
    f.literal = std::string(token);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small: tell them apart by the decimal exponent of the
      // first significant digit.
      const std::size_t exp_at = clean.find_first_of("eE");
      const std::string_view mantissa = std::string_view(clean).substr(0, exp_at);
      long long exponent = 0;
      if (exp_at != std::string::npos) {
        std::string_view e = std::string_view(clean).substr(exp_at + 1);
        const bool neg_exp = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
        for (const char ch : e) {
          // The cap keeps a very long exponent from overflowing long long, and is far outside what
          // a double can hold, so the sign test below still comes out right for ordinary
          // mantissas.
          exponent = std::min<long long>(exponent * 10 + (ch - '0'), 1'000'000'000'000LL);
        }
        if (neg_exp) exponent = -exponent;
      }
      const std::size_t dot = mantissa.find('.');
      const std::size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
      const std::size_t first = mantissa.find_first_not_of("0.");
      // Position of the first significant digit relative to the decimal point.
      const long long lead = first < int_len ? static_cast<long long>(int_len - first)
                                             : -static_cast<long long>(first - int_len - 1);
      // `123e400` has lead 3, and 400 + 3 is positive, so it overflows. `0.001e-400` has lead -2,
      // and -400 - 2 is negative, so it becomes zero without any mark.
      if (exponent + lead > 0) {
        f.overflow = true;
        value = std::numeric_limits<double>::infinity();
      } else {
        value = 0.0;
      }
    }
    // The sign is applied last, so a tiny negative number becomes -0.0 and an overflowed one
    // negative infinity.
    f.value = negative ? -value : value;
    out = Value{std::move(f), span};
    return true;
  }

  // ---- date-times ---------------------------------------------------------------

  // Reads `count` digits at the current position into `value`.
  bool take_digits(std::size_t count, int& value) {
    // On failure the cursor stays at the byte that was not a digit, so the caller's span covers
    // what was read so far.
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(peek())) return false;
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    return true;
  }

  // `start` is the beginning of the whole literal, so an error in the time part of a full
  // date-time also covers its date.
  bool take_time(Datetime& dt, std::size_t start) {
    const auto invalid = [&] { return fail_at(start, std::max<std::size_t>(1, pos_ - start), "invalid date-time"); };
    if (!take_digits(2, dt.hour) || peek() != ':') return invalid();
    ++pos_;
    if (!take_digits(2, dt.minute)) return invalid();
    if (v1_1_ && peek() != ':') {
      // Seconds may be left out in 1.1; a fraction needs them.
      if (dt.hour > 23 || dt.minute > 59)
        return fail_at(start, pos_ - start, "invalid time: hour, minute or second out of range");
      return true;
    }
    if (peek() != ':') return invalid();
    ++pos_;
    if (!take_digits(2, dt.second)) return invalid();
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return invalid();
      std::uint32_t nanos = 0;
      std::size_t digits = 0;
      while (is_digit(peek())) {
        // Digits beyond the ninth are consumed but dropped, not rounded. Nine digits are at most
        // 999999999, which fits in 32 bits.
        if (digits < 9) {
          nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
          ++digits;
        }
        ++pos_;
      }
      // Scales a short fraction to nanoseconds: `.5` reads as 5 with one digit, and eight
      // multiplications make it 500000000.
      for (; digits < 9; ++digits) nanos *= 10;
      dt.nanosecond = nanos;
    }
    // 60 is accepted for the seconds, which admits leap seconds on any date and at any minute.
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 60)
      return fail_at(start, pos_ - start, "invalid time: hour, minute or second out of range");
    return true;
  }

  bool parse_datetime(PNode& out) {
    const std::size_t start = pos_;
    Datetime dt;
    const auto invalid = [&] { return fail_at(start, std::max<std::size_t>(1, pos_ - start), "invalid date-time"); };
    bool has_date = false;
    bool has_time = false;
    if (peek(2) == ':') {
      if (!take_time(dt, start)) return false;
      has_time = true;
    } else {
      if (!take_digits(4, dt.year) || peek() != '-') return invalid();
      ++pos_;
      if (!take_digits(2, dt.month) || peek() != '-') return invalid();
      ++pos_;
      if (!take_digits(2, dt.day)) return invalid();
      has_date = true;
      // The month tests must stay in front: `||` stops at the first true one, which keeps
      // days_in_month from indexing with a month of 0 or 13.
      if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return fail_at(start, pos_ - start, "invalid date: month or day out of range");
      const unsigned char sep = peek();
      // A blank counts as the separator only if a time follows. Otherwise `1979-05-27 # note` is a
      // date with a comment, and the blank is left for the caller.
      if (sep == 'T' || sep == 't' ||
          (sep == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':')) {
        ++pos_;
        if (!take_time(dt, start)) return false;
        has_time = true;
      }
    }
    // Offsets are read only after a full date and time. In `07:32:00Z` the `Z` stays in the text
    // and the caller rejects it.
    if (has_date && has_time) {
      const unsigned char c = peek();
      if (c == 'Z' || c == 'z') {
        ++pos_;
        dt.offset_z = true;
        dt.kind = DatetimeKind::OffsetDateTime;
      } else if (c == '+' || c == '-') {
        ++pos_;
        int oh = 0;
        int om = 0;
        if (!take_digits(2, oh) || peek() != ':') return invalid();
        ++pos_;
        if (!take_digits(2, om)) return invalid();
        if (oh > 23 || om > 59) return fail_at(start, pos_ - start, "invalid date-time: offset out of range");
        // Hours and minutes share the sign: `-07:30` gives -(7 * 60 + 30) = -450.
        dt.offset_minutes = (c == '-' ? -1 : 1) * (oh * 60 + om);
        dt.kind = DatetimeKind::OffsetDateTime;
      } else {
        dt.kind = DatetimeKind::LocalDateTime;
      }
    } else {
      dt.kind = has_date ? DatetimeKind::LocalDate : DatetimeKind::LocalTime;
    }
    // Must come after `kind` is set, since canonical_text chooses the parts to write from it.
    dt.text = canonical_text(dt);
    out = Value{std::move(dt), Span{start, pos_}};
    return true;
  }

  // Gives one spelling per value: a capital `T` and `Z`, seconds always written, no trailing zeros
  // in the fraction. `1979-05-27 07:32:00.500z` becomes `1979-05-27T07:32:00.5Z`. An offset of
  // `-00:00` is written as `+00:00`, but not as `Z`.
  static std::string canonical_text(const Datetime& dt) {
    std::string text;
    if (dt.has_date()) text = fmt::format("{:04}-{:02}-{:02}", dt.year, dt.month, dt.day);
    if (dt.has_time()) {
      if (!text.empty()) text.push_back('T');
      text += fmt::format("{:02}:{:02}:{:02}", dt.hour, dt.minute, dt.second);
      if (dt.nanosecond != 0) {
        std::string fraction = fmt::format("{:09}", dt.nanosecond);
        // The fraction is not zero here, so a digit other than 0 is always found and at least one
        // digit remains.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
      }
    }
    if (dt.kind == DatetimeKind::OffsetDateTime) {
      if (dt.offset_z) {
        text.push_back('Z');
      } else {
        // The sign is taken off before dividing, as both / and % would give negative parts: 450
        // splits into 07 and 30.
        const int m = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
        text += fmt::format("{}{:02}:{:02}", dt.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
      }
    }
    return text;
  }

  // ---- final tree -----------------------------------------------------------------

  static Value convert(PNode&& node) {
    if (auto* v = std::get_if<Value>(&node)) return std::move(*v);
    if (auto* t = std::get_if<std::unique_ptr<PTable>>(&node)) {
      const Span span = (*t)->span;
      return Value{convert_table(**t), span};
    }
    auto& a = std::get<std::unique_ptr<PArray>>(node);
    Array array;
    array.items.reserve(a->items.size());
    for (PNode& item : a->items) array.items.push_back(convert(std::move(item)));
    return Value{std::move(array), a->span};
  }

  static Table convert_table(PTable& table) {
    Table out;
    out.entries.reserve(table.entries.size());
    // std::map orders keys by their bytes, the order a Table promises.
    while (!table.entries.empty()) {
      // Keys inside a std::map are const and could only be copied. Extracting the node makes its
      // key movable, and also removes the entry, which is what ends the loop.
      auto handle = table.entries.extract(table.entries.begin());
      PEntry& entry = handle.mapped();
      out.entries.push_back(TableEntry{std::move(handle.key()), entry.key_span, convert(std::move(entry.node))});
    }
    return out;
  }

  std::string_view text_;
  ParseOptions options_;
  bool v1_1_ = false;
  std::size_t pos_ = 0;
  // Empty until a step fails. Parsing stops there, so the first error is the one returned.
  std::optional<TomlError> error_;
  PTable root_;
  // Points into this very object at first, so a Parser must not be moved or copied: the new one
  // would still write to the old one's root.
  PTable* current_ = &root_;
};

}  // namespace

ResultOf<Value, TomlError> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

}  // namespace kyr::core::toml
