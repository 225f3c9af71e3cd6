#include "core/event_bus/request_context.hpp"

#include <cstring>

#include "core/formats/uuid.hpp"

namespace kyr::core {

RequestContext RequestContext::make(ModuleId module, std::vector<std::string> capabilities, std::string request_id) {
  RequestContext c;
  c.module = std::move(module);
  c.capability_set = {capabilities.begin(), capabilities.end()};
  c.capabilities = std::move(capabilities);
  c.request_id = std::move(request_id);
  c.created_at = std::chrono::system_clock::now();
  // Trace ids need no secrecy; a v4 UUID's random bytes are enough.
  c.trace_id = Uuid::new_v4().as_bytes();
  const auto span = Uuid::new_v4().as_bytes();
  std::memcpy(c.span_id.data(), span.data(), c.span_id.size());
  return c;
}

}  // namespace kyr::core
