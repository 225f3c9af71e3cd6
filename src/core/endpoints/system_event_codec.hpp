#pragma once
// The payloads of the host's system events: one Cap'n Proto `SystemEvent` message in
// stream framing, kind 2 (module unloaded), 8 (endpoint registered) or 9 (removed).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/endpoints/endpoint_registry.hpp"

namespace kyr::core::endpoints {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t system_event_seconds(std::chrono::system_clock::time_point now);

// None when the message cannot be written (nothing is then published).
std::optional<std::vector<std::uint8_t>> encode_endpoint_removed(std::uint64_t seconds, std::string_view endpoint_id,
                                                                 std::string_view reason);
// Kind 2; `module_id` is the id's display text, `seconds` goes into both data words.
std::optional<std::vector<std::uint8_t>> encode_module_unloaded(std::uint64_t seconds, std::uint16_t reason,
                                                                std::string_view module_id, std::string_view node_id);
std::optional<std::vector<std::uint8_t>> encode_endpoint_registered(std::uint64_t seconds,
                                                                    const EndpointRecord& record);

}  // namespace kyr::core::endpoints
