/*
 * Reads JSON tokens from a borrowed text through one index, `index_`, that only moves forward. A
 * caller looks at the next byte, consumes the opening one where a method expects that, and calls
 * the matching reader for a literal, number or string. Containers are stepped through with
 * `has_next_element` or `has_next_key` and closed with `end_seq` or `end_map`, while
 * `ignore_value` passes over a whole value by itself. An error's position is computed from
 * `index_` at the moment the error is built, so whether a byte is consumed before or after a check
 * decides where the error points.
 */
#include "core/formats/json/pull_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/formats/utf8.hpp"

namespace kyr::core::json {

namespace {

using Kind = ParseError::Kind;

// Takes an int so that the results of `peek`, `next` and `peek_or_null` fit unchanged: both kEof
// (-1) and the 0 given at the end of the text count as no digit, which ends every digit loop.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; `decode_hex_escape` turns that into InvalidEscape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Multiplying kOnes by a byte value copies it into all eight bytes, so kOnes * '"' is
// 0x2222222222222222. kHighs picks the top bit of each byte, where the tests below leave their
// verdict.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when none of the 8 bytes is '"', '\\', a control byte or a non-ASCII byte.
bool plain_ascii_chunk(const char* p) {
  // The caller must have 8 readable bytes at `p`. Copying them with memcpy keeps the load valid at
  // any alignment, and byte order does not matter because the answer covers the chunk as a whole.
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  // A byte below 0x20 wraps when 0x20 is subtracted and gains a top bit it did not have before.
  // The borrow can disturb the next higher byte, but it starts only at a byte that is itself a
  // hit, so a zero result is exact.
  const std::uint64_t ctrl = (v - kOnes * 0x20) & ~v;
  // XOR turns a quote into 0, and subtracting 1 from 0 sets the top bit: 0x22 ^ 0x22 = 0, 0 - 1 =
  // 0xFF, and ~0 keeps that bit. The backslash test works the same way.
  const std::uint64_t q = v ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t b = v ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((ctrl | quote | backslash | v) & kHighs) == 0;
}

}  // namespace

// Rescans the text from the start, so the cost is paid only when an error or position is asked
// for. The column counts bytes, not characters, since the last line feed: for "{\n x" and index 4
// the line starts at 2 and the column is 2, the one-based place of the last byte before the index.
Position PullReader::position_of(std::size_t index) const {
  Position pos;
  std::size_t start_of_line = 0;
  for (std::size_t j = 0; j < index; ++j) {
    if (data_[j] == '\n') {
      ++pos.line;
      start_of_line = j + 1;
    }
  }
  pos.column = index - start_of_line;
  return pos;
}

// Each byte is consumed before it is compared, so the error points at the byte that differs: "nux"
// fails at 'x'. What follows the literal is not looked at; "nullx" succeeds here and leaves 'x'
// for the next step.
PullReader::Status PullReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c == kEof) return std::unexpected(error(Kind::EofWhileParsingValue));
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error(Kind::ExpectedSomeIdent));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Strings

void PullReader::skip_to_escape(bool& bad_utf8) {
  // Stops without consuming the quote, backslash or control byte, or at the end of the text;
  // callers must test for the end before reading `data_[index_]`.
  const std::string_view text(data_, size_);
  while (index_ + 8 <= size_ && plain_ascii_chunk(data_ + index_)) index_ += 8;
  while (index_ < size_) {
    const auto c = static_cast<unsigned char>(data_[index_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    if (c < 0x80) {
      ++index_;
      // After one plain byte the chunk test is tried again, so a single accented letter or other
      // long sequence does not leave the rest of the string on the byte-by-byte path.
      if (index_ + 8 <= size_ && plain_ascii_chunk(data_ + index_)) index_ += 8;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, index_);
    if (len == 0) {
      // Reported once the string is closed, as for any string that is not UTF-8.
      bad_utf8 = true;
      // Advancing by one byte only means that a quote right after a broken sequence still closes
      // the string.
      ++index_;
    } else {
      index_ += len;
    }
  }
}

// Copies only when it must. Without an escape the result is a view into the text; at the first
// escape the bytes read so far move to `scratch`, and `start` marks the first byte not yet copied.
// For ab\ncd, `scratch` receives "ab", then a line feed, then "cd" at the closing quote.
PullReader::Result<std::string_view> PullReader::parse_str(std::string& scratch) {
  scratch.clear();
  std::size_t start = index_;
  bool bad_utf8 = false;
  for (;;) {
    skip_to_escape(bad_utf8);
    if (index_ == size_) return std::unexpected(error(Kind::EofWhileParsingString));
    const char c = data_[index_];
    if (c == '"') {
      std::string_view text;
      // An empty `scratch` stands for "no escape seen", which relies on every escape adding at
      // least one byte.
      if (scratch.empty()) {
        text = std::string_view(data_ + start, index_ - start);
      } else {
        scratch.append(data_ + start, index_ - start);
        text = scratch;
      }
      // The quote is consumed before the UTF-8 verdict, so that error points at the closing quote.
      ++index_;
      if (bad_utf8) return std::unexpected(error(Kind::InvalidUnicodeCodePoint));
      return text;
    }
    if (c == '\\') {
      scratch.append(data_ + start, index_ - start);
      ++index_;
      if (auto st = parse_escape(scratch); !st) return std::unexpected(st.error());
      start = index_;
      continue;
    }
    // Consumed first so that the error points at the control byte itself.
    ++index_;
    return std::unexpected(error(Kind::ControlCharacterWhileParsingString));
  }
}

PullReader::Status PullReader::parse_escape(std::string& out) {
  const int c = next();
  switch (c) {
    case kEof: return std::unexpected(error(Kind::EofWhileParsingString));
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(error(Kind::InvalidEscape));
  }
}

PullReader::Result<std::uint16_t> PullReader::decode_hex_escape() {
  // With fewer than four bytes left the index jumps to the end, so the error points there. The
  // check also lets the loop below read without testing for the end.
  if (index_ + 4 > size_) {
    index_ = size_;
    return std::unexpected(error(Kind::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(data_[index_]));
    ++index_;
    if (v < 0) return std::unexpected(error(Kind::InvalidEscape));
    // Four digits of 4 bits fill the 16 bits exactly: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233.
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

PullReader::Status PullReader::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  const std::uint16_t n1 = *first;
  // A trailing surrogate (DC00 to DFFF) cannot come first; a unit outside D800 to DFFF is a code
  // point by itself.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(Kind::LoneLeadingSurrogateInHexEscape));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    const int c = peek();
    if (c == kEof) return std::unexpected(error(Kind::EofWhileParsingString));
    eat();
    if (c != expected) return std::unexpected(error(Kind::UnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(Kind::LoneLeadingSurrogateInHexEscape));
  append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

PullReader::Status PullReader::ignore_escape() {
  const int c = next();
  switch (c) {
    case kEof: return std::unexpected(error(Kind::EofWhileParsingString));
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return {};
    case 'u': {
      // Checks the four hex digits only. No code point is built, so surrogate halves are not
      // paired as `parse_unicode_escape` does.
      auto n = decode_hex_escape();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    default: return std::unexpected(error(Kind::InvalidEscape));
  }
}

// Follows the same scan as `parse_str` but needs no buffer, because nothing is kept. Bad UTF-8 is
// again reported only after the closing quote is consumed.
PullReader::Status PullReader::ignore_str() {
  bool bad_utf8 = false;
  for (;;) {
    skip_to_escape(bad_utf8);
    if (index_ == size_) return std::unexpected(error(Kind::EofWhileParsingString));
    const char c = data_[index_];
    if (c == '"') {
      ++index_;
      if (bad_utf8) return std::unexpected(error(Kind::InvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (auto st = ignore_escape(); !st) return st;
      continue;
    }
    return std::unexpected(error(Kind::ControlCharacterWhileParsingString));
  }
}

// ---------------------------------------------------------------------------
// Numbers

PullReader::Result<Number> PullReader::parse_number(bool positive) {
  // For a negative number this steps back over the minus sign, which must be the byte just
  // consumed, so that `finish_float` converts the text with its sign.
  const std::size_t start = positive ? index_ : index_ - 1;
  const int c = next();
  if (c == kEof) return std::unexpected(error(Kind::EofWhileParsingValue));
  if (c == '0') {
    // One leading zero at most.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Kind::InvalidNumber));
    return parse_number_tail(positive, start, 0);
  }
  if (c < '1' || c > '9') return std::unexpected(error(Kind::InvalidNumber));
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const int d = peek_or_null();
    if (!is_digit(d)) return parse_number_tail(positive, start, significand);
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. The limit is
    // 18446744073709551615: after 1844674407370955161 a final 5 still fits, while a 6 makes the
    // number a double.
    if (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)) {
      // Beyond 64 bits: the rest is read as a double.
      while (is_digit(peek_or_null())) eat();
      // Passing true is right because the significand is already far above zero.
      return parse_float_tail(positive, start, true);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Decides the kind once the integer digits are read. The significand is a magnitude without sign,
// and a fraction or exponent sends even a whole value such as 1.0 or 1e2 to the double path.
PullReader::Result<Number> PullReader::parse_number_tail(bool positive, std::size_t start, std::uint64_t significand) {
  const int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') return parse_float_tail(positive, start, significand != 0);
  Number n;
  if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // -0 and integers below the signed range are doubles.
    n.kind = Number::Kind::Float;
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::Kind::Signed;
    // Negates in unsigned arithmetic, which also covers 2^63: 0 - 2^63 is again 2^63, and the cast
    // makes it the smallest int64. Negating a signed value instead could not represent that
    // magnitude.
    n.i = static_cast<std::int64_t>(0 - significand);
  }
  return n;
}

// At '.', 'e', 'E' or the end of an integer too large for 64 bits.
PullReader::Result<Number> PullReader::parse_float_tail(bool positive, std::size_t start, bool nonzero) {
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      // Records whether any mantissa digit differs from 0; `parse_exponent` needs this to tell
      // 0e99999999999 from a true overflow.
      nonzero = nonzero || peek_or_null() != '0';
      eat();
      any = true;
    }
    if (!any) {
      // `peek_or_null` gives 0 both for the end of the text and for a zero byte, so `peek` is
      // asked here to tell them apart.
      return std::unexpected(peek_error(peek() == kEof ? Kind::EofWhileParsingValue : Kind::InvalidNumber));
    }
  }
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, start, nonzero);
  return finish_float(positive, start);
}

PullReader::Result<Number> PullReader::parse_exponent(bool positive, std::size_t start, bool nonzero) {
  eat();
  bool positive_exp = true;
  if (peek_or_null() == '+') {
    eat();
  } else if (peek_or_null() == '-') {
    eat();
    positive_exp = false;
  }
  // At least one digit must follow the 'e' and its optional sign; "1e+" at the end of the text is
  // an unexpected end, "1e+x" an invalid number.
  const int first = next();
  if (first == kEof) return std::unexpected(error(Kind::EofWhileParsingValue));
  if (!is_digit(first)) return std::unexpected(error(Kind::InvalidNumber));
  std::int32_t exp = first - '0';
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  while (is_digit(peek_or_null())) {
    const int digit = peek_or_null() - '0';
    eat();
    // The limit is 2147483647, so after 214748364 a digit of 8 or 9 is too much. 1e2147483648 is
    // then refused, while 1e-2147483648 and 0e2147483648 become zero with the sign kept.
    if (exp > kMax / 10 || (exp == kMax / 10 && digit > kMax % 10)) {
      // An exponent beyond 32 bits: infinity is refused, the rest is zero.
      if (nonzero && positive_exp) return std::unexpected(error(Kind::NumberOutOfRange));
      while (is_digit(peek_or_null())) eat();
      Number n;
      n.kind = Number::Kind::Float;
      n.f = positive ? 0.0 : -0.0;
      return n;
    }
    exp = exp * 10 + digit;
  }
  // `exp` served only as a range guard; the conversion reads the exponent again from the text.
  return finish_float(positive, start);
}

PullReader::Result<Number> PullReader::finish_float(bool positive, std::size_t start) {
  const char* first = data_ + start;
  const char* last = data_ + index_;
  Number n;
  n.kind = Number::Kind::Float;
  // The range from `start` to `index_` already has JSON number form, so spellings such as "inf"
  // that from_chars would accept cannot reach it.
  auto [ptr, ec] = std::from_chars(first, last, n.f);
  // from_chars uses one error code for values too large and too small and leaves `n.f` unset, so
  // the two cases are separated here by the size of the number.
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent of the
    // first significant digit.
    const char* p = first + (positive ? 0 : 1);
    long long int_digits = 0;
    long long first_nonzero = -1;  // index among all mantissa digits
    long long digit_index = 0;
    bool in_fraction = false;
    long long exponent = 0;
    for (; p < last; ++p) {
      if (*p == '.') {
        in_fraction = true;
      } else if (*p == 'e' || *p == 'E') {
        ++p;
        bool neg = false;
        if (p < last && (*p == '+' || *p == '-')) neg = *p++ == '-';
        // Stopping at a billion keeps the exponent below ten billion, well inside long long, and
        // still far beyond the range of a double.
        for (; p < last && exponent < 1'000'000'000; ++p) exponent = exponent * 10 + (*p - '0');
        if (neg) exponent = -exponent;
        break;
      } else {
        if (first_nonzero < 0 && *p != '0') first_nonzero = digit_index;
        ++digit_index;
        if (!in_fraction) ++int_digits;
      }
    }
    // This is the exponent in scientific notation. 1e400 gives 1 - 1 - 0 + 400 = 400 and is
    // refused; 0.001e-400 gives 1 - 1 - 3 - 400 = -403 and becomes zero.
    const long long scientific = int_digits - 1 - first_nonzero + exponent;
    if (scientific > 0) return std::unexpected(error(Kind::NumberOutOfRange));
    n.f = positive ? 0.0 : -0.0;
    return n;
  }
  if (ec != std::errc{} || std::isinf(n.f)) return std::unexpected(error(Kind::NumberOutOfRange));
  return n;
}

// Checks the form without converting, so no range applies: 1e999 passes here, whereas
// `parse_number` refuses it.
PullReader::Status PullReader::ignore_number() {
  const int c = next();
  if (c == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Kind::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error(Kind::InvalidNumber));
  }
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) return std::unexpected(peek_error(Kind::InvalidNumber));
  }
  const int e = peek_or_null();
  if (e == 'e' || e == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    if (!is_digit(next())) return std::unexpected(error(Kind::InvalidNumber));
    while (is_digit(peek_or_null())) eat();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Structure

PullReader::Status PullReader::ignore_value() {
  // Frames of the containers this call has opened, innermost last.
  std::string frames;
  // Each round reads one value, or opens one container, then moves to the start of the next value.
  // `frames` replaces recursion, so nesting uses no call stack. For [1,[]] it grows to "[[" and is
  // emptied by the two closing brackets, which ends the call.
  for (;;) {
    const int c = parse_whitespace();
    if (c == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingValue));
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (auto st = parse_ident("ull"); !st) return st;
        break;
      case 't':
        eat();
        if (auto st = parse_ident("rue"); !st) return st;
        break;
      case 'f':
        eat();
        if (auto st = parse_ident("alse"); !st) return st;
        break;
      case '-':
        eat();
        if (auto st = ignore_number(); !st) return st;
        break;
      case '"':
        eat();
        if (auto st = ignore_str(); !st) return st;
        break;
      case '[':
      case '{':
        // Called before the bracket is consumed, so the error points at the bracket. The depth
        // counter is shared with containers the caller already has open, so they count towards the
        // limit too.
        if (!enter()) return std::unexpected(peek_error(Kind::RecursionLimitExceeded));
        eat();
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          // The digit is not consumed here, because `ignore_number` expects to read the first
          // digit itself.
          if (auto st = ignore_number(); !st) return st;
          break;
        }
        return std::unexpected(peek_error(Kind::ExpectedSomeValue));
    }
    if (frames.empty()) return {};
    // After a value (or an opening bracket): a comma, a closing bracket, or the first
    // element of a container just opened.
    bool accept_comma = !opened;
    // Closes as many containers as end here, since one value may be followed by several brackets,
    // as in [[1]].
    for (;;) {
      const char frame = frames.back();
      const int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        leave();
        frames.pop_back();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (p == kEof) {
        return std::unexpected(peek_error(frame == '[' ? Kind::EofWhileParsingList : Kind::EofWhileParsingObject));
      }
      if (accept_comma) {
        return std::unexpected(
            peek_error(frame == '[' ? Kind::ExpectedListCommaOrEnd : Kind::ExpectedObjectCommaOrEnd));
      }
      // Reached only right after an opening bracket. A comma there is not consumed, so "[," fails
      // as a missing value and "{," as a missing key.
      break;
    }
    // Reads the key and colon here, so the next round finds only a value, whichever container it
    // is in. As this also follows a comma, {"a":1,} fails with KeyMustBeAString.
    if (frames.back() == '{') {
      const int q = parse_whitespace();
      if (q == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingObject));
      if (q != '"') return std::unexpected(peek_error(Kind::KeyMustBeAString));
      eat();
      if (auto st = ignore_str(); !st) return st;
      const int colon = parse_whitespace();
      if (colon == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingObject));
      if (colon != ':') return std::unexpected(peek_error(Kind::ExpectedColon));
      eat();
    }
  }
}

PullReader::Status PullReader::end() {
  if (parse_whitespace() != kEof) return std::unexpected(peek_error(Kind::TrailingCharacters));
  return {};
}

// Leaves the closing bracket for `end_seq`. The first call skips the comma check; later calls
// consume the comma and look past it, so [1,] is reported as a trailing comma at the bracket.
PullReader::Result<bool> PullReader::has_next_element(bool& first) {
  const int c = parse_whitespace();
  if (c == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(Kind::ExpectedListCommaOrEnd));
  eat();
  const int d = parse_whitespace();
  if (d == ']') return std::unexpected(peek_error(Kind::TrailingComma));
  if (d == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingValue));
  return true;
}

// Works like `has_next_element` but also insists on a quote, so a caller told true can consume
// that byte and go straight to `parse_str`. The closing brace is left for `end_map`.
PullReader::Result<bool> PullReader::has_next_key(bool& first) {
  const int c = parse_whitespace();
  if (c == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingObject));
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    return std::unexpected(peek_error(Kind::KeyMustBeAString));
  }
  if (c != ',') return std::unexpected(peek_error(Kind::ExpectedObjectCommaOrEnd));
  eat();
  const int d = parse_whitespace();
  if (d == '"') return true;
  if (d == '}') return std::unexpected(peek_error(Kind::TrailingComma));
  if (d == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingValue));
  return std::unexpected(peek_error(Kind::KeyMustBeAString));
}

PullReader::Status PullReader::parse_object_colon() {
  const int c = parse_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  if (c == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingObject));
  return std::unexpected(peek_error(Kind::ExpectedColon));
}

// Also catches a caller that stopped early: after reading only 1 from [1,2] the comma is consumed
// and the error points at 2. It does not give back the nesting level; that takes a separate
// `leave`.
PullReader::Status PullReader::end_seq() {
  const int c = parse_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == ']') return std::unexpected(peek_error(Kind::TrailingComma));
    return std::unexpected(peek_error(Kind::TrailingCharacters));
  }
  if (c == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingList));
  return std::unexpected(peek_error(Kind::TrailingCharacters));
}

PullReader::Status PullReader::end_map() {
  const int c = parse_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  // Unlike in `end_seq`, the comma is neither consumed nor looked past, so the error points at the
  // comma whatever follows it.
  if (c == ',') return std::unexpected(peek_error(Kind::TrailingComma));
  if (c == kEof) return std::unexpected(peek_error(Kind::EofWhileParsingObject));
  return std::unexpected(peek_error(Kind::TrailingCharacters));
}

}  // namespace kyr::core::json
