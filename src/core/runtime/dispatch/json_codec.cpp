/*
 * Parses JSON requests, looks up typed parameters, converts bytes to and from base64 and
 * serialises results. A request goes through parse_json_params first, and the lookups then work on
 * the parsed value. They treat a missing parameter and one of the wrong type alike, and leave it
 * to the caller to turn that into an error with missing_field. No state is kept between calls.
 */
#include "core/runtime/dispatch/json_codec.hpp"

#include <fmt/format.h>

#include "core/formats/encoding.hpp"
#include "core/formats/json/parse.hpp"

namespace kyr::core::dispatch {

CallResult<JsonParams> parse_json_params(std::span<const std::uint8_t> request) {
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(fmt::format("Invalid JSON params: {}", parsed.error().to_string()));
  return std::move(*parsed);
}

std::optional<std::string> text_param(const JsonParams& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result points into `params`, so it is valid only while that value lives unchanged.
const JsonParams* array_param(const JsonParams& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("Missing '{}' field", key));
}

std::string encode_base64(std::span<const std::uint8_t> bytes) { return base64_encode(bytes); }

std::optional<Bytes> decode_base64(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    // Dropping these first lets the length check and the groups of four count only real
    // characters. A tab is kept and then fails as an unknown character.
    if (c != ' ' && c != '\r' && c != '\n') kept += c;
  }
  Bytes out;
  if (kept.empty()) return out;
  if (kept.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Zero lets padding pass the check for bad characters; the tests on the third and fourth
    // characters then decide how many bytes come out.
    if (c == '=') return 0;
    return -1;
  };
  out.reserve(kept.size() / 4 * 3);
  for (std::size_t i = 0; i < kept.size(); i += 4) {
    int v[4];
    for (int j = 0; j < 4; ++j) {
      v[j] = value(kept[i + j]);
      if (v[j] < 0) return std::nullopt;
    }
    // For "TWE=" the values are 19, 22, 4 and 0. They give 76 | 1 = 77, then (352 | 1) & 255 = 97,
    // and the "=" suppresses the third byte.
    out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
    if (kept[i + 2] != '=') out.push_back(static_cast<std::uint8_t>(((v[1] << 4) | (v[2] >> 2)) & 0xff));
    if (kept[i + 3] != '=') out.push_back(static_cast<std::uint8_t>(((v[2] << 6) | v[3]) & 0xff));
  }
  return out;
}

CallResult<Bytes> decode_base64_param(const JsonParams& params, std::string_view key) {
  auto text = text_param(params, key);
  if (!text) return Bytes{};
  auto bytes = decode_base64(*text);
  if (!bytes) return std::unexpected(fmt::format("Invalid base64 in '{}' field", key));
  return std::move(*bytes);
}

DispatchResult json_result_bytes(const nlohmann::json& value) {
  try {
    const auto text = value.dump();
    return Bytes(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("JSON serialization failed: {}", e.what()));
  }
}

}  // namespace kyr::core::dispatch
