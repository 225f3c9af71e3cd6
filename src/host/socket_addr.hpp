#pragma once
// The socket address lives with the shared records, where the mesh storage reads it too.
#include "core/types/socket_addr.hpp"

namespace kyr::host {

using core::parse_unsigned;
using core::SocketAddr;

}  // namespace kyr::host
