#pragma once
// TEMPORARY stand-in until the encoder lands on main.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/event_bus/event.hpp"

namespace kyr::core {
std::expected<std::vector<std::uint8_t>, std::string> serialize_event(const Event& event);
}
