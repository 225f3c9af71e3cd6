/*
 * Turns a mesh error into text by putting a prefix chosen by its kind before the message.
 */
#include "core/mesh/cluster/mesh_error.hpp"

#include <fmt/format.h>

namespace kyr::core::mesh {

std::string MeshError::to_string() const {
  switch (kind_) {
    case Kind::Storage: return fmt::format("Storage error: {}", message_);
    case Kind::NotLeader: return fmt::format("Not leader: {}", message_);
    case Kind::Consensus: return fmt::format("Consensus error: {}", message_);
    case Kind::Configuration: return fmt::format("Configuration error: {}", message_);
    case Kind::Network: return fmt::format("Network error: {}", message_);
    case Kind::ModuleReload: return fmt::format("Module reload error: {}", message_);
  }
  // Reached only if kind_ matches no enumerator; a new kind without a case would lose its prefix
  // here.
  return message_;
}

}  // namespace kyr::core::mesh
