#pragma once
// The peer bundle service: answers other nodes' has and fetch requests from the bundle
// cache, under one rate limit per requested checksum. Neither handler fails: every
// outcome is an ordinary answer (false, or not found).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/mesh/transport/mesh_transport.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "host/bundle_rpc/bundle_rate_limiter.hpp"
#include "host/bundle_rpc/read_slots.hpp"

namespace kyr::host {

// The largest bundle served to a peer (100 MiB).
inline constexpr std::uint64_t kMaxServedBundleBytes = 104'857'600;

struct BundleServiceOptions {
  BundleRateLimiterOptions limiter;
  // Bundles read into memory for peers at once; further fetches wait their turn.
  std::size_t concurrent_reads = 4;
};

// What both handlers share.
struct BundleService {
  std::string node_id;
  std::shared_ptr<BundleCache> cache;
  std::shared_ptr<BundleRateLimiter> limiter;
  std::shared_ptr<ReadSlots> read_slots;
};

boost::asio::awaitable<bool> handle_bundle_has(std::shared_ptr<const BundleService> service, std::string checksum,
                                               std::string requester);
boost::asio::awaitable<core::mesh::BundleFetchResponse> handle_bundle_fetch(
    std::shared_ptr<const BundleService> service, std::string checksum, std::string requester);

// Builds a fresh limiter and both handlers and stores them in the transport's slots
// (fetch first, then has).
void register_bundle_rpc_handlers(core::mesh::MeshTransport& transport, std::shared_ptr<BundleCache> cache,
                                  std::string node_id, BundleServiceOptions options = {});

}  // namespace kyr::host
