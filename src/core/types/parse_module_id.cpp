#include "core/types/parse_module_id.hpp"

#include <string>

#include "core/formats/uuid.hpp"

namespace kyr::core {

ModuleId parse_module_id(std::string_view text) { return parse_module_id(text, MissingInstance::Random); }

ModuleId parse_module_id(std::string_view text, MissingInstance missing) {
  auto fresh = [missing] { return missing == MissingInstance::Random ? Uuid::new_v4().to_string() : std::string(); };
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    return ModuleId{std::string(text), "1.0.0", fresh()};
  }
  std::string_view rest = text.substr(at + 1);
  // Only the piece up to a second '@' counts.
  if (auto second = rest.find('@'); second != std::string_view::npos) rest = rest.substr(0, second);
  ModuleId id{std::string(text.substr(0, at)), {}, {}};
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos && rest.find('/', slash + 1) == std::string_view::npos) {
    id.version = std::string(rest.substr(0, slash));
    id.instance = std::string(rest.substr(slash + 1));
  } else {
    id.version = std::string(rest);
    id.instance = fresh();
  }
  return id;
}

}  // namespace kyr::core
