#include "core/formats/semver.hpp"

#include "core/formats/debug_format.hpp"
#include "core/formats/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace kyr::core::semver {
namespace {

std::string_view position_text(Position p) {
  switch (p) {
    case Position::Major: return "major version number";
    case Position::Minor: return "minor version number";
    case Position::Patch: return "patch version number";
    case Position::Pre: return "pre-release identifier";
    case Position::Build: return "build metadata";
  }
  return "version";
}

std::string_view op_text(Op op) {
  switch (op) {
    case Op::Exact: return "=";
    case Op::Greater: return ">";
    case Op::GreaterEq: return ">=";
    case Op::Less: return "<";
    case Op::LessEq: return "<=";
    case Op::Tilde: return "~";
    case Op::Caret: return "^";
    case Op::Wildcard: return "";
  }
  return "";
}

std::string_view kind_name(SemverError::Kind k) {
  using K = SemverError::Kind;
  switch (k) {
    case K::EmptyVersion: return "EmptyVersion";
    case K::EmptyRequirement: return "EmptyRequirement";
    case K::UnexpectedEnd: return "UnexpectedEnd";
    case K::LeadingZero: return "LeadingZero";
    case K::Overflow: return "Overflow";
    case K::EmptySegment: return "EmptySegment";
    case K::UnexpectedChar: return "UnexpectedChar";
    case K::UnexpectedCharAfter: return "UnexpectedCharAfter";
    case K::ExpectedComma: return "ExpectedComma";
    case K::UnexpectedAfterWildcard: return "UnexpectedAfterWildcard";
    case K::WildcardAfterOperator: return "WildcardAfterOperator";
    case K::LoneWildcardNotAlone: return "LoneWildcardNotAlone";
  }
  return "";
}

// Quoted character for a message; control characters are escaped so the text stays
// on one line.
std::string quote_char(const std::string& c) {
  if (c.size() == 1) {
    const auto b = static_cast<unsigned char>(c[0]);
    switch (b) {
      case '\n': return "'\\n'";
      case '\r': return "'\\r'";
      case '\t': return "'\\t'";
      case '\'': return "'\\''";
      case '\\': return "'\\\\'";
      default: break;
    }
    if (b < 0x20 || b == 0x7f) return fmt::format("'\\u{{{:x}}}'", b);
  }
  return fmt::format("'{}'", c);
}



bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// Identifier-wise comparison shared by pre-release and build metadata: numeric identifiers
// compare numerically and rank below alphanumeric ones, alphanumeric ones by bytes, and a
// list ranks below a longer list it begins. Numbers of equal value but different leading
// zeros (possible in build metadata) are told apart by length so equality stays textual.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    const auto da = a.find('.');
    const auto db = b.find('.');
    const auto ia = a.substr(0, da);
    const auto ib = b.substr(0, db);
    const bool na = std::all_of(ia.begin(), ia.end(), is_digit);
    const bool nb = std::all_of(ib.begin(), ib.end(), is_digit);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      const auto ta = ia.substr(std::min(ia.find_first_not_of('0'), ia.size()));
      const auto tb = ib.substr(std::min(ib.find_first_not_of('0'), ib.size()));
      c = ta.size() <=> tb.size();
      if (c == 0) c = ta.compare(tb) <=> 0;
      if (c == 0) c = ia.size() <=> ib.size();
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia.compare(ib) <=> 0;
    }
    if (c != 0) return c;
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
  }
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // A release (no pre-release) ranks above every pre-release of the same triple.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  return compare_identifiers(a, b);
}

// Precedence of v against the full version (M, m, p, pre); build metadata plays no part.
std::strong_ordering precedence(const Version& v, std::uint64_t major, std::uint64_t minor,
                                std::uint64_t patch, std::string_view pre) {
  if (auto c = v.major <=> major; c != 0) return c;
  if (auto c = v.minor <=> minor; c != 0) return c;
  if (auto c = v.patch <=> patch; c != 0) return c;
  return compare_pre(v.pre, pre);
}

SemverError make_error(SemverError::Kind kind, Position pos, std::string character = {}) {
  return SemverError{.kind = kind, .position = pos, .character = std::move(character)};
}

// Recursive-descent reader shared by version and requirement parsing.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  [[nodiscard]] bool at_end() const { return i_ >= s_.size(); }
  [[nodiscard]] char peek() const { return s_[i_]; }
  [[nodiscard]] std::string current() const { return utf8_char_at(s_, i_); }
  void advance() { ++i_; }
  bool eat(char c) {
    if (!at_end() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Returns whether any blank was skipped.
  bool skip_spaces() {
    const auto start = i_;
    while (!at_end() && is_space(s_[i_])) ++i_;
    return i_ != start;
  }

  ResultOf<std::uint64_t, SemverError> number(Position pos) {
    if (at_end()) return fail(make_error(SemverError::Kind::UnexpectedEnd, pos));
    if (!is_digit(peek())) return fail(make_error(SemverError::Kind::UnexpectedChar, pos, current()));
    const auto start = i_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (!at_end() && is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      value = value * 10 + d;
      advance();
    }
    if (s_[start] == '0' && i_ - start > 1) return fail(make_error(SemverError::Kind::LeadingZero, pos));
    if (overflow) return fail(make_error(SemverError::Kind::Overflow, pos));
    return value;
  }

  // Dot-separated identifiers after '-' or '+'; pre-release numbers may not have leading
  // zeros, build metadata numbers may.
  ResultOf<std::string, SemverError> identifiers(Position pos) {
    const auto start = i_;
    while (true) {
      const auto seg = i_;
      while (!at_end() && is_ident_char(peek())) advance();
      if (i_ == seg) {
        if (at_end() || peek() == '.' || peek() == '+') {
          return fail(make_error(SemverError::Kind::EmptySegment, pos));
        }
        return fail(make_error(SemverError::Kind::UnexpectedChar, pos, current()));
      }
      const auto ident = s_.substr(seg, i_ - seg);
      if (pos == Position::Pre && ident.size() > 1 && ident[0] == '0' &&
          std::all_of(ident.begin(), ident.end(), is_digit)) {
        return fail(make_error(SemverError::Kind::LeadingZero, pos));
      }
      if (!eat('.')) break;
    }
    return std::string(s_.substr(start, i_ - start));
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// One comparator, with whether it was a lone '*' and which part it ended on.
struct ParsedComparator {
  std::optional<Comparator> comparator;  // empty for a lone '*'
  Position last = Position::Major;
  bool wildcard = false;
};

// After a wildcard only further ".*" may follow.
ResultOf<void, SemverError> trailing_wildcards(Cursor& cur, Position next) {
  while (cur.eat('.')) {
    if (cur.at_end()) return fail(make_error(SemverError::Kind::UnexpectedEnd, next));
    if (!is_wildcard(cur.peek())) {
      return fail(make_error(SemverError::Kind::UnexpectedAfterWildcard, next, cur.current()));
    }
    cur.advance();
    next = Position::Patch;
  }
  return {};
}

ResultOf<ParsedComparator, SemverError> parse_comparator(Cursor& cur) {
  std::optional<Op> op;
  if (cur.eat('=')) {
    op = Op::Exact;
  } else if (cur.eat('>')) {
    op = cur.eat('=') ? Op::GreaterEq : Op::Greater;
  } else if (cur.eat('<')) {
    op = cur.eat('=') ? Op::LessEq : Op::Less;
  } else if (cur.eat('~')) {
    op = Op::Tilde;
  } else if (cur.eat('^')) {
    op = Op::Caret;
  }
  cur.skip_spaces();

  auto wildcard_allowed = [&]() -> ResultOf<void, SemverError> {
    if (op && *op != Op::Exact) {
      SemverError e = make_error(SemverError::Kind::WildcardAfterOperator, Position::Major);
      e.op = *op;
      return fail(std::move(e));
    }
    return {};
  };

  ParsedComparator out;
  if (!cur.at_end() && is_wildcard(cur.peek())) {
    if (auto ok = wildcard_allowed(); !ok) return fail(ok.error());
    cur.advance();
    if (auto ok = trailing_wildcards(cur, Position::Minor); !ok) return fail(ok.error());
    out.wildcard = true;
    return out;
  }

  Comparator c;
  c.op = op.value_or(Op::Caret);
  auto major = cur.number(Position::Major);
  if (!major) return fail(major.error());
  c.major = *major;
  out.last = Position::Major;
  if (cur.eat('.')) {
    if (!cur.at_end() && is_wildcard(cur.peek())) {
      if (auto ok = wildcard_allowed(); !ok) return fail(ok.error());
      cur.advance();
      if (auto ok = trailing_wildcards(cur, Position::Patch); !ok) return fail(ok.error());
      c.op = Op::Wildcard;
      out.comparator = std::move(c);
      out.last = Position::Minor;
      out.wildcard = true;
      return out;
    }
    auto minor = cur.number(Position::Minor);
    if (!minor) return fail(minor.error());
    c.minor = *minor;
    out.last = Position::Minor;
    if (cur.eat('.')) {
      if (!cur.at_end() && is_wildcard(cur.peek())) {
        if (auto ok = wildcard_allowed(); !ok) return fail(ok.error());
        cur.advance();
        c.op = Op::Wildcard;
        out.comparator = std::move(c);
        out.last = Position::Patch;
        out.wildcard = true;
        return out;
      }
      auto patch = cur.number(Position::Patch);
      if (!patch) return fail(patch.error());
      c.patch = *patch;
      out.last = Position::Patch;
      if (cur.eat('-')) {
        auto pre = cur.identifiers(Position::Pre);
        if (!pre) return fail(pre.error());
        c.pre = std::move(*pre);
        out.last = Position::Pre;
      }
      // Build metadata has no bearing on matching: read for validity, then dropped.
      if (cur.eat('+')) {
        auto build = cur.identifiers(Position::Build);
        if (!build) return fail(build.error());
        out.last = Position::Build;
      }
    }
  }
  out.comparator = std::move(c);
  return out;
}

}  // namespace

std::string SemverError::to_string() const {
  const auto pos = position_text(position);
  switch (kind) {
    case Kind::EmptyVersion:
      return "empty string, expected a semantic version";
    case Kind::EmptyRequirement:
      return "empty string, expected a version requirement";
    case Kind::UnexpectedEnd:
      return fmt::format("unexpected end of input while parsing {}", pos);
    case Kind::LeadingZero:
      return fmt::format("invalid leading zero in {}", pos);
    case Kind::Overflow:
      return fmt::format("value out of range for {} (the largest is 18446744073709551615)", pos);
    case Kind::EmptySegment:
      return fmt::format("empty identifier segment in {}", pos);
    case Kind::UnexpectedChar:
      return fmt::format("unexpected character {} while parsing {}", quote_char(character), pos);
    case Kind::UnexpectedCharAfter:
      return fmt::format("unexpected character {} after {}", quote_char(character), pos);
    case Kind::ExpectedComma:
      return fmt::format("expected comma after {}, found {}", pos, quote_char(character));
    case Kind::UnexpectedAfterWildcard:
      return fmt::format("unexpected character {} after wildcard", quote_char(character));
    case Kind::WildcardAfterOperator:
      return fmt::format("unexpected wildcard after operator '{}'", op_text(op));
    case Kind::LoneWildcardNotAlone:
      return "wildcard '*' must be the only comparator in a version requirement";
  }
  return {};
}

std::string SemverError::debug_string() const {
  return fmt::format("SemverError {{ kind: {}, message: {} }}", kind_name(kind), debug_quote(to_string()));
}

ResultOf<Version, SemverError> Version::parse(std::string_view text) {
  using K = SemverError::Kind;
  if (text.empty()) return fail(make_error(K::EmptyVersion, Position::Major));
  Cursor cur(text);
  Version v;
  // The separator after `pos`: end of input means the next part is missing.
  auto dot_after = [&](Position pos, Position next) -> ResultOf<void, SemverError> {
    if (cur.eat('.')) return {};
    if (cur.at_end()) return fail(make_error(K::UnexpectedEnd, next));
    return fail(make_error(K::UnexpectedCharAfter, pos, cur.current()));
  };

  auto major = cur.number(Position::Major);
  if (!major) return fail(major.error());
  if (auto ok = dot_after(Position::Major, Position::Minor); !ok) return fail(ok.error());
  auto minor = cur.number(Position::Minor);
  if (!minor) return fail(minor.error());
  if (auto ok = dot_after(Position::Minor, Position::Patch); !ok) return fail(ok.error());
  auto patch = cur.number(Position::Patch);
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  Position last = Position::Patch;
  if (cur.eat('-')) {
    auto pre = cur.identifiers(Position::Pre);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
    last = Position::Pre;
  }
  if (cur.eat('+')) {
    auto build = cur.identifiers(Position::Build);
    if (!build) return fail(build.error());
    v.build = std::move(*build);
    last = Position::Build;
  }
  if (!cur.at_end()) return fail(make_error(K::UnexpectedCharAfter, last, cur.current()));
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = precedence(a, b.major, b.minor, b.patch, b.pre); c != 0) return c;
  // No build metadata ranks below any.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_identifiers(a.build, b.build);
}

bool Comparator::matches(const Version& v) const {
  // Partial versions compare on the parts given; written as equalities and orderings of
  // the parts so that no bound like `minor + 1` can overflow.
  const bool same_major = v.major == major;
  const bool same_minor = same_major && minor && v.minor == *minor;
  auto full = [&] { return precedence(v, major, minor.value_or(0), patch.value_or(0), pre); };
  switch (op) {
    case Op::Exact:
      if (patch) return full() == 0;
      if (minor) return same_minor;
      return same_major;
    case Op::Greater:
      if (patch) return full() > 0;
      if (minor) return v.major > major || (same_major && v.minor > *minor);
      return v.major > major;
    case Op::GreaterEq:
      if (patch) return full() >= 0;
      if (minor) return v.major > major || (same_major && v.minor >= *minor);
      return v.major >= major;
    case Op::Less:
      if (patch) return full() < 0;
      if (minor) return v.major < major || (same_major && v.minor < *minor);
      return v.major < major;
    case Op::LessEq:
      if (patch) return full() <= 0;
      if (minor) return v.major < major || (same_major && v.minor <= *minor);
      return v.major <= major;
    case Op::Tilde:
      // ~M.m.p: >=M.m.p, <M.(m+1).0; ~M.m: M.m.*; ~M: M.*
      if (patch) return same_minor && full() >= 0;
      if (minor) return same_minor;
      return same_major;
    case Op::Caret:
      // ^M.m.p with M > 0: >=M.m.p, <(M+1).0.0; ^0.m.p: >=0.m.p, <0.(m+1).0;
      // ^0.0.p: =0.0.p. ^M.m and ^M leave out what was not written.
      if (patch) {
        if (major > 0) return same_major && full() >= 0;
        if (minor.value_or(0) > 0) return same_minor && full() >= 0;
        return same_minor && v.patch == *patch && full() >= 0;
      }
      if (minor) {
        if (major > 0) return same_major && v.minor >= *minor;
        return same_minor;
      }
      return same_major;
    case Op::Wildcard:
      if (minor) return same_minor;
      return same_major;
  }
  return false;
}

std::string Comparator::to_string() const {
  if (op == Op::Wildcard) {
    return minor ? fmt::format("{}.{}.*", major, *minor) : fmt::format("{}.*", major);
  }
  std::string out = fmt::format("{}{}", op_text(op), major);
  if (minor) out += fmt::format(".{}", *minor);
  if (patch) out += fmt::format(".{}", *patch);
  if (!pre.empty()) out += "-" + pre;
  return out;
}

ResultOf<VersionReq, SemverError> VersionReq::parse(std::string_view text) {
  using K = SemverError::Kind;
  Cursor cur(text);
  cur.skip_spaces();
  if (cur.at_end()) return fail(make_error(K::EmptyRequirement, Position::Major));

  VersionReq req;
  bool lone_wildcard = false;
  std::size_t count = 0;
  while (true) {
    auto parsed = parse_comparator(cur);
    if (!parsed) return fail(parsed.error());
    ++count;
    if (parsed->comparator) {
      req.comparators.push_back(std::move(*parsed->comparator));
    } else {
      lone_wildcard = true;
    }
    if (lone_wildcard && count > 1) return fail(make_error(K::LoneWildcardNotAlone, Position::Major));

    const bool spaced = cur.skip_spaces();
    if (cur.at_end()) break;
    if (cur.eat(',')) {
      cur.skip_spaces();
      continue;
    }
    if (parsed->wildcard) {
      return fail(make_error(K::UnexpectedAfterWildcard, parsed->last, cur.current()));
    }
    return fail(make_error(spaced ? K::ExpectedComma : K::UnexpectedCharAfter, parsed->last, cur.current()));
  }
  return req;
}

bool VersionReq::matches(const Version& v) const {
  for (const auto& c : comparators) {
    if (!c.matches(v)) return false;
  }
  if (v.pre.empty()) return true;
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    return !c.pre.empty() && c.major == v.major && c.minor == v.minor && c.patch == v.patch;
  });
}

std::string VersionReq::to_string() const {
  if (comparators.empty()) return "*";
  std::string out;
  for (const auto& c : comparators) {
    if (!out.empty()) out += ", ";
    out += c.to_string();
  }
  return out;
}

}  // namespace kyr::core::semver
