#pragma once
// Helpers of the registry rows (the operations are SqliteStorage's): the module key
// and the member table of the stored ModuleMetadata form.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/types/module_id.hpp"

namespace kyr::core::mesh {

// name@version/instance.
std::string module_key(const ModuleId& id);

// Splits at the first "@", then at the first "/" after it. Never fails: without "@"
// the version is "1.0.0", without a "/" after it the instance is a new random UUID.
ModuleId parse_module_key(std::string_view key);

// The index of a ModuleMetadata member in declaration order ("name" 0 ... "ext" 13);
// 14 for a name that is none of them (exact, case-sensitive).
std::size_t module_metadata_field(std::string_view name);

}  // namespace kyr::core::mesh
