/*
 * Turns an operator's expiry text into Unix seconds by trying an absolute date-time first and a
 * duration from `now` second. The two forms cannot be confused: a bare number reaches the TOML
 * reader but comes back as no date-time, and a unit such as "15m" is stopped by the character
 * filter before it.
 */
#include "cli/expiry_time.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/formats/toml/parser.hpp"
#include "host/env_config.hpp"

namespace kyr::cli {

namespace {

// The TOML reader knows RFC 3339; only the characters of a date-time go into it, so the
// text cannot be any other TOML.
bool date_time_characters(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == '+' || c == 'T' || c == 't' ||
                    c == 'Z' || c == 'z';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  if (!date_time_characters(text)) return std::nullopt;
  auto doc = core::toml::parse("t = " + std::string(text) + "\n");
  if (!doc) return std::nullopt;
  const auto* table = doc->as_table();
  const auto* value = table != nullptr ? table->find("t") : nullptr;
  const auto* dt = value != nullptr ? value->as_datetime() : nullptr;
  // A date-time without an offset names no single instant, so it is turned away here.
  if (dt == nullptr || dt->kind != core::toml::DatetimeKind::OffsetDateTime) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{dt->year}, month{static_cast<unsigned>(dt->month)},
                            day{static_cast<unsigned>(dt->day)}};
  // Catches days the calendar lacks, such as 30 February, before `sys_days` counts them.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 60 * 60 = 0.
  return days * 86400 + dt->hour * 3600 + dt->minute * 60 + dt->second - std::int64_t{dt->offset_minutes} * 60;
}

}  // namespace

TextResult<std::int64_t> parse_expiry(std::string_view text, std::int64_t now) {
  if (auto at = rfc3339_seconds(text)) return *at;
  // Requiring a leading digit keeps signs and blanks away from the duration parser.
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    if (auto seconds = host::parse_duration(text)) {
      // Comparing with the room left above `now` avoids overflowing the sum, and a non-negative
      // `now` keeps that subtraction in range. With `now` at 1000, "1h" gives 4600.
      if (now >= 0 && *seconds <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now)) {
        return now + static_cast<std::int64_t>(*seconds);
      }
    }
  }
  return core::fail(fmt::format(
      "--expires takes seconds from now (3600, 30s, 15m, 1h) or an RFC 3339 time (2030-01-02T03:04:05Z), got '{}'",
      text));
}

}  // namespace kyr::cli
