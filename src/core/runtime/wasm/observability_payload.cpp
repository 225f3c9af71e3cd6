/*
 * Turns the line-based text a guest sends into a metric or health record, or into an error text
 * naming the first thing wrong. Both parsers first cut the text into views of its lines, then read
 * those lines by position: name, type, value and labels for a metric, status and reason for
 * health. Strings are copied out of the views just before they go into the result, so the result
 * does not depend on the guest's text. No state is kept between calls.
 */
#include "core/runtime/wasm/observability_payload.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace kyr::core::runtime::wasm {
namespace {

// The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b"; empty
// text gives no lines at all, which the parsers report as a missing first field.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The whole line as a number: decimal with optional sign, fraction and exponent, or
// the infinity and NaN spellings. Hexadecimal forms are not numbers here.
std::expected<double, std::string> parse_number(std::string_view line) {
  std::string_view digits = line;
  // std::from_chars takes a minus sign but no plus, so one plus is dropped here. The check below
  // then refuses "+" alone and "+-5", which would otherwise pass as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (line.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  if (digits.empty() || (digits.size() < line.size() && digits.front() == '-')) {
    return std::unexpected(std::string("invalid float literal"));
  }
  double value = 0.0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(std::string("invalid float literal"));
  }
  // Out of range rounds to infinity or zero, as the usual parsers do.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(digits).c_str(), nullptr);
  return value;
}

}  // namespace

std::expected<MetricPayload, std::string> parse_metric_payload(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty()) return std::unexpected(std::string("Missing metric name"));
  if (lines[0].empty()) return std::unexpected(std::string("Empty metric name"));
  if (lines.size() < 2) return std::unexpected(std::string("Missing metric type"));
  if (lines.size() < 3) return std::unexpected(std::string("Missing metric value"));
  // The value is parsed before the type is looked at, so a payload with both wrong reports the
  // value.
  auto value = parse_number(lines[2]);
  if (!value) return std::unexpected(fmt::format("Invalid metric value '{}': {}", lines[2], value.error()));
  MetricPayload out;
  if (lines[1] == "gauge") {
    out.gauge = true;
  } else if (lines[1] != "counter") {
    return std::unexpected(fmt::format("Unknown metric type: '{}'", lines[1]));
  }
  out.name = std::string(lines[0]);
  out.value = *value;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line.empty()) continue;
    // The first '=' splits the label, so "path=a=b" gives the name "path" and the value "a=b".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(fmt::format("Invalid label format: '{}'", line));
    out.labels.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::expected<HealthPayload, std::string> parse_health_payload(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty()) return std::unexpected(std::string("Missing health status"));
  HealthPayload out;
  // Returns with the reason unset, whatever lines follow.
  if (lines[0] == "healthy") return out;
  if (lines[0] == "degraded") {
    out.status = ModuleHealthState::Degraded;
  } else if (lines[0] == "unhealthy") {
    out.status = ModuleHealthState::Unhealthy;
  } else {
    return std::unexpected(fmt::format("Unknown health status: '{}'", lines[0]));
  }
  out.reason = lines.size() > 1 ? std::string(lines[1]) : std::string();
  return out;
}

}  // namespace kyr::core::runtime::wasm
