#include "host/bundle_services.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "host/bundle_rpc/bundle_rpc_handler.hpp"

namespace kyr::host {

namespace {
constexpr std::string_view kTarget = "kyr_host";
}  // namespace

BundleCache::Opening open_bundle_cache(core::BlockingPool& pool, const std::filesystem::path& data_dir) {
  return BundleCache::start_open(pool, data_dir / "bundle_cache");
}

boost::asio::awaitable<BundleServices> start_bundle_services(core::BlockingPool& pool, BundleCache::Opening cache,
                                                             std::shared_ptr<core::mesh::MeshTransport> transport,
                                                             std::string node_id) {
  BundleServices services;
  auto opened = co_await BundleCache::finish_open(pool, std::move(cache));
  if (!opened) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to initialize bundle cache: {}", opened.error().to_string()));
    KYR_LOG_WARN(kTarget, "Bundle-based module loading will not be available");
    co_return services;
  }
  services.cache = std::move(*opened);
  if (transport) {
    register_bundle_rpc_handlers(*transport, services.cache, node_id);
    services.client = BundleClient::create(node_id, transport, services.cache);
    KYR_LOG_INFO(kTarget, "BundleClient initialized for peer-to-peer bundle distribution");
  }
  services.blob_store_factory = std::make_shared<BlobStoreFactory>(services.cache, services.client);
  co_return services;
}

}  // namespace kyr::host
