#include "host/bundle_rpc/bundle_rpc_error.hpp"

#include <fmt/format.h>

namespace kyr::host {

std::string BundleRpcError::to_string() const {
  switch (kind_) {
    case Kind::AllPeersFailed: return "All peers failed to provide bundle";
    case Kind::NoPeersAvailable: return "No peers available";
    case Kind::Network: return fmt::format("Network error: {}", std::get<std::string>(payload_));
    case Kind::Rpc: return fmt::format("RPC error: {}", std::get<std::string>(payload_));
    case Kind::Cache: return fmt::format("Cache error: {}", std::get<BundleCacheError>(payload_).to_string());
    case Kind::ChecksumMismatch: {
      const auto& m = std::get<Mismatch>(payload_);
      return fmt::format("Checksum mismatch: expected {}, got {}", m.expected, m.computed);
    }
    case Kind::Transport:
      return fmt::format("Transport error: {}", std::get<core::mesh::TransportError>(payload_).to_string());
  }
  return {};
}

}  // namespace kyr::host
