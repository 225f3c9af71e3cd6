#pragma once
// How the client prints what the host answered: aligned text by default, the JSON
// itself with --json, and the listings of `kyr status` and `kyr module list`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyr::cli {

// The reply as text: scalar members as aligned "name  value" lines, lists of records
// as tables, nested records indented below their name. "success": true, "found": true
// and "error": null say nothing and are left out.
[[nodiscard]] std::string format_reply(const nlohmann::json& reply);

// The reply as indented JSON (invalid UTF-8 replaced), line feed included.
[[nodiscard]] std::string format_json(const nlohmann::json& reply);

// The refusal text of a reply: its "error" when "success" is false (or, for replies
// that carry "found" instead, when that is false), else none.
[[nodiscard]] std::optional<std::string> reply_refusal(const nlohmann::json& reply);

// One screen from a getStatus reply and a listModules reply.
[[nodiscard]] std::string format_status(const nlohmann::json& status, const nlohmann::json& modules);

// Columns a cell of the module list shows at most: the host's own module provides a
// few dozen services, which would make every row of the table screens wide.
inline constexpr std::size_t kModuleListCellWidth = 60;

// The table of a listModules reply, sorted by name, then version (digits as numbers);
// cells cut at kModuleListCellWidth (the JSON reply keeps them whole).
[[nodiscard]] std::string format_module_list(const nlohmann::json& modules);

// Whether version `a` sorts before `b`: runs of digits compare as numbers, the rest
// character by character.
[[nodiscard]] bool version_less(std::string_view a, std::string_view b);

// One table cell: a text as it is, null as "-", a list of texts joined by ", " ("-"
// when empty), anything else as compact JSON.
[[nodiscard]] std::string format_cell(const nlohmann::json& value);

// 1536 -> "1.5 KiB"; below 1 KiB in bytes.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);
// 93784000 -> "1d 2h 3m 4s", leading zero units left out.
[[nodiscard]] std::string format_duration_ms(std::uint64_t ms);

}  // namespace kyr::cli
