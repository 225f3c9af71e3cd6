#include "core/registry/mesh_registry_factory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/async/runtime.hpp"
#include "core/log/log.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/registry/direct_command_submitter.hpp"
#include "core/mesh/registry/raft_command_submitter.hpp"
#include "core/mesh/registry/registry_forwarding.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/registry/registry_client.hpp"
#include "core/registry/registry_request_handler.hpp"

namespace kyr::core::registry {

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh";

using QueryAnswer = mesh::registry::MeshResult<std::optional<core::ModuleMetadata>>;

boost::asio::awaitable<QueryAnswer> query_peers(ModuleId id, std::vector<std::string> peers,
                                                std::shared_ptr<mesh::registry::RegistryPeerLink> link) {
  auto answer = co_await mesh::registry::query_control_plane_registry(std::move(id), std::move(peers), std::move(link));
  if (!answer) co_return std::unexpected(mesh::registry::MeshRegistryError::network(std::move(answer.error())));
  co_return std::move(*answer);
}

// A worker: the registry client over the control-plane peers the node was started with.
mesh::MeshNodeRegistry worker_registry(const std::shared_ptr<mesh::MeshNode>& node) {
  RegistryClient::Options options;
  options.node_id = node->id();
  options.control_plane_peers = node->peer_list();
  auto client = std::make_shared<RegistryClient>(options);
  auto link = mesh::registry::transport_peer_link(node->capnp_transport());
  const auto& peers = options.control_plane_peers;
  client->set_query_callback(
      [peers, link](ModuleId id) { return query_peers(std::move(id), peers, link); });
  KYR_LOG_DEBUG(kTarget, fmt::format("Worker {} registry query callback configured for {} control plane peers",
                                     node->id(), peers.size()));
  client->set_write_callback(
      [peers, link](std::string text) { return mesh::registry::forward_registry_write(peers, std::move(text), link); });
  KYR_LOG_DEBUG(kTarget, fmt::format("Worker {} registry write callback configured for {} control plane peers",
                                     node->id(), peers.size()));
  return mesh::MeshNodeRegistry{std::move(client), nullptr};
}

// A node of this cluster: a member of the engine's configuration, a known peer, or a
// node the transport was given an address for (the workers).
KnownNode known_nodes(std::weak_ptr<mesh::MeshNode> weak) {
  return [weak](const std::string& id) {
    auto node = weak.lock();
    if (!node || id.empty() || id == node->id()) return false;
    if (auto raft = node->raft(); raft && raft->is_member(id)) return true;
    const auto peers = node->peer_list();
    if (std::ranges::find(peers, id) != peers.end()) return true;
    auto transport = node->capnp_transport();
    return transport && transport->lookup_peer_address(id).has_value();
  };
}

// Not a member of the lambda that calls it: the frame holds its own copy of the handle.
boost::asio::awaitable<void> wait_for_own_view(std::weak_ptr<mesh::registry::RegistryEventDrain> weak,
                                               std::uint64_t index) {
  auto drain = weak.lock();
  if (!drain) co_return;
  const auto bound = DistributedRegistryParts{}.view_wait;
  if (!co_await drain->wait_entry_applied(index, bound)) {
    KYR_LOG_WARN(kTarget, "Registry view has not applied the committed entry yet; reads on this node lag",
                 {{"index", index}, {"wait_ms", static_cast<std::int64_t>(bound.count())}});
  }
}

// What a node's registry is made of besides how its commands are submitted.
DistributedRegistryParts registry_parts(const std::shared_ptr<mesh::MeshNode>& node,
                                        std::shared_ptr<mesh::registry::RegistryState> state,
                                        std::shared_ptr<mesh::registry::CommandSubmitter> submitter,
                                        std::shared_ptr<mesh::registry::RegistryEventDrain> drain,
                                        std::function<std::uint64_t()> applied_watermark) {
  DistributedRegistryParts parts;
  parts.node_id = node->id();
  parts.state = std::move(state);
  parts.submitter = std::move(submitter);
  parts.storage = node->storage();
  parts.drain = std::move(drain);
  parts.applied_watermark = std::move(applied_watermark);
  parts.peers = [weak = std::weak_ptr<mesh::MeshNode>(node)] {
    auto n = weak.lock();
    return n ? n->peer_list() : std::vector<std::string>{};
  };
  return parts;
}

// A node without an engine (transport-only): its commands apply straight to its own
// state machine, as on a single node; it takes no forwarded writes.
boost::asio::awaitable<ResultOf<mesh::MeshNodeRegistry, std::string>> direct_registry(
    std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<mesh::registry::RegistryState> state,
    std::shared_ptr<mesh::registry::RegistryEventDrain> drain) {
  auto sm = node->shared_state_machine();
  if (!sm) co_return std::unexpected(std::string("State machine not initialized"));
  mesh::registry::DirectCommandSubmitter::Options options;
  options.state_machine = sm;
  options.blocking = &node->runtime().blocking_pool();
  options.wait_for_view = [weak = std::weak_ptr<mesh::registry::RegistryEventDrain>(drain)](std::uint64_t index) {
    return wait_for_own_view(weak, index);
  };
  auto parts = registry_parts(node, std::move(state),
                              std::make_shared<mesh::registry::DirectCommandSubmitter>(std::move(options)),
                              std::move(drain), [sm] { return sm->event_watermark(); });
  auto view = parts.state;
  auto opened = co_await DistributedRegistry::open(std::move(parts));
  if (!opened) co_return std::unexpected(opened.error().to_string());
  co_return mesh::MeshNodeRegistry{std::move(*opened), std::move(view)};
}

}  // namespace

mesh::MeshRegistryFactory distributed_registry_factory() {
  return [](std::shared_ptr<mesh::MeshNode> node)
             -> boost::asio::awaitable<ResultOf<mesh::MeshNodeRegistry, std::string>> {
    if (node->is_worker()) co_return worker_registry(node);
    mesh::KyrStateMachine* sm = node->state_machine();
    if (sm == nullptr) co_return std::unexpected(std::string("State machine not initialized"));
    auto state = std::make_shared<mesh::registry::RegistryState>(node->id(), mesh::registry::RegistryWatch::create(),
                                                                 mesh::registry::ServiceDiscovery::create());
    auto transport = node->capnp_transport();
    auto drain = mesh::registry::RegistryEventDrain::start(node->executor(), state, node->storage(), *sm);
    if (!node->raft()) co_return co_await direct_registry(node, std::move(state), std::move(drain));
    mesh::registry::RaftCommandSubmitter::Options options;
    options.node = node->node_record();
    options.transport = transport;
    options.forward_timeout = std::chrono::milliseconds(node->config().registry_forward_timeout_ms);
    // A write returns once this node's view holds it, also when the leader elsewhere
    // committed it: what was registered here is then placed here for every reader
    // on this node (reconciliation would otherwise take a started module for an orphan).
    options.wait_for_view = [weak = std::weak_ptr<mesh::registry::RegistryEventDrain>(drain)](std::uint64_t index) {
      return wait_for_own_view(weak, index);
    };
    auto submitter = std::make_shared<mesh::registry::RaftCommandSubmitter>(std::move(options));
    // Followers' proposals are served from here on; workers' writes once the registry is open.
    if (transport) {
      transport->set_registry_write_handler(std::make_shared<const mesh::RegistryWriteHandler>(
          mesh::registry::RaftCommandSubmitter::forwarded_submission_handler(submitter)));
    }
    auto parts = registry_parts(node, state, submitter, std::move(drain), [sm] { return sm->event_watermark(); });
    auto opened = co_await DistributedRegistry::open(std::move(parts));
    if (!opened) co_return std::unexpected(opened.error().to_string());
    if (transport) {
      std::weak_ptr<DistributedRegistry> weak = *opened;
      transport->set_registry_query_handler(std::make_shared<const mesh::RegistryQueryHandler>(registry_query_handler(weak)));
      KYR_LOG_DEBUG(kTarget, fmt::format("Control plane {} registered registry query handler", node->id()));
      transport->set_registry_write_handler(std::make_shared<const mesh::RegistryWriteHandler>(registry_write_handler(
          weak, known_nodes(node), mesh::registry::RaftCommandSubmitter::forwarded_submission_handler(submitter))));
    }
    co_return mesh::MeshNodeRegistry{std::move(*opened), std::move(state)};
  };
}

}  // namespace kyr::core::registry
