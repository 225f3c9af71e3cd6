/*
 * Supplies the wording of JSON syntax errors: a fixed reason for each kind, to which the full text
 * adds the line and column.
 */
#include "core/formats/json/error.hpp"

#include <fmt/format.h>

namespace kyr::core::json {

// The views point at string literals, so they remain valid after the error object is gone. The
// switch has no default branch, which lets a compiler warn when a new kind is added without its
// text.
std::string_view ParseError::message_of(Kind kind) {
  switch (kind) {
    case Kind::EofWhileParsingList: return "EOF while parsing a list";
    case Kind::EofWhileParsingObject: return "EOF while parsing an object";
    case Kind::EofWhileParsingString: return "EOF while parsing a string";
    case Kind::EofWhileParsingValue: return "EOF while parsing a value";
    case Kind::ExpectedColon: return "expected `:`";
    case Kind::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Kind::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Kind::ExpectedSomeIdent: return "expected ident";
    case Kind::ExpectedSomeValue: return "expected value";
    case Kind::InvalidEscape: return "invalid escape";
    case Kind::InvalidNumber: return "invalid number";
    case Kind::NumberOutOfRange: return "number out of range";
    case Kind::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Kind::ControlCharacterWhileParsingString:
      // The doubled backslashes make the message show the escape as written text and not as the
      // character itself.
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Kind::KeyMustBeAString: return "key must be a string";
    case Kind::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Kind::TrailingComma: return "trailing comma";
    case Kind::TrailingCharacters: return "trailing characters";
    case Kind::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Kind::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";  // unreachable: every kind is listed above
}

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message(), position.line, position.column);
}

}  // namespace kyr::core::json
