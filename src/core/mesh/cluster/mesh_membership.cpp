#include "core/mesh/cluster/mesh_membership.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <variant>

#include "core/async/pause.hpp"
#include "core/async/task.hpp"
#include "core/common/duration_format.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/cluster/system_messages.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/storage/node_audit.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/types/socket_addr.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh";

std::optional<int> role_of(const RaftMetrics& m, std::uint64_t id) {
  for (const auto& s : m.configuration) {
    if (s.id == id) return s.role;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> voters_of(const RaftMetrics& m) {
  std::vector<std::uint64_t> out;
  for (const auto& s : m.configuration) {
    if (s.role == RAFT_VOTER) out.push_back(s.id);
  }
  return out;
}

asio::awaitable<void> connect_in_background(std::shared_ptr<CapnpTransport> transport, std::string peer,
                                            Endpoint at) {
  // A peer not reachable yet is retried by the transport.
  (void)co_await transport->connect_peer(std::move(peer), at);
}

// Waits at most `limit` for the engine's change. On time-out the change goes on (the
// engine cannot withdraw it) and its result is dropped.
asio::awaitable<RaftNodeResult<void>> change_within(std::function<asio::awaitable<RaftNodeResult<void>>()> change,
                                                    milliseconds limit) {
  auto out = std::make_shared<std::optional<RaftNodeResult<void>>>();
  auto body = [change = std::move(change), out](CancellationToken) -> asio::awaitable<void> {
    auto result = co_await change();
    *out = std::move(result);
  };
  auto task = launch_task(co_await asio::this_coro::executor, "membership-change", CancellationToken{}, std::move(body));
  auto ended = co_await task.wait_for(limit);
  if (!ended) {
    task.detach();
    co_return fail(RaftNodeError(RaftNodeError::Kind::Timeout));
  }
  // The task has ended: its result is there (none only if the change threw).
  if (!*out) co_return fail(RaftNodeError(RaftNodeError::Kind::Refused, "membership change ended without a result"));
  co_return std::move(**out);
}

// The engine's failure of a membership change as its caller reports it.
MeshError change_failure(const RaftNodeError& error, std::string_view what, milliseconds timeout) {
  if (error.kind() == RaftNodeError::Kind::Timeout) {
    return MeshError::consensus(fmt::format("change_membership ({}) timed out after {} - cluster may be under heavy load",
                                            what, format_duration_short(timeout)));
  }
  return MeshError::consensus(fmt::format("Failed to change membership: {}", error.to_string()));
}

// Sends `update` to `target` up to kPeerUpdateAttempts times; false when every attempt failed.
asio::awaitable<bool> send_peer_update(MeshTransport& transport, const std::string& target, const PeerUpdate& update,
                                       const MembershipTimings& timings, const std::string& about_new,
                                       bool to_new_node) {
  for (int attempt = 1; attempt <= kPeerUpdateAttempts; ++attempt) {
    auto payload = encode_peer_update(update);
    std::optional<std::string> failed;
    if (!payload) {
      failed = payload.error().to_string();
    } else {
      auto message = peer_update_message(std::move(*payload));
      const auto answer = co_await transport.send_mesh_message(target, std::move(message));
      failed = system_message_failure(answer);
    }
    if (!failed) {
      if (to_new_node) {
        KYR_LOG_INFO(kTarget, fmt::format("Notified new node {} about existing peer {} (u64={})", target, update.node_id,
                                          update.raft_id));
      } else {
        KYR_LOG_INFO(kTarget, fmt::format("Notified peer {} about new node {}", target, about_new));
      }
      co_return true;
    }
    if (to_new_node) {
      KYR_LOG_WARN(kTarget, fmt::format("Failed to notify new node {} about peer {} (attempt {}): {}", target,
                                        update.node_id, attempt, *failed));
    } else {
      KYR_LOG_WARN(kTarget, fmt::format("Failed to notify peer {} about new node {} (attempt {}): {}", target, about_new,
                                        attempt, *failed));
    }
    if (attempt < kPeerUpdateAttempts) co_await pause(timings.notify_retry_pause);
  }
  if (to_new_node) {
    KYR_LOG_ERROR(kTarget, fmt::format("CRITICAL: Could not notify new node {} about peer {} after 3 attempts. New node "
                                       "may fail with 'Peer not found' errors for {}.",
                                       target, update.node_id, update.node_id));
  } else {
    KYR_LOG_ERROR(kTarget, fmt::format("CRITICAL: Could not notify peer {} about new node {} after 3 attempts. Peer may "
                                       "fail with 'Peer not found' errors for {}.",
                                       target, about_new, about_new));
  }
  co_return false;
}

// Where this node reaches `peer`: the address its transport records, else the one it
// was configured with.
asio::awaitable<std::optional<Endpoint>> member_address(MeshNode& node, const std::string& peer) {
  if (auto transport = node.capnp_transport()) {
    if (auto at = co_await transport->peer_address(peer)) co_return at;
  }
  co_return node.configured_address(peer);
}

// Whether `address` names the member where this node reaches it, or where it was
// configured to reach it.
bool same_member_address(MeshNode& node, const std::string& peer, const std::string& address, const Endpoint& known) {
  const auto parsed = SocketAddr::parse(address);
  if (!parsed) return false;
  const Endpoint given(parsed->address, parsed->port);
  const auto configured = node.configured_address(peer);
  return given == known || (configured && given == *configured);
}

// Takes a node that a failed add left in the configuration as a learner out again:
// otherwise the leader replicates to it for ever and a removal has to find it.
asio::awaitable<void> withdraw_learner(std::shared_ptr<RaftNode> engine, const std::string& node_id,
                                       std::uint64_t raft_id, milliseconds limit) {
  const auto role = role_of(engine->metrics(), raft_id);
  if (!role || *role == RAFT_VOTER) co_return;
  auto change = [engine, raft_id] { return engine->remove_node(raft_id); };
  auto withdrawn = co_await change_within(std::move(change), limit);
  if (!withdrawn) {
    KYR_LOG_WARN(kTarget, fmt::format("Could not withdraw learner {} after the failed add: {}", node_id,
                                      withdrawn.error().to_string()));
    co_return;
  }
  KYR_LOG_INFO(kTarget, fmt::format("Withdrew learner {} after the failed add", node_id));
}

}  // namespace

void register_peer_address(MeshNode& node, const std::string& peer, const std::string& address) {
  auto transport = node.capnp_transport();
  const auto parsed = SocketAddr::parse(address);
  if (!transport || !parsed) return;
  Endpoint at(parsed->address, parsed->port);
  // The address this node was configured to reach a seed at wins over the one the peer
  // announces: that is the peer's own listener, which need not be reachable from here
  // (a wildcard bind, NAT, a proxy in between).
  if (auto configured = node.configured_address(peer)) at = *configured;
  // The transport records the address first thing; the connection (a handshake a
  // silent peer can hold up) is not awaited.
  auto ex = node.executor();
  asio::co_spawn(ex, connect_in_background(std::move(transport), peer, at), asio::detached);
}

asio::awaitable<MeshResult<void>> add_node(std::shared_ptr<MeshNode> node, std::string new_node_id, std::string address,
                                           MembershipTimings timings) {
  const std::string& own = node->id();
  KYR_LOG_INFO(kTarget, "Adding node to cluster", {{"local_node", own}, {"new_node", new_node_id}, {"address", address}});
  auto engine = node->raft();
  if (!engine) co_return std::unexpected(MeshError::configuration("Raft node not initialized"));
  auto metrics = engine->metrics();
  if (metrics.leader_id != raft_node_id_of(own)) {
    co_return std::unexpected(
        MeshError::consensus("Cannot add node: this node is not the leader. Contact the leader to add nodes."));
  }
  // The id becomes a transport target and a certificate name; its Raft id must be its own.
  const auto holder = node->node_id_of(raft_node_id_of(new_node_id));
  auto admitted = admit_raft_id(new_node_id, raft_node_id_of(new_node_id), holder ? &*holder : nullptr);
  if (!admitted) co_return std::unexpected(admitted.error());
  const std::uint64_t new_raft_id = *admitted;

  // Done only when the node votes and is introduced. A voter missing from the peer list
  // was promoted after an earlier call stopped waiting: it is introduced now.
  const auto role = role_of(metrics, new_raft_id);
  // A member stays where it is: adding it again at another address would answer
  // success and go on reaching it at the old one.
  if (role) {
    if (const auto known = co_await member_address(*node, new_node_id);
        known && !same_member_address(*node, new_node_id, address, *known)) {
      co_return std::unexpected(MeshError::configuration(
          fmt::format("Node {} is already a member of the cluster at {}; remove it before adding it at {}", new_node_id,
                      endpoint_text(*known), address)));
    }
  }
  const auto listed = node->peer_list();
  if (role == RAFT_VOTER && std::find(listed.begin(), listed.end(), new_node_id) != listed.end()) {
    KYR_LOG_WARN(kTarget, "Node already exists in cluster, add_node is idempotent", {{"node_id", new_node_id}});
    co_return MeshResult<void>{};
  }
  node->map_node(new_raft_id, new_node_id);
  register_peer_address(*node, new_node_id, address);
  KYR_LOG_INFO(kTarget, "Adding node as learner (node_id_map and transport pre-registered)",
               {{"local_node", own}, {"new_node", new_node_id}, {"new_node_u64", new_raft_id}});

  // Added as standby and promoted in one queued change; the engine's catch-up before the
  // promotion stands for a replication wait. A node already in the configuration (an
  // earlier add cut short) is promoted from where it stands.
  const milliseconds promote_timeout(node->config().change_membership_timeout_ms);
  KYR_LOG_INFO(kTarget, "Promoting learner to voter",
               {{"local_node", own}, {"new_node", new_node_id}, {"total_voters", voters_of(metrics).size() + 1}});
  RaftNodeResult<void> outcome;
  if (role != RAFT_VOTER) {
    auto change = [engine, new_raft_id, new_node_id] { return engine->add_voter(new_raft_id, new_node_id); };
    outcome = co_await change_within(std::move(change),
                                     (role ? milliseconds(0) : timings.add_learner_timeout) + promote_timeout);
  }
  if (!outcome) {
    // Which step stopped shows in the configuration: not in it, the entry; in it, the promotion.
    MeshError failure = change_failure(outcome.error(), "promote", promote_timeout);
    if (!role_of(engine->metrics(), new_raft_id)) {
      if (outcome.error().kind() == RaftNodeError::Kind::Timeout) {
        failure = MeshError::consensus(fmt::format(
            "add_learner timed out after {}s - cluster may be under heavy load",
            std::chrono::duration_cast<std::chrono::seconds>(timings.add_learner_timeout).count()));
      } else {
        failure = MeshError::consensus(fmt::format("Failed to add learner: {}", outcome.error().to_string()));
      }
    }
    // A timed-out entry may still land: the withdrawal queues behind it.
    co_await withdraw_learner(engine, new_node_id, new_raft_id, promote_timeout);
    co_return std::unexpected(std::move(failure));
  }

  node->add_peer(new_node_id);
  std::vector<std::string> others;
  for (const auto& p : node->peer_list()) {
    if (p != new_node_id && p != own) others.push_back(p);
  }
  if (auto transport = node->capnp_transport()) {
    const PeerUpdate announced{new_raft_id, new_node_id, address, {}};
    for (const auto& peer : others) {
      co_await send_peer_update(*transport, peer, announced, timings, new_node_id, false);
    }
    std::vector<PeerUpdate> existing{{raft_node_id_of(own), own, endpoint_text(node->config().listen_addr), {}}};
    for (const auto& peer : others) {
      if (auto at = co_await transport->peer_address(peer)) {
        existing.push_back({raft_node_id_of(peer), peer, endpoint_text(*at), {}});
      }
    }
    for (const auto& record : existing) {
      co_await send_peer_update(*transport, new_node_id, record, timings, new_node_id, true);
    }
  }
  KYR_LOG_INFO(kTarget, "Node successfully added to cluster", {{"local_node", own}, {"new_node", new_node_id}});

  nlohmann::ordered_json details;
  details["address"] = address;
  details["cluster_size"] = node->peer_count() + 1;
  details["new_node"] = new_node_id;
  auto audited = co_await record_node_audit(*node->storage(), "cluster.node_join", new_node_id, std::nullopt, own,
                                             details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!audited) KYR_LOG_WARN(kTarget, fmt::format("Failed to emit audit for node join: {}", audited.error().to_string()));
  co_return MeshResult<void>{};
}

asio::awaitable<MeshResult<void>> remove_node(std::shared_ptr<MeshNode> node, std::string node_id) {
  const std::string& own = node->id();
  KYR_LOG_INFO(kTarget, "Removing node from cluster", {{"local_node", own}, {"remove_node", node_id}});
  auto engine = node->raft();
  if (!engine) co_return std::unexpected(MeshError::configuration("Raft node not initialized"));
  const std::uint64_t own_raft_id = raft_node_id_of(own);
  if (engine->metrics().leader_id != own_raft_id) {
    co_return std::unexpected(
        MeshError::consensus("Cannot remove node: this node is not the leader. Contact the leader to remove nodes."));
  }
  // The configuration is read first: a node can stand in it without being in the peer
  // list (a learner an add left behind), and the leader replicates to it all the same.
  const std::uint64_t target = raft_node_id_of(node_id);
  const auto configured = engine->metrics();
  const bool in_configuration = role_of(configured, target).has_value();
  const auto others = std::count_if(configured.configuration.begin(), configured.configuration.end(),
                                    [&](const RaftMetrics::Server& s) { return s.id != own_raft_id; });
  const auto other_voters = std::count_if(
      configured.configuration.begin(), configured.configuration.end(),
      [&](const RaftMetrics::Server& s) { return s.id != own_raft_id && s.role == RAFT_VOTER; });
  const auto peers = node->peer_list();
  if ((peers.empty() && others == 0) || (node_id == own && other_voters == 0)) {
    co_return std::unexpected(
        MeshError::configuration("Cannot remove the last node from cluster. At least one node must remain."));
  }
  if (node_id != own && !in_configuration && std::find(peers.begin(), peers.end(), node_id) == peers.end()) {
    KYR_LOG_WARN(kTarget, "Node not found in cluster, remove_node is idempotent", {{"node_id", node_id}});
    co_return MeshResult<void>{};
  }
  if (node_id == own) {
    KYR_LOG_WARN(kTarget, "Removing leader node - cluster will elect new leader automatically", {{"node", node_id}});
  }
  const auto metrics = engine->metrics();
  auto voters = voters_of(metrics);
  if (std::erase(voters, target) == 0) {
    KYR_LOG_WARN(kTarget, "Node not found in voter set, but continuing with removal",
                 {{"node_id", node_id}, {"node_id_u64", target}});
  }
  KYR_LOG_INFO(kTarget, "Removing node from cluster",
               {{"local_node", own}, {"remove_node", node_id}, {"remaining_voters", voters.size()}});
  // The node leaves the configuration altogether: a learner kept on would be replicated
  // to for ever.
  if (role_of(metrics, target)) {
    const milliseconds timeout(node->config().change_membership_timeout_ms);
    auto change = [engine, target] { return engine->remove_node(target); };
    auto outcome = co_await change_within(std::move(change), timeout);
    if (!outcome) co_return std::unexpected(change_failure(outcome.error(), "remove", timeout));
  }
  // Its node_id_map entry stays: the record offers no removal, and an entry naming the
  // node's own id refuses no one (a later add of the same id maps it again).
  node->remove_peer(node_id);
  KYR_LOG_INFO(kTarget, "Node successfully removed from cluster", {{"local_node", own}, {"removed_node", node_id}});

  nlohmann::ordered_json details;
  details["remaining_cluster_size"] = node->peer_count() + 1;
  details["removed_by"] = own;
  details["removed_node"] = node_id;
  auto audited = co_await record_node_audit(*node->storage(), "cluster.node_leave", node_id, std::nullopt, own,
                                             details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!audited) KYR_LOG_WARN(kTarget, fmt::format("Failed to emit audit for node removal: {}", audited.error().to_string()));
  co_return MeshResult<void>{};
}

}  // namespace kyr::core::mesh
