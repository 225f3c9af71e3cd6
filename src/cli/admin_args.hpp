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

// "unknown method {}" with where the methods are listed and the nearest method names.
[[nodiscard]] std::string unknown_method_text(std::string_view method);

// "Unexpected argument '{}'": admin_request's refusal of a lone word.
[[nodiscard]] std::string unexpected_argument_text(std::string_view arg);

// What to add to that refusal when the lone word came right after `--json` (the output
// flag, which takes no value): the options the word means for `method` when it is an
// object of the method's parameters, else the method's first JSON parameter with the
// word as its value: " (--json takes no value: did you mean --payload '...'?)".
[[nodiscard]] std::string json_value_hint(std::string_view method, std::string_view value);

// `kyr admin --help`: every method with its role, what it does and its parameters.
[[nodiscard]] std::string admin_help_text();

// The help of one method (`kyr admin <method> --help`); the method must be known.
[[nodiscard]] std::string admin_method_help_text(std::string_view method);

}  // namespace kyr::cli
