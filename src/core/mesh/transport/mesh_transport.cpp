#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core::mesh {

boost::asio::awaitable<bool> MeshTransport::answer_bundle_has(std::string checksum) const {
  const auto handler = bundle_has_handler();
  if (!handler) co_return false;
  auto requester = checksum;
  co_return co_await (*handler)(std::move(checksum), std::move(requester));
}

boost::asio::awaitable<BundleFetchResponse> MeshTransport::answer_bundle_fetch(std::string checksum) const {
  const auto handler = bundle_fetch_handler();
  if (!handler) co_return BundleFetchResponse{};
  auto requester = checksum;
  co_return co_await (*handler)(std::move(checksum), std::move(requester));
}

}  // namespace kyr::core::mesh
