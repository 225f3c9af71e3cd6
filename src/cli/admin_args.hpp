#pragma once
// The request of `kyr admin <method> [--name value ...] [--json '{...}']`.
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/identity.hpp"

namespace kyr::cli {

// {"method": method} with one text member per `--name value` or `--name=value`
// (dashes in the name become underscores: --node-id gives "node_id") and the members
// of each `--json` object with their JSON types, later arguments winning. Fails with a
// usage text for a lone word, an option without a value, or a `--json` value that is
// not a JSON object. The method always comes from `method`.
[[nodiscard]] TextResult<nlohmann::json> admin_request(std::string_view method, std::span<const std::string> args);

}  // namespace kyr::cli
