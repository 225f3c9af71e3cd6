#include "core/events/event_codec.hpp"
namespace kyr::core {
std::expected<std::vector<std::uint8_t>, std::string> serialize_event(const Event& event) {
  if (event.timestamp < std::chrono::system_clock::time_point{}) return std::unexpected("Invalid timestamp: before epoch");
  return std::vector<std::uint8_t>(event.topic.begin(), event.topic.end());
}
}
