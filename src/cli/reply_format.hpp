#pragma once
// How the client prints what the host answered: aligned text by default, the JSON
// itself with --json, and the listings of `kyr status` and `kyr module list`.
#include <cstdint>
#include <optional>
#include <string>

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

// The table of a listModules reply.
[[nodiscard]] std::string format_module_list(const nlohmann::json& modules);

// One table cell: a text as it is, null as "-", a list of texts joined by ", " ("-"
// when empty), anything else as compact JSON.
[[nodiscard]] std::string format_cell(const nlohmann::json& value);

// 1536 -> "1.5 KiB"; below 1 KiB in bytes.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);
// 93784000 -> "1d 2h 3m 4s", leading zero units left out.
[[nodiscard]] std::string format_duration_ms(std::uint64_t ms);

}  // namespace kyr::cli
