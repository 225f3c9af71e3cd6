#include "host/environment.hpp"

#include "core/formats/utf8.hpp"

extern char** environ;  // NOLINT: POSIX

namespace kyr::host {

Environment Environment::process() {
  Vars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::raw(std::string_view name) const {
  // The C library answers getenv with the first entry of a name; do the same.
  for (const auto& [n, v] : vars_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto v = raw(name);
  if (v && !core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace kyr::host
