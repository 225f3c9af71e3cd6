/*
 * Turns arbitrary bytes into readable text for diagnostics, with control characters made visible.
 * One scanning loop does the work, and a small set of switches decides how quotes, line feeds and
 * invalid bytes are written. The quoting and the terminal form both call that loop with different
 * switches, while lists and optional values are built from the quoted form. Nothing is kept
 * between calls.
 */
#include "core/formats/debug_format.hpp"

#include "core/formats/utf8.hpp"

#include <fmt/format.h>

namespace kyr::core {

namespace {

struct EscapeRules {
  bool quoted = false;           // also escape '"' and '\\', for a quoted form
  bool keep_line_feeds = false;  // leave '\n' as it is
  bool invalid_as_hex = false;   // a byte that is not UTF-8 as \xhh, else U+FFFD
};

// Printable text stays; control characters (C0, DEL, C1) become escapes.
void append_escaped(std::string& out, std::string_view text, EscapeRules rules) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
      case '\\':
        if (rules.quoted) out.push_back('\\');
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      case '\n': out += rules.keep_line_feeds ? "\n" : "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is consumed, so a
    // valid character right after it is still recognized.
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += rules.invalid_as_hex ? fmt::format("\\x{:02x}", c) : std::string("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters U+0080-U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  // Two extra bytes hold the quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, {.quoted = true});
  out.push_back('"');
  return out;
}

std::string escape_control_chars(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, {.keep_line_feeds = keep_line_feeds, .invalid_as_hex = true});
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : std::string("None");
}

}  // namespace kyr::core
