#pragma once
// Syntax errors of the JSON reader, with the 1-based line and the column they point at.
#include <cstddef>
#include <string>
#include <string_view>

namespace kyr::core::json {

// A place in the text. `column` counts the bytes of the line up to and including the
// byte the error points at, so it is 0 when the error points before the first byte
// of a line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class ParseError {
 public:
  enum class Kind {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
  };

  ParseError(Kind kind, Position position) : kind(kind), position(position) {}

  Kind kind;
  Position position;

  // The reason alone, e.g. "EOF while parsing a value".
  [[nodiscard]] std::string_view message() const { return message_of(kind); }
  // "{reason} at line {line} column {column}".
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] static std::string_view message_of(Kind kind);
};

}  // namespace kyr::core::json
