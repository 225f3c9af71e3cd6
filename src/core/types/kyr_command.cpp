#include "core/types/kyr_command.hpp"

#include "core/types/record_fields.hpp"

namespace kyr::core {

std::string_view KyrCommand::variant_name(std::size_t index) {
  constexpr const auto& names = fields::VariantNames<Variant>::value;
  return index < names.size() ? names[index] : std::string_view{};
}

}  // namespace kyr::core
