#pragma once
// A control-plane node's answers to its workers: module lookups (kind 8) from the
// node's registry, and registry writes (kind 9) applied through it. The write channel
// also carries proposals that followers hand to the leader; those go to `submissions`.
//
// A worker's write is taken only from a node the cluster knows (the id the
// connection's handshake authenticated, never one named in the payload), and a
// removal or health report only for a module placed on that node. Refusals read
// "Registry write refused: {}".
#include <functional>
#include <memory>
#include <string>

#include "core/mesh/transport/mesh_transport.hpp"
#include "core/registry/distributed_registry.hpp"

namespace kyr::core::registry {

// Whether a sender is a node of this cluster.
using KnownNode = std::function<bool(const std::string& node_id)>;

[[nodiscard]] mesh::RegistryQueryHandler registry_query_handler(std::weak_ptr<DistributedRegistry> registry);

[[nodiscard]] mesh::RegistryWriteHandler registry_write_handler(std::weak_ptr<DistributedRegistry> registry,
                                                                KnownNode known, mesh::RegistryWriteHandler submissions);

// The worker-write half alone (tests and fuzzing drive it without a transport).
boost::asio::awaitable<mesh::HandlerOutcome> apply_worker_write(DistributedRegistry& registry, std::string payload,
                                                                std::string sender);

}  // namespace kyr::core::registry
