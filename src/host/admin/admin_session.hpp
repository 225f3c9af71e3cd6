#pragma once
// The authenticated session of one admin connection, fixed at the handshake and handed
// with every request to the dispatcher and the admin methods.
#include <chrono>
#include <string>

#include "core/types/operator_entry.hpp"

namespace kyr::host {

struct AdminSession {
  std::string public_key;  // 64 lowercase hex digits
  core::Role role = core::Role::Viewer;
  std::string session_id;  // random version-4 UUID text
  std::chrono::system_clock::time_point authenticated_at{};
};

}  // namespace kyr::host
