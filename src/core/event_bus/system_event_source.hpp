#pragma once
// The one identity under which the host publishes its own events ("sys" 1.0.0, no
// instance). No module is registered under it, so module deliveries of such events skip
// the message bus's sender rules; only publish_system can deliver one.
#include "core/event_bus/event.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core {

inline ModuleId system_event_source() { return ModuleId{"sys", "1.0.0", ""}; }

// An event the host raised: its identity and no caller context. `publish` refuses an event
// without a context, so a module cannot deliver one, whatever source it claims.
inline bool is_system_event(const Event& event) { return !event.context && event.source == system_event_source(); }

}  // namespace kyr::core
