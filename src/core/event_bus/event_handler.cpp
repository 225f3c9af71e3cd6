/*
 * Renders a handler for log lines by its alternative's position in the variant, so reordering the
 * alternatives would change the text.
 */
#include "core/event_bus/event_handler.hpp"

namespace kyr::core {

std::string EventHandler::debug_string() const {
  switch (target.index()) {
    case 0:
      return "Module(" + std::get<Module>(target).module.to_string() + ")";
    case 1:
      return "Callback(<fn>)";
    case 2:
      return "AsyncCallback(<async fn>)";
    default:
      return "Channel(<sender>)";
  }
}

}  // namespace kyr::core
