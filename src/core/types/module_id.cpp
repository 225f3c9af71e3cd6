#include "core/types/module_id.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::core {

std::string ModuleId::to_string() const {
  std::string out;
  out.reserve(name.size() + version.size() + instance.size() + 2);
  out.append(name).append(1, '@').append(version).append(1, '/').append(instance);
  return out;
}

std::string ModuleId::debug_string() const {
  return fmt::format("ModuleId {{ name: {}, version: {}, instance: {} }}", debug_quote(name),
                     debug_quote(version), debug_quote(instance));
}

}  // namespace kyr::core

std::size_t std::hash<kyr::core::ModuleId>::operator()(const kyr::core::ModuleId& id) const noexcept {
  // Combine the three texts so that ("ab","c") and ("a","bc") hash apart.
  std::size_t h = std::hash<std::string>{}(id.name);
  for (const std::string* part : {&id.version, &id.instance}) {
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}
