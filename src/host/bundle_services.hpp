#pragma once
// The bundle pieces of host start-up: the cache in <data dir>/bundle_cache, the peer
// bundle service and client on a node with a mesh transport, and the blob store factory.
// A cache that cannot be opened leaves the host without all of them (logged as warnings).
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/async/blocking_pool.hpp"
#include "core/mesh/transport/mesh_transport.hpp"
#include "host/blob_store.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "host/bundle_rpc/bundle_client.hpp"

namespace kyr::host {

struct BundleServices {
  std::shared_ptr<BundleCache> cache;                 // null: bundle loading unavailable
  std::shared_ptr<BundleClient> client;               // null without a transport or a cache
  std::shared_ptr<BlobStoreFactory> blob_store_factory;  // null without a cache
};

// Begins opening the cache of `data_dir` on the pool; start_bundle_services awaits it, so
// a start-up can do other work meanwhile.
BundleCache::Opening open_bundle_cache(core::BlockingPool& pool, const std::filesystem::path& data_dir);

boost::asio::awaitable<BundleServices> start_bundle_services(core::BlockingPool& pool, BundleCache::Opening cache,
                                                             std::shared_ptr<core::mesh::MeshTransport> transport,
                                                             std::string node_id);

}  // namespace kyr::host
