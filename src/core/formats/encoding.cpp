/*
 * Converts bytes to hexadecimal or base64 text and back, reporting the first problem found as a
 * typed error with its details. Both base64 variants share one encoder and one decoder, which are
 * given an alphabet or its reverse table and a padding flag. The reverse tables are built at
 * compile time from the same alphabets, so the two directions cannot drift apart. Decoders return
 * either the complete bytes or an error, never a partial result.
 */
#include "core/formats/encoding.hpp"

#include <array>

#include <fmt/format.h>

namespace kyr::core {

EncodingError EncodingError::invalid_hex_character(std::string character, std::size_t position) {
  EncodingError e(Kind::InvalidHexCharacter);
  e.character_ = std::move(character);
  e.position_ = position;
  return e;
}

EncodingError EncodingError::invalid_symbol(std::uint8_t symbol, std::size_t position) {
  EncodingError e(Kind::InvalidSymbol);
  e.symbol_ = symbol;
  e.position_ = position;
  return e;
}

EncodingError EncodingError::invalid_length(std::size_t length) {
  EncodingError e(Kind::InvalidLength);
  e.length_ = length;
  return e;
}

EncodingError EncodingError::invalid_last_symbol(std::uint8_t symbol, std::size_t position) {
  EncodingError e(Kind::InvalidLastSymbol);
  e.symbol_ = symbol;
  e.position_ = position;
  return e;
}

std::string EncodingError::to_string() const {
  switch (kind_) {
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidHexCharacter:
      return fmt::format("Invalid character '{}' at position {}", character_, position_);
    case Kind::InvalidSymbol:
      // The symbol is a byte and is printed as a number, so a stray "=" at offset 2 reads "Invalid
      // symbol 61, offset 2."
      return fmt::format("Invalid symbol {}, offset {}.", symbol_, position_);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", length_);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", symbol_, position_);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "unknown encoding error";
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for anything that is not a digit, which callers must test before shifting the value.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character starting at `pos` for an error message: a whole UTF-8 sequence when one
// starts there, otherwise the byte escaped, so the message itself stays valid UTF-8.
std::string character_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  if (lead < 0x80) return std::string(1, static_cast<char>(lead));
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would exceed
  // U+10FFFF, so neither gets a length.
  if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) len = 2;
  else if ((lead & 0xF0) == 0xE0) len = 3;
  else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) len = 4;
  // The length test guards the loop below, which would otherwise read past a sequence cut off at
  // the end of the text.
  bool ok = len != 0 && pos + len <= text.size();
  for (std::size_t i = 1; ok && i < len; ++i) {
    ok = (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
  }
  if (!ok) return fmt::format("\\x{:02x}", lead);
  return std::string(text.substr(pos, len));
}

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Maps each byte to its 6-bit value, or to -1 when the alphabet lacks it. "+" gives 62 in the
// standard table and -1 in the URL one. The alphabet must hold at least 64 characters.
constexpr DecodeTable make_decode_table(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

std::string encode_base64(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  // Exact for padded output and an upper limit without padding: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits that are cut into four 6-bit symbols, highest first: "Man" becomes
    // "TWFu".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero, so the low four bits of the second symbol are zero: "M"
    // becomes "TQ" and then "==". The decoder insists on these zero bits.
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Validates the whole text before it produces a byte: symbols, then padding, then group length,
// then spare bits. This order decides which error is reported for a text with several faults.
EncodingResult<std::vector<std::uint8_t>> decode_base64(std::string_view text, const DecodeTable& table,
                                                        bool padded) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::size_t n = text.size();
  std::size_t data_len = 0;
  while (data_len < n && text[data_len] != '=') {
    if (table[byte_at(data_len)] < 0) return fail(EncodingError::invalid_symbol(byte_at(data_len), data_len));
    ++data_len;
  }
  if (data_len < n) {
    if (!padded) return fail(EncodingError::invalid_symbol('=', data_len));
    for (std::size_t i = data_len; i < n; ++i) {
      if (text[i] == '=') continue;
      // A foreign byte is named itself; an alphabet symbol after "=" means the padding was misplaced.
      if (table[byte_at(i)] < 0) return fail(EncodingError::invalid_symbol(byte_at(i), i));
      return fail(EncodingError::invalid_symbol('=', data_len));
    }
  }
  const std::size_t rem = data_len % 4;
  // A lone symbol in the last group carries 6 bits, too few for a byte, so no amount of padding
  // could complete it.
  if (rem == 1) return fail(EncodingError::invalid_length(n));
  // Everything from data_len on is known to be "=" here, so the difference is the padding count. A
  // remainder of 2 needs two, 3 needs one, and the outer modulo turns 4 into 0 for a full group.
  if (padded && n - data_len != (4 - rem) % 4) return fail(EncodingError::invalid_padding());
  // The last symbol of a short group carries bits that no byte uses; they must be zero,
  // so that every byte string has exactly one encoding.
  if (rem != 0) {
    const std::uint8_t last = byte_at(data_len - 1);
    // Two symbols hold 12 bits, of which 8 are used and 4 are spare; three hold 18 with 2 spare.
    // "TR==" is refused because R is 17 and 17 & 0x0F is 1.
    const int unused_mask = rem == 2 ? 0x0F : 0x03;
    if ((table[last] & unused_mask) != 0) return fail(EncodingError::invalid_last_symbol(last, data_len - 1));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Old bits are never cleared: they shift out of the top, and the cast to a byte below drops
    // what is left above the low eight. For "TWFu" the bit count goes 6, 12 to 4, 10 to 2, 8 to 0,
    // giving three bytes.
    acc = (acc << 6) | static_cast<std::uint32_t>(table[byte_at(i)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Positions in errors are byte offsets into the text, and the first bad digit ends the decoding.
// Empty text gives an empty vector.
EncodingResult<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(EncodingError::odd_length());
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) return fail(EncodingError::invalid_hex_character(character_at(text, i), i));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return fail(EncodingError::invalid_hex_character(character_at(text, i + 1), i + 1));
    // Both digits are known to be non-negative here; "4F" gives 4 << 4 | 15 = 79.
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, kStandardAlphabet, true);
}

EncodingResult<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode_base64(text, kStandardTable, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, kUrlAlphabet, false);
}

EncodingResult<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_base64(text, kUrlTable, false);
}

}  // namespace kyr::core
