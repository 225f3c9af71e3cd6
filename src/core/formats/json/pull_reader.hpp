#pragma once
// The JSON pull reader: the lexical core shared by the value parser (parse.hpp) and by
// the record layer, which drives it token by token so that a record is read in one
// pass and every error points where reading stopped.
//
// Positions follow one rule: an error caused by a byte already consumed points at
// that byte (`error`), one caused by the byte looked at next points at that byte
// (`peek_error`). Text must be UTF-8; strings are checked strictly. The reader keeps a
// view of the text, which must outlive it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/formats/json/error.hpp"

namespace kyr::core::json {

// A number as read: non-negative integers that fit 64 bits are unsigned, negative
// ones that fit are signed, everything else (fraction, exponent, -0, too large) is a
// double.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class PullReader {
 public:
  using Kind = ParseError::Kind;
  template <class T>
  using Result = std::expected<T, ParseError>;
  using Status = std::expected<void, ParseError>;

  static constexpr int kEof = -1;
  // Arrays and objects open at once, the outermost included.
  static constexpr int kMaxDepth = 127;

  explicit PullReader(std::string_view text) : data_(text.data()), size_(text.size()) {}

  [[nodiscard]] int peek() const { return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : kEof; }
  [[nodiscard]] int peek_or_null() const { return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : 0; }
  void eat() { ++index_; }
  int next() { return index_ < size_ ? static_cast<unsigned char>(data_[index_++]) : kEof; }
  // Consumes blanks (space, tab, line feed, carriage return); returns the next byte, unconsumed.
  int parse_whitespace() {
    while (index_ < size_) {
      const char c = data_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index_;
    }
    return kEof;
  }

  [[nodiscard]] Position position() const { return position_of(index_); }
  [[nodiscard]] Position peek_position() const { return position_of(index_ + 1 < size_ ? index_ + 1 : size_); }
  [[nodiscard]] ParseError error(Kind kind) const { return {kind, position()}; }
  [[nodiscard]] ParseError peek_error(Kind kind) const { return {kind, peek_position()}; }

  // Nesting: call before consuming '[' or '{'; false means the limit is reached
  // (report `peek_error(RecursionLimitExceeded)`). `leave` after the container.
  [[nodiscard]] bool enter() {
    if (--remaining_depth_ == 0) {
      ++remaining_depth_;
      return false;
    }
    return true;
  }
  void leave() { ++remaining_depth_; }

  // The rest of a literal whose first byte was consumed ("ull", "rue", "alse").
  Status parse_ident(std::string_view rest);
  // A number whose sign (if any) was consumed.
  Result<Number> parse_number(bool positive);
  // A string whose opening quote was consumed. The view points into the text or into
  // `scratch` and stays valid until the next call that uses `scratch`.
  Result<std::string_view> parse_str(std::string& scratch);

  // Reads over one whole value without keeping it (still checked, nesting included).
  Status ignore_value();
  // After the top value: only blanks may follow.
  Status end();

  // Steps inside containers. `first` starts true for each container.
  Result<bool> has_next_element(bool& first);
  // True when a key follows; its opening quote is the next byte (not consumed).
  Result<bool> has_next_key(bool& first);
  Status parse_object_colon();
  Status end_seq();
  Status end_map();

 private:
  [[nodiscard]] Position position_of(std::size_t index) const;
  // Advances over string bytes up to '"', '\\' or a control byte; notes invalid UTF-8.
  void skip_to_escape(bool& bad_utf8);
  Status parse_escape(std::string& out);
  Status parse_unicode_escape(std::string& out);
  Status ignore_escape();
  Result<std::uint16_t> decode_hex_escape();
  Status ignore_str();
  Status ignore_number();

  Result<Number> parse_number_tail(bool positive, std::size_t start, std::uint64_t significand);
  Result<Number> parse_float_tail(bool positive, std::size_t start, bool nonzero);
  Result<Number> parse_exponent(bool positive, std::size_t start, bool nonzero);
  Result<Number> finish_float(bool positive, std::size_t start);

  const char* data_;
  std::size_t size_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
};

}  // namespace kyr::core::json
