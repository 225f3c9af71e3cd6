#pragma once
// UTF-8 checks, decoding and encoding shared by the readers, the binary codec and
// the name mappings.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kyr::core {

// The strict UTF-8 of RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// What is wrong with the text as UTF-8, in the validator's words ("invalid utf-8 sequence
// of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 7"); none when it
// is valid.
std::optional<std::string> utf8_error_text(std::string_view text);
// The text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// Length of the well-formed UTF-8 sequence starting at byte `i`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The UTF-8 sequence starting at byte `i`, or U+FFFD for a malformed one, so that a
// message quoting a character never carries half of it.
std::string utf8_char_at(std::string_view s, std::size_t i);

// The code point of the well-formed sequence of `len` bytes at byte `i`.
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t len);

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The simple (one-to-one) upper-case mapping of the C.UTF-8 locale, looked up without
// touching the process's global locale; `c` itself when that locale is missing.
char32_t simple_upper(char32_t c);

}  // namespace kyr::core
