#include "host/dotenv.hpp"

#include <fmt/format.h>

#include "core/formats/utf8.hpp"

namespace kyr::host {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  DotenvEntries run() {
    DotenvEntries out;
    while (pos_ < text_.size()) {
      const std::size_t line_no = line_;
      if (auto err = entry(out)) {
        out.error = fmt::format("line {}: {}", line_no, *err);
        return out;
      }
    }
    return out;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\n'; }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  // Consumes the rest of the line, which must hold only blanks or a comment.
  std::optional<std::string> end_of_line() {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '#') {
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] != '\n') return "unexpected characters after the value";
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
    return std::nullopt;
  }

  std::optional<std::string> entry(DotenvEntries& out) {
    const auto line_end = text_.find('\n', pos_);
    const auto line = text_.substr(pos_, line_end == std::string_view::npos ? line_end : line_end - pos_);
    if (!core::is_valid_utf8(line)) return "stream did not contain valid UTF-8";
    skip_blanks();
    if (peek() == '\n' || peek() == '#') return end_of_line();
    if (text_.substr(pos_).starts_with("export ")) {
      pos_ += 7;
      skip_blanks();
    }
    const std::size_t name_start = pos_;
    if (!is_name_start(peek())) return "expected a variable name";
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    std::string name(text_.substr(name_start, pos_ - name_start));
    skip_blanks();
    if (peek() != '=') return fmt::format("expected '=' after {}", name);
    ++pos_;
    skip_blanks();
    std::string value;
    if (peek() == '\'') {
      const auto close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return "unterminated single-quoted value";
      value = text_.substr(pos_ + 1, close - pos_ - 1);
      for (char c : value) line_ += c == '\n' ? 1 : 0;
      pos_ = close + 1;
    } else if (peek() == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) return "unterminated double-quoted value";
        const char c = text_[pos_++];
        if (c == '"') break;
        if (c == '\n') ++line_;
        if (c != '\\') {
          value.push_back(c);
          continue;
        }
        if (pos_ >= text_.size()) return "unterminated double-quoted value";
        switch (const char e = text_[pos_++]) {
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case '"':
          case '\\':
          case '$': value.push_back(e); break;
          default: return fmt::format("invalid escape '\\{}' in double-quoted value", e);
        }
      }
    } else {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] != '\n') {
        if (text_[pos_] == '#' && pos_ > start && is_blank(text_[pos_ - 1])) break;
        ++pos_;
      }
      auto raw = text_.substr(start, pos_ - start);
      while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
      value = raw;
    }
    if (!core::is_valid_utf8(value)) return "stream did not contain valid UTF-8";
    if (auto err = end_of_line()) return err;
    out.entries.emplace_back(std::move(name), std::move(value));
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

DotenvEntries parse_dotenv(std::string_view text) { return Reader(text).run(); }

}  // namespace kyr::host
