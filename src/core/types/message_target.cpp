#include "core/types/message_target.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::core {

std::string MessageTarget::debug_string() const {
  struct Visitor {
    std::string operator()(const Service& s) const { return fmt::format("Service({})", debug_quote(s.name)); }
    std::string operator()(const Module& m) const { return fmt::format("Module({})", m.id.debug_string()); }
    std::string operator()(const Broadcast& b) const {
      return fmt::format("Broadcast({})", debug_quote(b.pattern));
    }
    std::string operator()(const Reply&) const { return "Reply"; }
    std::string operator()(const DynamicEndpoint& e) const {
      return fmt::format("DynamicEndpoint {{ endpoint_id: {} }}", debug_quote(e.endpoint_id));
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kyr::core
