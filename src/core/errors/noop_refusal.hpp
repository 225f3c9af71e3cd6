#pragma once
// The refusal texts of the no-op services: a module without a service's capability gets
// a stand-in whose calls fail with CapabilityNotDeclared and a text naming the missing
// capability and the manifest lines that grant it. Kept here, below both the services
// and the event bus, so that each of their stand-ins can use it.
#include <cstdint>
#include <string_view>

#include "core/errors/core_error.hpp"

namespace kyr::core {

enum class NoopService : std::uint8_t { KvStore, LocalStore, BlobStore, EventBus, MessageBus, Assets };

// The exact text, without a trailing line break.
std::string_view noop_refusal_text(NoopService service);

// CapabilityNotDeclared carrying the service's text.
CoreError noop_refusal(NoopService service);

}  // namespace kyr::core
