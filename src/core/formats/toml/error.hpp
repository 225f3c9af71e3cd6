#pragma once
// The error of TOML reading: syntax faults found by the parser and faults found
// later while a document's values are read into records.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/toml/value.hpp"

namespace kyr::core::toml {

class TomlError {
 public:
  enum class Kind {
    Syntax,                // the text breaks the grammar; `detail` says how
    DuplicateKey,          // a key or table defined twice
    NestingTooDeep,        // more nested levels than the parser allows; `detail` holds the limit
    IntegerOverflow,       // an integer literal no 128-bit integer holds
    FloatOverflow,         // a finite float literal beyond the double range
    JsonNumberOutOfRange,  // an integer outside both 64-bit ranges where JSON needs one
    Custom,                // a reader's own message, held in `detail`
  };

  TomlError(Kind kind, std::string detail = {}, std::optional<Span> span = std::nullopt)
      : kind(kind), detail_(std::move(detail)), span_(span) {}

  static TomlError syntax(std::string message, Span at) { return {Kind::Syntax, std::move(message), at}; }
  static TomlError custom(std::string message, std::optional<Span> at = std::nullopt) {
    return {Kind::Custom, std::move(message), at};
  }

  Kind kind;

  // The message alone, as the last line of the rendered form shows it.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] const std::optional<Span>& span() const { return span_; }
  [[nodiscard]] const std::vector<std::string>& key_path() const { return key_path_; }
  [[nodiscard]] const std::string* source() const { return source_.get(); }

  void set_span(Span span) { span_ = span; }
  // Keeps a narrower location set by a deeper reading.
  void set_span_if_none(Span span) {
    if (!span_) span_ = span;
  }
  void prepend_key(std::string key) { key_path_.insert(key_path_.begin(), std::move(key)); }
  void attach_source(std::string_view text) { source_ = std::make_shared<const std::string>(text); }
  void attach_source(std::shared_ptr<const std::string> text) { source_ = std::move(text); }

  // The display text: with a location and the source attached, the five-line form
  // "TOML parse error at line L, column C", gutter, the line, carets, message;
  // otherwise the message and, when the key path is not empty, "in `a.b`".
  // Every line ends with a line feed.
  [[nodiscard]] std::string to_string() const;
  // Debug rendering for wrapping error types:
  // TomlError { message: "...", span: Some(3..7), keys: ["a", "b"] }.
  [[nodiscard]] std::string debug_string() const;

 private:
  std::string detail_;
  std::optional<Span> span_;
  std::vector<std::string> key_path_;
  std::shared_ptr<const std::string> source_;
};

// 1-based line and column (in characters) of a byte offset.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
[[nodiscard]] LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace kyr::core::toml
