#pragma once
// What the JSON readers of the shared records have in common: the result type
// and the two input forms. Each record is read either from JSON text, in one
// pass with " at line {} column {}" on every error, or from an already parsed
// JSON value, whose objects hold each key once and whose errors carry no
// position.
#include <concepts>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/formats/record/error.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/formats/record/json_value.hpp"

namespace kyr::core {

template <class T>
using JsonRead = std::expected<T, record::Error>;

// A record that has no written form (JSON or TOML) that reads back as the same
// record.
class RecordWriteError {
 public:
  enum class Kind {
    TimeBeforeEpoch,   // a point in time before 1970
    TimeOverflow,      // a point in time beyond the signed 64-bit seconds
    DurationOverflow,  // nanoseconds that cannot be carried into the seconds
    InvalidUtf8,       // a text (or path) that is not UTF-8
  };

  explicit RecordWriteError(Kind kind) : kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
};

template <class T>
using JsonWrite = std::expected<T, RecordWriteError>;

// Selects the value form of an overloaded reader. A template, so that a text
// (std::string, const char*) never converts to a JSON value by accident.
template <class J>
concept ParsedJson = std::same_as<J, nlohmann::ordered_json>;

}  // namespace kyr::core
