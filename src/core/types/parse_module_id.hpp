#pragma once
// Reading a module id from its display text.
#include <string_view>

#include "core/types/module_id.hpp"

namespace kyr::core {

// name@version/instance gives all three parts. Without "@" the text is the name, the
// version "1.0.0" and the instance a fresh random UUID; with "@" but without exactly
// one "/" after it, the rest is the version and the instance a fresh UUID. Text after
// a second "@" is ignored. Never fails.
[[nodiscard]] ModuleId parse_module_id(std::string_view text);

// What a text without an instance gets. A replicated apply reads with `Empty`: every
// node must arrive at the same id.
enum class MissingInstance { Random, Empty };
[[nodiscard]] ModuleId parse_module_id(std::string_view text, MissingInstance missing);

}  // namespace kyr::core
