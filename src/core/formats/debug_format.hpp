#pragma once
// Helpers for the diagnostic ("debug") form of records and errors: quoted texts,
// lists of texts and optional texts, written the same way everywhere.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core {

// The text between double quotes; a double quote and a backslash get a backslash,
// line feed, carriage return and tab are written \n, \r and \t, every other control
// character (U+0000-U+001F, U+007F-U+009F) as \u{hex}. Bytes that are not valid UTF-8
// show as U+FFFD; other characters stay as they are.
[[nodiscard]] std::string debug_quote(std::string_view text);

// Text that is safe to show on a terminal: control characters written as debug_quote
// writes them (\t, \r, \n, \u{hex}), bytes that are not UTF-8 as \xhh; quotes and
// backslashes stay. Line feeds stay as they are when `keep_line_feeds` is set.
[[nodiscard]] std::string escape_control_chars(std::string_view text, bool keep_line_feeds = false);

// ["a", "b"]: each element quoted as above, separated by ", "; an empty list is [].
[[nodiscard]] std::string debug_list(const std::vector<std::string>& items);

// None, or Some("text").
[[nodiscard]] std::string debug_optional(const std::optional<std::string>& value);

}  // namespace kyr::core
