/*
 * Turns JSON replies into text for the terminal. The general path picks a layout from the shape of
 * the value: objects become aligned lines with nested blocks, lists of records become tables, and
 * the rest becomes a single cell. The status and module listings instead pick known members and
 * lay them out in fixed columns. Both paths share the cell helpers and format_table, and a missing
 * member is read as null, so an incomplete reply still prints.
 */
#include "cli/reply_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "cli/text_table.hpp"

namespace kyr::cli {

using nlohmann::json;

namespace {

// The replace handler matters: by default the library throws on invalid UTF-8, and one bad byte in
// a reply would stop the whole output.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A cell: texts as they are, null as "-", other scalars and containers as JSON.
std::string cell(const json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  // An empty array passes all_of too, hence the check for it inside. ["a", "b"] becomes "a, b",
  // while [1, 2] fails the test and is shown as the JSON text [1,2].
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); })) {
    if (value.empty()) return "-";
    std::string out;
    for (const auto& item : value) {
      if (!out.empty()) out += ", ";
      out += item.get<std::string>();
    }
    return out;
  }
  return dump(value);
}

// Empty arrays are excluded explicitly, since all_of accepts them and a table without columns
// would result; they are shown as a "-" cell instead.
bool is_record_list(const json& value) {
  return value.is_array() && !value.empty() &&
         std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_object(); });
}

// The column names of a list of records: every member name, first seen first.
std::vector<std::string> columns_of(const json& records) {
  // Members of one record arrive in key order, because this JSON type keeps its objects sorted.
  // The records {"b": 1} and {"a": 2, "b": 3} give the columns b, a.
  std::vector<std::string> names;
  for (const auto& record : records) {
    for (const auto& [key, value] : record.items()) {
      if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
    }
  }
  return names;
}

// Makes a column heading from a member name: "added_at" becomes "ADDED AT".
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '_') c = ' ';
  }
  return text;
}

// State names keep their underscores ("SHUTTING_DOWN").
std::string state_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Empty lines get no padding, and the last line gains a line feed if it had none: "a\n\nb"
// indented by 2 gives "  a\n\n  b\n".
std::string indent(const std::string& text, std::size_t by) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) out.append(by, ' ');
    out += line;
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string format_records(const json& records) {
  const auto names = columns_of(records);
  std::vector<std::string> header;
  for (const auto& name : names) header.push_back(upper(name));
  std::vector<std::vector<std::string>> rows;
  for (const auto& record : records) {
    std::vector<std::string> row;
    // A record without the member shows "-", the same as one where it is null, so each row has a
    // cell for each column.
    for (const auto& name : names) row.push_back(record.contains(name) ? cell(record.at(name)) : "-");
    rows.push_back(std::move(row));
  }
  return format_table(header, rows);
}

// Calls itself for nested objects, indenting by two more columns per level. Scalars are collected
// apart from blocks, so they print first wherever they stand among the members.
std::string format_object(const json& object) {
  std::vector<std::pair<std::string, std::string>> scalars;
  std::string blocks;
  for (const auto& [key, value] : object.items()) {
    // The comparison is with JSON true, so "success": false, or a text "true", still prints.
    if (((key == "success" || key == "found") && value == true) || (key == "error" && value.is_null())) continue;
    if (is_record_list(value)) {
      blocks += fmt::format("\n{}:\n{}", key, indent(format_records(value), 2));
    } else if (value.is_object() && !value.empty()) {
      blocks += fmt::format("\n{}:\n{}", key, indent(format_object(value), 2));
    } else {
      scalars.emplace_back(key, cell(value));
    }
  }
  std::size_t width = 0;
  // The extra column is for the colon: with the keys "id" and "name" the width is 5, and both
  // values start in the same column.
  for (const auto& [key, value] : scalars) width = std::max(width, key.size() + 1);
  std::string out;
  for (const auto& [key, value] : scalars) out += fmt::format("{:<{}}  {}\n", key + ":", width, value);
  // Each block starts with a line feed to set it off from what precedes it. With no scalars above,
  // the first one would leave a blank line at the top.
  if (out.empty() && !blocks.empty()) blocks.erase(0, 1);
  return out + blocks;
}

// Returns a reference to a shared static null when the member is absent or `object` isn't an
// object, so callers need no checks of their own. Otherwise the reference points into `object`,
// which must outlive it.
const json& member(const json& object, std::string_view key) {
  static const json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string text_or_dash(const json& value) { return value.is_null() ? "-" : cell(value); }

// The library stores integers as signed or unsigned, and both are accepted. Negative numbers,
// fractions and other types show as "-"; the sign is checked before the cast, which would turn -1
// into a huge size.
std::string memory_cell(const json& value) {
  if (value.is_number_unsigned()) return format_bytes(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return format_bytes(static_cast<std::uint64_t>(value.get<std::int64_t>()));
  }
  return "-";
}

// The module's lifecycle state, in its own upper-case name in every listing; a host
// that answers with a lower-case status word is shown in the same case.
std::string state_cell(const json& module) {
  // A "state" that is a string wins; "status" is the fallback, and with neither the cell is "-".
  const json& state = member(module, "state");
  if (state.is_string()) return state_case(state.get<std::string>());
  return state_case(text_or_dash(member(module, "status")));
}

std::string restarts_cell(const json& value) { return value.is_number() ? dump(value) : "-"; }

}  // namespace

// An object whose members were all left out, such as {"error": null, "success": true}, would print
// nothing, so it prints "ok".
std::string format_reply(const json& reply) {
  if (reply.is_object()) {
    std::string text = format_object(reply);
    return text.empty() ? "ok\n" : text;
  }
  if (is_record_list(reply)) return format_records(reply);
  return cell(reply) + "\n";
}

std::string format_cell(const json& value) { return cell(value); }

std::string format_json(const json& reply) { return reply.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

std::optional<std::string> reply_refusal(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const json& success = member(reply, "success");
  const json& found = member(reply, "found");
  // "found" counts only when "success" is absent or null: {"success": true, "found": false} is no
  // refusal.
  const bool refused = success == false || (success.is_null() && found == false);
  if (!refused) return std::nullopt;
  const json& error = member(reply, "error");
  // A refusal without a text still yields one, so the caller can tell it from an accepted reply.
  return error.is_string() ? error.get<std::string>() : std::string("the host refused the request");
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit instead of running past the array, so the largest 64-bit value prints
  // as "16384.0 PiB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Part seconds are dropped, so 999 gives "0s". Zero units after the first shown one stay: 3600000
// gives "1h 0m 0s".
std::string format_duration_ms(std::uint64_t ms) {
  const std::uint64_t total = ms / 1000;
  const std::uint64_t days = total / 86400;
  const std::uint64_t hours = total / 3600 % 24;
  const std::uint64_t minutes = total / 60 % 60;
  const std::uint64_t seconds = total % 60;
  if (days > 0) return fmt::format("{}d {}h {}m {}s", days, hours, minutes, seconds);
  if (hours > 0) return fmt::format("{}h {}m {}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m {}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

bool version_less(std::string_view a, std::string_view b) {
  // Runs of digits compare as numbers, so 0.10.0 comes after 0.9.0.
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Both runs are compared as text without leading zeros, so no length of digits can overflow
      // an integer. At least one digit is kept, which leaves "0" comparable.
      std::string_view na = a.substr(i, ei - i);
      std::string_view nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number: "9" sorts before "10". At equal
      // length, text order is number order.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One side is used up here, and the one with less left sorts first: "1.0" before "1.0.1". Equal
  // versions give false, as a sort's ordering requires.
  return a.size() - i < b.size() - j;
}

std::string format_module_list(const json& modules) {
  const json& list = member(modules, "modules");
  if (!list.is_array() || list.empty()) return "No modules registered.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& module : list) {
    // The cell order must match the header below, and the sort relies on name and version being
    // cells 0 and 1.
    rows.push_back({text_or_dash(member(module, "name")), text_or_dash(member(module, "version")),
                    text_or_dash(member(module, "node")), text_or_dash(member(module, "runtime")),
                    state_cell(module), restarts_cell(member(module, "restarts")),
                    memory_cell(member(module, "memory_bytes")), text_or_dash(member(module, "provides"))});
  }
  // Sorting comes before the table cuts its cells, so long names are compared whole. Rows with
  // equal name and version keep the order of the reply.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a[0] != b[0]) return a[0] < b[0];
    return version_less(a[1], b[1]);
  });
  return format_table({"NAME", "VERSION", "NODE", "RUNTIME", "STATE", "RESTARTS", "MEMORY", "PROVIDES"}, rows,
                      kModuleListCellWidth);
}

std::string format_status(const json& status, const json& modules) {
  std::string mode = text_or_dash(member(status, "mode"));
  const json& uptime = member(status, "uptime_ms");
  const std::string up = uptime.is_number_unsigned() ? format_duration_ms(uptime.get<std::uint64_t>()) : "-";
  const json& loaded = member(status, "modules_loaded");
  const json& failed = member(status, "modules_failed");
  std::string health = text_or_dash(member(status, "health"));
  // The counts are added only when the host gave a loaded count: a health of "ok" with 1 loaded
  // and no failed count reads "ok (1 module, 0 failed)".
  if (loaded.is_number()) {
    health += fmt::format(" ({} module{}, {} failed)", dump(loaded), loaded == 1 ? "" : "s",
                          failed.is_number() ? dump(failed) : "0");
  }
  std::string out = fmt::format("Host:    kyr-host {}\nNode:    {} ({})\nUptime:  {}\nHealth:  {}\n",
                    text_or_dash(member(status, "version")), text_or_dash(member(status, "node_id")), mode, up, health);
  const json& list = member(modules, "modules");
  if (!list.is_array() || list.empty()) return out + "\nNo modules registered.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& module : list) {
    // Unlike the module list, these rows keep the reply's order, and their cells are not cut, so a
    // long last error shows in full.
    rows.push_back({text_or_dash(member(module, "name")), text_or_dash(member(module, "version")),
                    text_or_dash(member(module, "runtime")), state_cell(module),
                    restarts_cell(member(module, "restarts")), memory_cell(member(module, "memory_bytes")),
                    text_or_dash(member(module, "last_error"))});
  }
  return out + "\n" + format_table({"MODULE", "VERSION", "RUNTIME", "STATE", "RESTARTS", "MEMORY", "LAST ERROR"}, rows);
}

}  // namespace kyr::cli
