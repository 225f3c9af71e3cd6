#pragma once
// The error of fetching a bundle from peers.
#include <expected>
#include <string>
#include <variant>

#include "core/mesh/transport/transport_error.hpp"
#include "host/bundle_cache/bundle_cache_error.hpp"

namespace kyr::host {

class BundleRpcError {
 public:
  enum class Kind { AllPeersFailed, NoPeersAvailable, Network, Rpc, Cache, ChecksumMismatch, Transport };
  struct Mismatch {
    std::string expected;
    std::string computed;
  };

  static BundleRpcError all_peers_failed() { return {Kind::AllPeersFailed, std::monostate{}}; }
  static BundleRpcError no_peers_available() { return {Kind::NoPeersAvailable, std::monostate{}}; }
  static BundleRpcError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static BundleRpcError rpc(std::string m) { return {Kind::Rpc, std::move(m)}; }
  static BundleRpcError cache(BundleCacheError e) { return {Kind::Cache, std::move(e)}; }
  static BundleRpcError checksum_mismatch(std::string expected, std::string computed) {
    return {Kind::ChecksumMismatch, Mismatch{std::move(expected), std::move(computed)}};
  }
  static BundleRpcError transport(core::mesh::TransportError e) { return {Kind::Transport, std::move(e)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;

 private:
  BundleRpcError(Kind kind,
                 std::variant<std::monostate, std::string, BundleCacheError, Mismatch, core::mesh::TransportError> p)
      : kind_(kind), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::monostate, std::string, BundleCacheError, Mismatch, core::mesh::TransportError> payload_;
};

template <class T>
using BundleRpcResult = std::expected<T, BundleRpcError>;

}  // namespace kyr::host
