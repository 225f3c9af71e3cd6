#pragma once
// One structured log event: level, target, fixed message and named fields.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kyr::core::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level);

namespace detail {
template <class T>
concept CharLike = std::same_as<std::remove_cv_t<T>, char> || std::same_as<std::remove_cv_t<T>, char8_t> ||
                   std::same_as<std::remove_cv_t<T>, char16_t> ||
                   std::same_as<std::remove_cv_t<T>, char32_t> || std::same_as<std::remove_cv_t<T>, wchar_t>;
template <class T>
concept HasToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};
}  // namespace detail

// The value of a named field: text, signed or unsigned integer, float or flag.
// Text given as a view (literal, string_view, std::string lvalue) is borrowed: a
// FieldValue built at a log call only lives for that call, and anything that keeps an
// event (the early buffer, the capture sink) copies it with `to_owned()`.
class FieldValue {
 public:
  enum class Kind : std::uint8_t { Text, Int, Uint, Float, Bool };

  FieldValue(bool v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  template <std::signed_integral T>
    requires(!detail::CharLike<T>)
  FieldValue(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!detail::CharLike<T> && !std::same_as<T, bool>)
  FieldValue(T v) : v_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  FieldValue(T v) : v_(static_cast<double>(v)) {}             // NOLINT
  FieldValue(const char* v) : v_(std::string_view(v)) {}       // NOLINT
  FieldValue(std::string_view v) : v_(v) {}                    // NOLINT
  FieldValue(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT
  FieldValue(std::string&& v) : v_(std::move(v)) {}            // NOLINT
  FieldValue(const std::filesystem::path& v) : v_(v.string()) {}  // NOLINT
  // Our error types and other values with a display text.
  template <detail::HasToString T>
  FieldValue(const T& v) : v_(std::string(v.to_string())) {}  // NOLINT

  [[nodiscard]] Kind kind() const;
  // The text of a Text value (empty view for other kinds).
  [[nodiscard]] std::string_view text() const;
  [[nodiscard]] std::optional<std::int64_t> as_int() const;  // Int, or Uint that fits
  [[nodiscard]] std::optional<std::uint64_t> as_uint() const;  // Uint, or Int >= 0
  [[nodiscard]] std::optional<double> as_float() const;
  [[nodiscard]] std::optional<bool> as_bool() const;
  // Plain display: text as is, numbers in decimal, flags as true/false.
  [[nodiscard]] std::string to_string() const;
  // The same value with its text copied, so it outlives the log call.
  [[nodiscard]] FieldValue to_owned() const;
  // The same value with its text borrowed from this one.
  [[nodiscard]] FieldValue borrow() const;

  friend bool operator==(const FieldValue& a, const FieldValue& b);

 private:
  std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool> v_;
};

struct Field {
  std::string_view key;
  FieldValue value;
};

// An event as it passes from the call site to the sinks; everything is borrowed.
struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point timestamp;
};

// An event that owns its texts: kept in the early buffer and by the capture sink.
class OwnedEvent {
 public:
  OwnedEvent() = default;
  explicit OwnedEvent(const Event& event);

  Level level = Level::Info;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point timestamp;

  struct OwnedField {
    std::string key;
    FieldValue value;  // always holds owned text
  };
  std::vector<OwnedField> fields;

  // The first field named `key`, or null.
  [[nodiscard]] const FieldValue* field(std::string_view key) const;

  // Calls `fn(const Event&)` with a borrowed view of this event.
  template <class Fn>
  decltype(auto) with_view(Fn&& fn) const {
    std::vector<Field> views;
    views.reserve(fields.size());
    for (const auto& f : fields) views.push_back(Field{f.key, f.value.borrow()});
    return std::forward<Fn>(fn)(Event{level, target, message, views, timestamp});
  }
};

}  // namespace kyr::core::log
