#pragma once
// The encoded event: one unpacked Cap'n Proto message in stream framing, which modules,
// peers and the retry loop receive.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/event_bus/event.hpp"

namespace kyr::core {

// Fails with "Invalid timestamp: {}" for a time before the epoch and "Failed to
// serialize: {}" when the writer fails.
std::expected<std::vector<std::uint8_t>, std::string> serialize_event(const Event& event);

// Reads an encoded event from untrusted bytes. The event has no context; a source without
// a colon, identifiers of the wrong length or a guarantee byte above 2 are refused with
// CoreError::Serialization.
Result<Event> deserialize_event(std::span<const std::uint8_t> bytes);

// "name:version", plus "/instance" when the instance is not empty.
std::string encoded_source(const ModuleId& id);

}  // namespace kyr::core
