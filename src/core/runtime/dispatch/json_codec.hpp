#pragma once
// The conventions every JSON service call shares: parameters looked up in the parsed
// request, byte values as base64 text, and results written compactly with their object
// keys in ascending order.
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/dispatch/dispatch_side.hpp"

namespace kyr::core::dispatch {

using JsonParams = nlohmann::ordered_json;

// The request as one JSON value: "Invalid JSON params: {}" when it is not one.
[[nodiscard]] CallResult<JsonParams> parse_json_params(std::span<const std::uint8_t> request);

// Present only when `params` is an object holding `key` with a string value.
[[nodiscard]] std::optional<std::string> text_param(const JsonParams& params, std::string_view key);
// As text_param, for an array value.
[[nodiscard]] const JsonParams* array_param(const JsonParams& params, std::string_view key);

// "Missing '{key}' field".
[[nodiscard]] std::unexpected<std::string> missing_field(std::string_view key);

// RFC 4648 standard alphabet with padding, no line breaks.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);
// Lenient: spaces, CR and LF anywhere are dropped; "=" may stand anywhere and reads as 0
// except that a third or fourth "=" of a group ends that group's bytes.
[[nodiscard]] std::optional<Bytes> decode_base64(std::string_view text);
// An absent (or non-string) parameter is empty bytes; bad base64 fails with
// "Invalid base64 in '{key}' field".
[[nodiscard]] CallResult<Bytes> decode_base64_param(const JsonParams& params, std::string_view key);

// The compact text of `value`: "JSON serialization failed: {}" when a text in it is not
// UTF-8.
[[nodiscard]] DispatchResult json_result_bytes(const nlohmann::json& value);

}  // namespace kyr::core::dispatch
