#pragma once
// The request of `kyr admin <method> [--param value ...]`, checked against the host's
// table of admin methods before anything is sent.
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/identity.hpp"

namespace kyr::cli {

// {"method": method} with one member per `--param value` or `--param=value` (dashes in
// the name become underscores: --module-id gives "module_id"). A string parameter takes
// the text as it is, an integer one a decimal number, an object or array one JSON text
// of that kind, an "any" one JSON text or else the text itself. Fails with a usage text
// for a method the table lacks ("unknown method {}"), a parameter the method does not
// take, a value of the wrong kind, a required parameter left out, a lone word or an
// option without a value. Later arguments win.
[[nodiscard]] TextResult<nlohmann::json> admin_request(std::string_view method, std::span<const std::string> args);

// `kyr admin --help`: every method with its role, what it does and its parameters.
[[nodiscard]] std::string admin_help_text();

// The help of one method (`kyr admin <method> --help`); the method must be known.
[[nodiscard]] std::string admin_method_help_text(std::string_view method);

}  // namespace kyr::cli
