#include "core/formats/uuid.hpp"

#include "core/formats/utf8.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace kyr::core {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly 32 hexadecimal digits into `out`, skipping hyphens at the given offsets.
bool read_digits(std::string_view text, bool hyphenated, Uuid::Bytes& out) {
  std::size_t n = 0;  // digits read
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return false;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0 || n >= 32) return false;
    out[n / 2] = static_cast<std::uint8_t>(n % 2 == 0 ? v << 4 : out[n / 2] | v);
    ++n;
  }
  return n == 32;
}


UuidError shape_error(UuidError::Kind kind, std::size_t index, std::size_t expected, std::size_t found) {
  UuidError e;
  e.kind = kind;
  e.index = index;
  e.expected_length = expected;
  e.found_length = found;
  return e;
}

// Names the first fault of a text the fast path refused: a bad character first, then the
// shape (length without hyphens, group count, group lengths).
UuidError diagnose(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool prefixed = true;
  if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
  } else {
    prefixed = false;
  }

  // Every accepted character is ASCII, so the byte index of the first bad one is also its
  // character index.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_value(body[i]) < 0) {
      UuidError e;
      e.kind = UuidError::Kind::InvalidCharacter;
      e.found = utf8_char_at(body, i);
      e.index = offset + i + 1;
      return e;
    }
  }

  if (body.find('-') == std::string_view::npos && !prefixed) {
    return shape_error(UuidError::Kind::InvalidLength, 0, 32, body.size());
  }

  std::size_t groups[5] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = body.find('-', start);
    const auto end = dash == std::string_view::npos ? body.size() : dash;
    if (count < 5) groups[count] = end - start;
    ++count;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 5) {
    return shape_error(UuidError::Kind::InvalidGroupCount, 0, 5, count);
  }
  for (std::size_t g = 0; g < 5; ++g) {
    if (groups[g] != kGroupLengths[g]) {
      return shape_error(UuidError::Kind::InvalidGroupLength, g + 1, kGroupLengths[g], groups[g]);
    }
  }
  // Five groups of the right lengths make a 36-character form the fast path accepts, bare
  // or with either prefix; report the length of what was given all the same.
  return shape_error(UuidError::Kind::InvalidLength, 0, 32, body.size());
}

}  // namespace

std::string UuidError::detail() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          found, index);
    case Kind::InvalidLength:
      return fmt::format("invalid length: expected length 32 for simple format, found {}", found_length);
    case Kind::InvalidGroupCount:
      return fmt::format("invalid group count: expected 5, found {}", found_length);
    case Kind::InvalidGroupLength:
      return fmt::format("invalid group length in group {}: expected {}, found {}", index, expected_length,
                         found_length);
  }
  return {};
}

std::string UuidError::to_string() const { return fmt::format("UUID parsing failed: {}", detail()); }

Uuid Uuid::new_v4() {
  Bytes b{};
  // The generator behind security::fill_random, called here as formats/ sits below security/.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's secure random source failing leaves nothing safe to fall back on.
    std::fputs("fatal: secure random source failed while generating a UUID\n", stderr);
    std::abort();
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 9562 variant
  return Uuid(b);
}

ResultOf<Uuid, UuidError> Uuid::parse(std::string_view text) {
  Bytes b{};
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = read_digits(text, false, b);
      break;
    case 36:
      ok = read_digits(text, true, b);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, b);
      break;
    case 45:
      ok = text.starts_with(kUrnPrefix) && read_digits(text.substr(kUrnPrefix.size()), true, b);
      break;
    default:
      break;
  }
  if (!ok) return fail(diagnose(text));
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

}  // namespace kyr::core
