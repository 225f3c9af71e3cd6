/*
 * Implements field values, which hold text either borrowed or owned, and the owning copy of an
 * event. Values are borrowed at the log call, turned into owned ones when an OwnedEvent is built,
 * and borrowed again when that event is replayed as a view. Both text forms count as one kind, so
 * callers need not know which one they hold.
 */
#include "core/log/log_event.hpp"

#include <fmt/format.h>

#include <limits>

namespace kyr::core::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

FieldValue::Kind FieldValue::kind() const {
  // The case numbers follow the order of the alternatives in v_, so reordering the variant means
  // changing them too. Indexes 0 and 1 are the borrowed and the owned text.
  switch (v_.index()) {
    case 0:
    case 1:
      return Kind::Text;
    case 2:
      return Kind::Int;
    case 3:
      return Kind::Uint;
    case 4:
      return Kind::Float;
    default:
      return Kind::Bool;
  }
}

std::string_view FieldValue::text() const {
  if (const auto* v = std::get_if<std::string_view>(&v_)) return *v;
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return {};
}

std::optional<std::int64_t> FieldValue::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // An unsigned value converts only up to the signed maximum: 2^63 - 1 is returned as is, while
  // 2^63 gives nullopt instead of turning negative.
  if (const auto* u = std::get_if<std::uint64_t>(&v_);
      u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> FieldValue::as_uint() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> FieldValue::as_float() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<bool> FieldValue::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::string FieldValue::to_string() const {
  switch (kind()) {
    case Kind::Text:
      return std::string(text());
    case Kind::Int:
      return fmt::format("{}", std::get<std::int64_t>(v_));
    case Kind::Uint:
      return fmt::format("{}", std::get<std::uint64_t>(v_));
    case Kind::Float:
      return fmt::format("{}", std::get<double>(v_));
    case Kind::Bool:
      return std::get<bool>(v_) ? "true" : "false";
  }
  return {};
}

FieldValue FieldValue::to_owned() const {
  if (const auto* v = std::get_if<std::string_view>(&v_)) return FieldValue(std::string(*v));
  return *this;
}

FieldValue FieldValue::borrow() const {
  // The result points into this object's string, so it must not be used after this value is
  // changed or destroyed.
  if (const auto* s = std::get_if<std::string>(&v_)) return FieldValue(std::string_view(*s));
  return *this;
}

bool operator==(const FieldValue& a, const FieldValue& b) {
  // Kinds are compared first, so a signed 5 and an unsigned 5 are unequal. Text is compared by
  // content, which makes a borrowed and an owned copy of the same text equal.
  if (a.kind() != b.kind()) return false;
  if (a.kind() == FieldValue::Kind::Text) return a.text() == b.text();
  return a.v_ == b.v_;
}

OwnedEvent::OwnedEvent(const Event& event)
    : level(event.level), target(event.target), message(event.message), timestamp(event.timestamp) {
  fields.reserve(event.fields.size());
  for (const auto& f : event.fields) fields.push_back(OwnedField{std::string(f.key), f.value.to_owned()});
}

const FieldValue* OwnedEvent::field(std::string_view key) const {
  for (const auto& f : fields) {
    // The pointer refers into `fields` and lasts only until that vector is changed or destroyed.
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

}  // namespace kyr::core::log
