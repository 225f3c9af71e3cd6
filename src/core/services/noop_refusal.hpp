#pragma once
// The refusal texts of the no-op services, under their services names; the table itself
// lives in errors/ so that the event bus's stand-in shares it.
#include "core/errors/noop_refusal.hpp"

namespace kyr::core::services {

using ::kyr::core::noop_refusal;
using ::kyr::core::noop_refusal_text;
using ::kyr::core::NoopService;

}  // namespace kyr::core::services
