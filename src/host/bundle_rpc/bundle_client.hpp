#pragma once
// Makes a bundle of known checksum available in this node's cache: from the cache when
// it is there, else from the peers, asked one after another in random order. Bytes are
// checked against the checksum before they are stored.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/transport/mesh_transport.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "host/bundle_rpc/bundle_rpc_error.hpp"

namespace kyr::host {

struct BundleClientOptions {
  // One peer's whole exchange; past it that peer has failed and the next is asked.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // A reply carrying more bytes than a peer may serve is that peer's failure.
  std::uint64_t max_bundle_bytes = 104'857'600;
};

class BundleClient {
 public:
  static std::shared_ptr<BundleClient> create(std::string node_id, std::shared_ptr<core::mesh::MeshTransport> transport,
                                              std::shared_ptr<BundleCache> cache, BundleClientOptions options = {});

  // The bundle file's path in the cache. Without `peers`, the connected peers are asked.
  // A peer that fails (transport error or time-out, empty data, an error reply, a reply
  // of another kind, too many bytes, bytes of another digest) is logged and the next
  // one is asked; after the last the result is the last peer's error.
  boost::asio::awaitable<BundleRpcResult<std::filesystem::path>> fetch_bundle_from_peers(
      std::string checksum, std::optional<std::vector<std::string>> peers = std::nullopt) const;

  // Those of `peers` that answer that they hold the bundle; a peer that fails to answer
  // holds nothing as far as this call knows.
  boost::asio::awaitable<std::vector<std::string>> peers_holding(std::string checksum,
                                                                 std::vector<std::string> peers) const;

  [[nodiscard]] const std::string& node_id() const { return node_id_; }
  [[nodiscard]] std::vector<std::string> connected_peers() const { return transport_->connected_peers(); }

 private:
  BundleClient(std::string node_id, std::shared_ptr<core::mesh::MeshTransport> transport,
               std::shared_ptr<BundleCache> cache, BundleClientOptions options)
      : node_id_(std::move(node_id)),
        transport_(std::move(transport)),
        cache_(std::move(cache)),
        options_(options) {}

  std::string node_id_;
  std::shared_ptr<core::mesh::MeshTransport> transport_;
  std::shared_ptr<BundleCache> cache_;
  BundleClientOptions options_;
};

}  // namespace kyr::host
