#include "core/formats/toml/error.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/formats/debug_format.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::core::toml {

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t digit_count(std::size_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}
}  // namespace

std::string TomlError::message() const {
  switch (kind) {
    case Kind::Syntax: return detail_;
    case Kind::DuplicateKey: return "duplicate key";
    case Kind::NestingTooDeep: return fmt::format("nesting deeper than {} levels", detail_);
    case Kind::IntegerOverflow: return "integer number overflowed";
    case Kind::FloatOverflow: return "floating-point number overflowed";
    case Kind::JsonNumberOutOfRange: return "JSON number out of range";
    case Kind::Custom: return detail_;
  }
  return detail_;
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  LineColumn at;
  at.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  // Characters, not bytes: a UTF-8 continuation byte starts no character.
  at.column = 1 + static_cast<std::size_t>(std::count_if(before.begin() + static_cast<std::ptrdiff_t>(line_start),
                                                          before.end(), [](char c) { return !is_continuation(c); }));
  return at;
}

namespace {

// The echoed line is cut to a window of characters around the fault, so that a huge
// line gives a short report.
constexpr std::size_t kWindowChars = 120;
constexpr std::size_t kCharsBeforeFault = 40;
constexpr std::string_view kEllipsis = "...";

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// Byte offset of the character with index `chars` (the end when there are fewer).
std::size_t byte_of_char(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (chars == 0) return i;
    --chars;
  }
  return text.size();
}

// The shown form of a line: its window, with control characters escaped so that the
// report cannot drive a terminal, the caret position in shown characters and the
// number of carets for the fault's bytes.
struct ShownLine {
  std::string text;
  std::size_t caret_at = 0;
  std::size_t carets = 1;
};

ShownLine show_line(std::string_view line, std::size_t fault_begin, std::size_t fault_end) {
  const std::size_t chars = char_count(line);
  const std::size_t fault_char = char_count(line.substr(0, fault_begin));
  std::size_t first_char = 0;
  std::size_t end_char = chars;
  if (chars > kWindowChars) {
    first_char = fault_char > kCharsBeforeFault ? fault_char - kCharsBeforeFault : 0;
    end_char = std::min(chars, first_char + kWindowChars);
    first_char = end_char - kWindowChars;
  }
  const std::size_t from = byte_of_char(line, first_char);
  const std::size_t to = byte_of_char(line, end_char);

  ShownLine shown;
  if (first_char > 0) shown.text = kEllipsis;
  const std::string before = escape_control_chars(line.substr(from, fault_begin - from));
  shown.caret_at = char_count(shown.text) + char_count(before);
  shown.text += before;
  shown.text += escape_control_chars(line.substr(fault_begin, to - fault_begin));
  if (end_char < chars) shown.text += kEllipsis;

  // One caret per byte of the fault, or per shown character of an escaped one.
  std::size_t carets = 0;
  const std::size_t stop = std::min(fault_end, to);
  for (std::size_t i = fault_begin; i < stop;) {
    std::size_t n = utf8_sequence_length(line, i);
    if (n == 0) n = 1;
    const std::string_view one = line.substr(i, n);
    const std::string escaped = escape_control_chars(one);
    carets += escaped == one ? n : escaped.size();
    i += n;
  }
  shown.carets = std::max<std::size_t>(1, carets);
  return shown;
}

}  // namespace

std::string TomlError::to_string() const {
  const std::string msg = message();
  if (!span_ || !source_) {
    std::string out = msg + "\n";
    if (!key_path_.empty()) out += fmt::format("in `{}`\n", fmt::join(key_path_, "."));
    return out;
  }
  const std::string_view text = *source_;
  const std::size_t begin = std::min(span_->begin, text.size());
  const std::size_t end = std::clamp(span_->end, begin, text.size());
  const LineColumn at = line_column(text, begin);

  const std::size_t line_start = text.rfind('\n', begin == 0 ? 0 : begin - 1);
  const std::size_t first = (begin == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
  std::size_t last = text.find('\n', begin);
  if (last == std::string_view::npos) last = text.size();
  std::string_view line = text.substr(first, last - first);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t line_end = first + line.size();
  const std::size_t fault_begin = std::min(begin, line_end) - first;
  ShownLine shown = show_line(line, fault_begin, end - first);
  // A fault on the line feed of a CR LF ending points past the hidden carriage return.
  if (begin > line_end) shown.caret_at += char_count(text.substr(line_end, begin - line_end));

  const std::string gutter(digit_count(at.line) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n", at.line, at.column, gutter,
                     at.line, shown.text, gutter, std::string(shown.caret_at, ' '), std::string(shown.carets, '^'),
                     msg);
}

std::string TomlError::debug_string() const {
  std::string keys;
  for (const auto& key : key_path_) {
    if (!keys.empty()) keys += ", ";
    keys += debug_quote(key);
  }
  const std::string span = span_ ? fmt::format("Some({}..{})", span_->begin, span_->end) : std::string("None");
  return fmt::format("TomlError {{ message: {}, span: {}, keys: [{}] }}", debug_quote(message()), span, keys);
}

}  // namespace kyr::core::toml
