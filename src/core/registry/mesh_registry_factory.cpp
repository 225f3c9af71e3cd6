#include "core/registry/mesh_registry_factory.hpp"

#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/registry/raft_command_submitter.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/registry/distributed_registry.hpp"

namespace kyr::core::registry {

mesh::MeshRegistryFactory distributed_registry_factory() {
  return [](std::shared_ptr<mesh::MeshNode> node)
             -> boost::asio::awaitable<ResultOf<mesh::MeshNodeRegistry, std::string>> {
    mesh::KyrStateMachine* sm = node->state_machine();
    if (sm == nullptr) co_return std::unexpected(std::string("State machine not initialized"));
    auto state = std::make_shared<mesh::registry::RegistryState>(node->id(), mesh::registry::RegistryWatch::create(),
                                                                 mesh::registry::ServiceDiscovery::create());
    auto transport = node->capnp_transport();
    mesh::registry::RaftCommandSubmitter::Options options;
    options.node = node->node_record();
    options.transport = transport;
    auto submitter = std::make_shared<mesh::registry::RaftCommandSubmitter>(std::move(options));
    if (transport) {
      transport->set_registry_write_handler(std::make_shared<const mesh::RegistryWriteHandler>(
          mesh::registry::RaftCommandSubmitter::forwarded_submission_handler(submitter)));
    }
    DistributedRegistryParts parts;
    parts.node_id = node->id();
    parts.state = state;
    parts.submitter = submitter;
    parts.storage = node->storage();
    parts.drain = mesh::registry::RegistryEventDrain::start(node->executor(), state, node->storage(), *sm);
    parts.applied_watermark = [sm] { return sm->event_watermark(); };
    parts.peers = [weak = std::weak_ptr<mesh::MeshNode>(node)] {
      auto n = weak.lock();
      return n ? n->peer_list() : std::vector<std::string>{};
    };
    auto opened = co_await DistributedRegistry::open(std::move(parts));
    if (!opened) co_return std::unexpected(opened.error().to_string());
    co_return mesh::MeshNodeRegistry{std::move(*opened), std::move(state)};
  };
}

}  // namespace kyr::core::registry
