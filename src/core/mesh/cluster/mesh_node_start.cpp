#include "core/mesh/cluster/mesh_node.hpp"

namespace kyr::core::mesh {

boost::asio::awaitable<MeshResult<void>> MeshNode::start(std::vector<std::string> peers,
                                                         std::map<std::string, boost::asio::ip::tcp::endpoint> peer_addresses,
                                                         bool bootstrap) {
  co_return co_await start_mesh_node(shared_from_this(), std::move(peers), std::move(peer_addresses), bootstrap);
}

boost::asio::awaitable<MeshResult<void>> start_mesh_node(std::shared_ptr<MeshNode>, std::vector<std::string>,
                                                         std::map<std::string, boost::asio::ip::tcp::endpoint>, bool) {
  co_return std::unexpected(MeshError::configuration("start not built yet"));
}

boost::asio::awaitable<MeshResult<void>> shutdown_mesh_node(std::shared_ptr<MeshNode>) { co_return MeshResult<void>{}; }

}  // namespace kyr::core::mesh
