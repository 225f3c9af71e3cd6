/*
 * Validates, measures, decodes, repairs and encodes UTF-8, and maps characters to upper case. The
 * character and repair functions rest on utf8_sequence_length, while is_valid_utf8 and
 * utf8_error_text walk the bytes with loops of their own. All three apply the same lead-byte and
 * second-byte ranges, so a change to one must be made in the others or they will disagree on what
 * is valid. The only shared state is the locale handle in simple_upper.
 */
#include "core/formats/utf8.hpp"

#include <fmt/format.h>

#include <locale.h>  // newlocale, towupper_l
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace kyr::core {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII are the common case; test eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      // A set top bit in one of the eight bytes marks non-ASCII; the code below then steps through
      // the chunk byte by byte. The memcpy allows p to be unaligned.
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    // The eight-byte steps may have used up the text, and reading *p would then run past it.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5 upwards
    // would pass U+10FFFF, so none of them may lead.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads of p[1] and beyond, as the text may end inside a sequence.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // Read without a bounds check, so i must be less than text.size().
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Being past the end counts as no continuation, so a cut-off sequence gives 0.
  auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

std::string utf8_char_at(std::string_view s, std::size_t i) {
  const std::size_t n = utf8_sequence_length(s, i);
  if (n == 0) return "\xEF\xBF\xBD";
  return std::string(s.substr(i, n));
}

// Checks nothing: len should be a nonzero result of utf8_sequence_length for the same i, and any
// value other than 1 to 3 is read as four bytes. For E2 82 AC with len 3, the parts 0x2000, 0x80
// and 0x2C combine to U+20AC.
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1FU) << 6) | (b(1) & 0x3FU);
    case 3: return ((b(0) & 0x0FU) << 12) | ((b(1) & 0x3FU) << 6) | (b(2) & 0x3FU);
    default: return ((b(0) & 0x07U) << 18) | ((b(1) & 0x3FU) << 12) | ((b(2) & 0x3FU) << 6) | (b(3) & 0x3FU);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t simple_upper(char32_t c) {
  // ASCII is settled without the locale, so it works even when the locale is missing.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // Created once, on the first non-ASCII character, and kept for the life of the process; later
  // calls share the handle.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the bytes that fit the sequence; a short but well-begun one at the end is
    // incomplete, anything else is invalid at its longest valid prefix.
    std::size_t good = 1;
    // On leaving the loop, good counts the lead byte plus the continuation bytes that fit. E2 82
    // 41 stops at 41 with good = 2 and is reported as invalid, 2 bytes from index 0; E2 82 at the
    // end of the text also has good = 2 but is incomplete.
    for (; good <= need && i + good < n; ++good) {
      const unsigned char c = p[i + good];
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xbf;
      if (c < min || c > max) break;
    }
    if (good == need + 1) {
      i += good;
      continue;
    }
    // A byte that broke the loop lies at i + good, below n, so equality means that the text ran
    // out first.
    if (i + good == n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto len = utf8_sequence_length(text, i);
    if (len == 0) {
      append_utf8(out, U'\uFFFD');
      // Moves on by one byte only, so a broken sequence can give several replacements: E2 82 41
      // becomes two U+FFFD and "A". Each takes three bytes, so the result can outgrow the reserved
      // size.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace kyr::core
