// The joining node's requests to its seed peers.
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/transport/capnp_transport.hpp"

namespace kyr::core::mesh {

boost::asio::awaitable<void> send_cluster_join_requests(MeshNode& node, const std::vector<std::string>& peers,
                                                        std::uint64_t attempt) {
  // JOIN-CODEC: the `__cluster_join` payload and message come from system_messages.hpp
  // (encode_cluster_join_request, cluster_join_message) once that file is merged.
  KYR_LOG_INFO("kyr_core::mesh", fmt::format("Node {} sending join requests to {} seed peers (attempt {})", node.id(),
                                             peers.size(), attempt));
  co_return;
}

}  // namespace kyr::core::mesh
