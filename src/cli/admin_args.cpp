#include "cli/admin_args.hpp"

#include <fmt/format.h>

namespace kyr::cli {

TextResult<nlohmann::json> admin_request(std::string_view method, std::span<const std::string> args) {
  nlohmann::json request = nlohmann::json::object();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) return core::fail(fmt::format("Unexpected argument '{}'", arg));
    arg.remove_prefix(2);
    std::string name;
    std::string value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      name = arg;
      if (i + 1 >= args.size()) return core::fail(fmt::format("Option '--{}' needs a value", name));
      value = args[++i];
    }
    if (name.empty()) return core::fail(fmt::format("Unexpected argument '{}'", args[i]));
    if (name == "json") {
      nlohmann::json extra = nlohmann::json::parse(value, nullptr, false);
      if (extra.is_discarded() || !extra.is_object()) {
        return core::fail(fmt::format("--json needs a JSON object, got '{}'", value));
      }
      for (auto& [key, member] : extra.items()) request[key] = std::move(member);
      continue;
    }
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    request[name] = std::move(value);
  }
  request["method"] = std::string(method);
  return request;
}

}  // namespace kyr::cli
