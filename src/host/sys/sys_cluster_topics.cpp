// The cluster topics (the mesh as this node sees it) and the endpoint topics (dynamic
// endpoints a module registers for itself).
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/transport/mesh_transport.hpp"
#include "core/types/socket_addr.hpp"
#include "core/types/parse_module_id.hpp"
#include "host/sys/sys_module.hpp"
#include "host/sys/sys_wire.hpp"
#include "schema/system_request.capnp.h"

namespace kyr::host::sys {

namespace asio = boost::asio;

namespace {

// Where a node listens, as this node knows it: its own listen address, the address its
// transport has for a peer, the address of a configured seed, else "unknown".
asio::awaitable<std::string> address_of(const SysModule& module, const std::string& node) {
  // This node's id is answered from the configuration, so asking about itself needs no transport
  // and no entry in the peer list.
  if (node == module.node_id) co_return module.config->listen_addr.to_string();
  // The transport's own address for a peer is preferred to the configured seed text. With no
  // transport, or no address known there for this node, control falls through to the seed list.
  if (auto transport = co_await module.mesh->transport()) {
    if (auto at = co_await transport->peer_address(node)) co_return core::SocketAddr{at->address(), at->port()}.to_string();
  }
  for (const auto& peer : co_await module.mesh->peers()) {
    // A seed reads id@address: for node "n2" the entry "n2@hostb:7000" splits at index 2 and
    // yields "hostb:7000". An entry without '@' carries no address and is passed over, even when
    // its whole text equals the node id.
    const auto at = peer.find('@');
    if (at != std::string::npos && std::string_view(peer).substr(0, at) == node) co_return peer.substr(at + 1);
  }
  // Not an error: callers put this word into the reply as it is, so one unresolvable node does not
  // fail the whole request.
  co_return std::string("unknown");
}

}  // namespace

// Answers the three cluster topics. Each branch awaits everything it needs first and only then
// calls build_reply, because the builder callback is a plain lambda and cannot co_await. Expects
// module.mesh, module.config and module.registry to be set. The sender's permission is not looked
// at here; handle_sys_request has checked it before the call.
asio::awaitable<SysResult> handle_cluster_topic(const SysModule& module, const SysRequest& request) {
  const std::string_view topic = request.topic;
  const auto address = module.config->listen_addr.to_string();
  if (topic == "sys.cluster.nodes") {
    // Read once and stamped on every entry, so last-seen is the time of this reply and not of a
    // contact with the peer.
    const auto now = unix_now_secs(module);
    // This node goes first under its bare id, and the peers follow in the order the mesh lists
    // them. The reply therefore has one entry even when there are no peers.
    std::vector<std::string> entries{module.mesh->node_id()};
    for (auto& peer : co_await module.mesh->peers()) entries.push_back(std::move(peer));
    const auto leader = co_await module.mesh->get_leader_id();
    auto listed = co_await module.registry->list_modules();
    // A registry that cannot be read gives a module count of 0 here and the node list is still
    // answered. A caller cannot tell that 0 from an empty registry.
    const auto module_count = listed ? static_cast<std::uint32_t>(listed->size()) : 0U;
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      auto list = root.initClusterNodes().initNodes(static_cast<unsigned>(entries.size()));
      for (unsigned i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        auto out = list[i];
        out.setNodeId(text_of(entry));
        // Only this node's own entry gets the configured listen address and the module count. Peer
        // entries carry 0 modules, as nothing here asks a peer for its number.
        if (entry == module.node_id) {
          out.setAddress(text_of(address));
          out.setModuleCount(module_count);
        } else {
          // The same id@address form that address_of reads: "n2@hostb:7000" gives "hostb:7000",
          // and an entry without '@' gives "unknown". The node id field above keeps the full entry
          // text.
          const auto at = entry.find('@');
          const auto peer_address = at == std::string::npos ? std::string("unknown") : entry.substr(at + 1);
          out.setAddress(text_of(peer_address));
          out.setModuleCount(0);
        }
        out.setRole(leader && *leader == entry ? schema::NodeRole::LEADER : schema::NodeRole::FOLLOWER);
        out.setState(0);
        out.setLastSeen(now);
      }
    });
  }
  if (topic == "sys.cluster.leader") {
    const auto now = unix_now_secs(module);
    const auto leader = co_await module.mesh->get_leader_id();
    const auto raft = co_await module.mesh->raft_metrics();
    // Without raft metrics the term is reported as 0; the leader is still named if the mesh knows
    // one.
    const std::uint64_t term = raft ? raft->current_term : 0;
    std::string leader_address;
    // Resolved before the reply is built, since address_of may have to wait for the transport or
    // the peer list.
    if (leader) leader_address = co_await address_of(module, *leader);
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      auto out = root.initClusterLeader();
      out.setFound(leader.has_value());
      // With no leader only the found flag is written, and the leader struct is left
      // uninitialised. Readers must test found before they use the leader fields.
      if (!leader) return;
      auto info = out.initLeader();
      info.setLeaderId(text_of(*leader));
      info.setAddress(text_of(leader_address));
      info.setTerm(term);
      info.setTimestamp(now);
    });
  }
  if (topic == "sys.cluster.status") {
    const auto size = co_await module.mesh->cluster_size();
    const auto leader = co_await module.mesh->get_leader_id();
    const auto raft = co_await module.mesh->raft_metrics();
    // An unknown leader becomes an empty id. Unlike the leader topic, this reply has no found
    // flag, so the empty text is the only sign.
    const std::string leader_text = leader.value_or("");
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      auto status = root.initClusterStatus().initStatus();
      status.setClusterSize(size);
      status.setLeaderId(text_of(leader_text));
      status.setState(0);
      status.setTerm(raft ? raft->current_term : 0);
      // Two cases end in 0: no raft metrics at all, and metrics without a last log index. The
      // value alone does not tell them apart.
      status.setLastLogIndex(raft ? raft->last_log_index.value_or(0) : 0);
    });
  }
  // handle_sys_request passes on just the three topics above, so this answers a direct caller with
  // some other topic.
  co_return std::unexpected(fmt::format("Unknown topic: {}", topic));
}

namespace {

// The register request copied into owned strings, so that the values outlive the message reader,
// which exists only inside the decode callback.
struct RegisterFields {
  // Empty when the request set no TTL, which keeps "no TTL" distinct from a TTL of 0 seconds.
  std::optional<std::uint64_t> ttl_secs;
  std::string topic_pattern;
  std::string required_capability;
  std::string description;
};

// The common prefix for a payload that does not decode, shared by the three endpoint topics.
std::string invalid(const std::string& inner) { return fmt::format("Invalid request: {}", inner); }

}  // namespace

// Registers, removes and lists dynamic endpoints. A refusal by the endpoint registry is logged
// with the sender and returned as the error text, so the requester and the log see the same
// reason. Identity comes from request.sender throughout, never from the payload.
asio::awaitable<SysResult> handle_endpoint_topic(const SysModule& module, const SysRequest& request) {
  const std::string_view topic = request.topic;
  const auto& registry = module.endpoint_registry;
  // Tested before the topic, so without an endpoint registry every topic that comes here gets this
  // same error.
  if (!registry) co_return std::unexpected(std::string("Endpoint registry not configured"));
  const auto owner_text = request.sender.to_string();

  if (topic == "sys.endpoints.register") {
    auto fields = decode_request<schema::EndpointRegisterRequest>(
        request.payload, "EndpointRegisterRequest",
        [](schema::EndpointRegisterRequest::Reader root) -> std::expected<RegisterFields, std::string> {
          RegisterFields f;
          // The flag decides, not the number: flag set with 0 seconds passes on a TTL of 0, flag
          // unset passes on none whatever the seconds field holds.
          if (root.getHasTtl()) f.ttl_secs = root.getTtlSecs();
          auto pattern = text_field("topic_pattern", [&] { return root.getTopicPattern(); });
          // The first text field that cannot be read ends the decoding with its error; the later
          // ones are not looked at.
          if (!pattern) return std::unexpected(pattern.error());
          auto capability = text_field("required_capability", [&] { return root.getRequiredCapability(); });
          if (!capability) return std::unexpected(capability.error());
          auto description = text_field("description", [&] { return root.getDescription(); });
          if (!description) return std::unexpected(description.error());
          f.topic_pattern = std::move(*pattern);
          f.required_capability = std::move(*capability);
          f.description = std::move(*description);
          return f;
        });
    if (!fields) co_return std::unexpected(invalid(fields.error()));
    core::endpoints::EndpointRegistration registration;
    // The owner is the sender of the message, so a module cannot name another module as owner
    // through the request. The node id below is likewise this node's own and not a request field.
    registration.owner = request.sender;
    registration.topic_pattern = std::move(fields->topic_pattern);
    registration.required_capability = std::move(fields->required_capability);
    // An empty description is stored as none. The list topic turns none back into empty text, so
    // the requester sees no difference.
    if (!fields->description.empty()) registration.description = std::move(fields->description);
    registration.ttl_secs = fields->ttl_secs;
    registration.node_id = module.node_id;
    // A coroutine lambda's captures live in the lambda object and not in the coroutine frame. This
    // one captures nothing and takes the registry and the id by value, so both stay alive across
    // the co_await even if the lambda object is gone by then.
    auto provides = [](std::shared_ptr<core::registry::ModuleRegistry> r,
                       core::ModuleId id) -> asio::awaitable<std::vector<std::string>> {
      auto caps = co_await r->get_capabilities(std::move(id));
      // A failed lookup and a module without a capability record both count as providing nothing.
      if (!caps || !*caps) co_return std::vector<std::string>{};
      co_return std::move((*caps)->provides);
    };
    // An ordinary lambda around the coroutine above. It owns a shared reference to the module
    // registry, so the endpoint registry can call it without relying on this function's locals.
    core::endpoints::ProvidesLookup lookup = [registry = module.registry, provides](core::ModuleId id) {
      return provides(registry, std::move(id));
    };
    auto registered = co_await registry->register_endpoint(std::move(registration), std::move(lookup));
    if (!registered) {
      const auto error = registered.error().to_string();
      KYR_LOG_WARN(kSysLogTarget, "Failed to register endpoint", {{"module", owner_text}, {"error", error}});
      co_return std::unexpected(fmt::format("Registration failed: {}", error));
    }
    KYR_LOG_INFO(kSysLogTarget, "Dynamic endpoint registered",
                 {{"endpoint_id", registered->endpoint_id}, {"owner", owner_text}});
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      root.initEndpointRegister().setEndpointId(text_of(registered->endpoint_id));
    });
  }

  if (topic == "sys.endpoints.unregister") {
    auto id = read_request_text<schema::EndpointUnregisterRequest>(request.payload, "EndpointUnregisterRequest",
                                                                   "endpoint_id",
                                                                   [](auto r) { return r.getEndpointId(); });
    if (!id) co_return std::unexpected(invalid(id.error()));
    // The sender goes along with the id, and the endpoint registry decides whether the removal is
    // allowed. No ownership test is made at this point.
    auto removed = registry->unregister(*id, request.sender);
    if (!removed) {
      const auto error = removed.error().to_string();
      KYR_LOG_WARN(kSysLogTarget, "Failed to unregister endpoint",
                   {{"endpoint_id", *id}, {"module", owner_text}, {"error", error}});
      co_return std::unexpected(fmt::format("Unregistration failed: {}", error));
    }
    KYR_LOG_INFO(kSysLogTarget, "Dynamic endpoint unregistered", {{"endpoint_id", *id}, {"owner", owner_text}});
    // The reply has no content of its own: selecting this member of the reply is the whole
    // confirmation.
    co_return build_reply(topic, [](schema::SystemReply::Builder root) { root.setEndpointUnregister(); });
  }

  if (topic == "sys.endpoints.list") {
    using Filters = std::pair<std::string, std::string>;
    auto filters = decode_request<schema::EndpointListRequest>(
        request.payload, "EndpointListRequest",
        [](schema::EndpointListRequest::Reader root) -> std::expected<Filters, std::string> {
          auto capability = text_field("capability", [&] { return root.getCapability(); });
          if (!capability) return std::unexpected(capability.error());
          auto owner = text_field("owner", [&] { return root.getOwner(); });
          if (!owner) return std::unexpected(owner.error());
          return Filters{std::move(*capability), std::move(*owner)};
        });
    // Filters holds the capability first and the owner second; both are plain text up to here.
    if (!filters) co_return std::unexpected(invalid(filters.error()));
    // Empty text in the request means "do not filter on this", so it must become an empty
    // optional. Passed on as a string it would ask for endpoints whose capability is empty.
    std::optional<std::string> capability;
    if (!filters->first.empty()) capability = filters->first;
    std::optional<core::ModuleId> owner;
    if (!filters->second.empty()) owner = core::parse_module_id(filters->second);
    const auto endpoints = registry->list(capability, owner);
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      auto list = root.initEndpointList().initEndpoints(static_cast<unsigned>(endpoints.size()));
      for (unsigned i = 0; i < endpoints.size(); ++i) {
        const auto& e = endpoints[i];
        auto out = list[i];
        out.setTtlRemainingSecs(e.expires_in_secs.value_or(0));
        // Needed next to the seconds: 0 with the flag set is an endpoint with no whole second
        // left, 0 with the flag unset is one that has no expiry time.
        out.setHasTtl(e.expires_in_secs.has_value());
        out.setEndpointId(text_of(e.endpoint_id));
        out.setOwner(text_of(e.owner));
        out.setNodeId(text_of(e.node_id));
        out.setTopicPattern(text_of(e.topic_pattern));
        out.setRequiredCapability(text_of(e.required_capability));
        const std::string description = e.description.value_or("");
        out.setDescription(text_of(description));
      }
    });
  }
  // required_capability knows only the three endpoint topics, so requests routed by
  // handle_sys_request do not get this far.
  co_return std::unexpected(fmt::format("Unknown topic: {}", topic));
}

}  // namespace kyr::host::sys
