// The methods about the cluster's membership and state: nodeJoin, nodeLeave,
// clusterInfo, clusterHealth, clusterValidate, addNode, removeNode, clusterMetrics.
// Each reaches the mesh only through the host's cluster and its first node.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"

namespace kyr::host::admin {

namespace {

constexpr std::string_view kNoNodes = "Mesh cluster has no available nodes";

Json leader_json(const std::optional<std::string>& leader) { return leader ? Json(*leader) : Json(nullptr); }

// One member as clusterInfo lists it. Its health is the replicated state's: a member
// the state holds failed is unhealthy; while no leader is known nothing is said of
// the others.
Json member_json(const core::mesh::RaftStatus& status, std::uint64_t id, const std::set<std::string>& failed,
                 bool leader_known) {
  const auto address = status.addresses.find(id);
  std::string_view role = "Learner";
  std::string_view health = "Healthy";
  const std::string name = status.name_of(id);
  if (id == status.raft_id) {
    role = core::mesh::raft_server_state_name(status.state);
  } else {
    if (id == status.leader) {
      role = "Leader";
    } else if (status.voters.contains(id)) {
      role = "Follower";
    }
    if (failed.contains(name)) {
      health = "Unhealthy";
    } else if (!leader_known) {
      health = "Unknown";
    }
  }
  return Json{{"address", address != status.addresses.end() ? address->second : std::string("unknown")},
              {"node_id", name},
              {"role", role},
              {"status", health}};
}


}  // namespace

Reply node_join(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  const auto url = string_param(request, "cluster_url");
  if (!url) co_return error_reply("Missing 'cluster_url' parameter");
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Joining cluster at {}", *url));
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  KYR_LOG_ERROR(kAdminServiceTarget, "nodeJoin is deprecated - use addNode from the cluster leader");
  co_return error_reply(fmt::format(
      "nodeJoin is deprecated. To add this node to the cluster:\n"
      "1. Ensure this node is started with --mesh-join-cluster\n"
      "2. Contact the cluster leader at {}\n"
      "3. From the leader, call addNode RPC with node_id and address\n"
      "4. The leader will add this node as a learner and promote it to voter\n"
      "\n"
      "Example: kyrcli admin addNode --node-id node-2 --address 10.0.1.2:7000",
      *url));
}

Reply node_leave(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  KYR_LOG_INFO(kAdminServiceTarget, "Leaving cluster gracefully");
  auto node = co_await context->mesh_cluster->any_node();
  if (!node) co_return error_reply(fmt::format("Failed to get mesh: {}", node.error().to_string()));
  auto left = co_await (*node)->leave_cluster();
  if (!left) {
    const auto error = left.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to leave cluster: {}", error));
    co_return error_reply(fmt::format("Failed to leave cluster: {}", error));
  }
  KYR_LOG_INFO(kAdminServiceTarget, "Successfully left cluster");
  co_return Json{{"message", "Successfully left cluster. Node will shutdown gracefully."}, {"success", true}};
}

Reply cluster_info(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Getting cluster info");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  const auto leader = co_await node->get_leader_id();
  Json nodes = Json::array();
  std::size_t voters = 0;
  if (const auto status = co_await node->raft_status()) {
    std::set<std::string> failed;
    if (auto read = co_await node->failed_nodes()) {
      failed = std::move(*read);
    } else {
      KYR_LOG_WARN(kAdminServiceTarget, fmt::format("Failed to read failed nodes: {}", read.error().to_string()));
    }
    nodes.push_back(member_json(*status, status->raft_id, failed, leader.has_value()));
    for (const auto id : status->membership) {
      if (id != status->raft_id) nodes.push_back(member_json(*status, id, failed, leader.has_value()));
    }
    voters = status->voters.size();
  }
  // Learners do not vote: the quorum is a majority of the voters.
  const auto quorum = voters / 2 + 1;
  co_return Json{{"cluster_id", "default-cluster"}, {"has_quorum", leader.has_value()},
                 {"leader_id", leader_json(leader)}, {"nodes", std::move(nodes)},
                 {"quorum_size", quorum},           {"success", true}};
}

Reply cluster_health(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Checking cluster health");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  const bool healthy = (co_await node->get_leader_id()).has_value();
  std::size_t total = 1;
  Json unhealthy = Json::array();
  if (const auto status = co_await node->raft_status()) {
    total = status->membership.size();
    // Members the replicated state holds failed are not counted healthy, whatever the
    // leader says.
    if (auto failed = co_await node->failed_nodes()) {
      for (const auto id : status->membership) {
        const auto known = status->node_ids.find(id);
        if (known != status->node_ids.end() && failed->contains(known->second)) unhealthy.push_back(known->second);
      }
    } else {
      KYR_LOG_WARN(kAdminServiceTarget, fmt::format("Failed to read failed nodes: {}", failed.error().to_string()));
    }
  }
  Json warnings = Json::array();
  if (!healthy) warnings.push_back("No leader elected - cluster may be partitioned");
  const std::size_t healthy_nodes = healthy ? total - std::min(total, unhealthy.size()) : 0;
  co_return Json{{"healthy", healthy},   {"healthy_nodes", healthy_nodes},         {"success", true},
                 {"total_nodes", total}, {"unhealthy_nodes", std::move(unhealthy)}, {"warnings", std::move(warnings)}};
}

Reply cluster_validate(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Validating cluster consistency");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  Json errors = Json::array();
  Json warnings = Json::array();
  bool raft_logs_ok = false;
  if (const auto status = co_await node->raft_status()) {
    raft_logs_ok = true;
    if (!status->last_log_index || !status->last_applied) warnings.push_back("Raft log metrics incomplete");
  } else {
    errors.push_back("Raft node not initialized");
  }
  if (!(co_await node->get_leader_id())) warnings.push_back("No leader elected - cannot perform cross-node validation");

  bool kv_consistent = false;
  if (auto problems = co_await node->check_database(); !problems) {
    errors.push_back(fmt::format("Mesh database check failed: {}", problems.error().to_string()));
  } else if (!problems->empty()) {
    errors.push_back(fmt::format("Mesh database check failed: {}", fmt::join(*problems, "; ")));
  } else {
    kv_consistent = true;
  }
  bool registry_consistent = false;
  if (auto drift = co_await node->registry_drift(); !drift) {
    errors.push_back(fmt::format("Registry check failed: {}", drift.error().to_string()));
  } else if (!drift->first.empty() || !drift->second.empty()) {
    errors.push_back(fmt::format("Registry and database hold different modules: only in registry [{}], only in "
                                 "database [{}]",
                                 fmt::join(drift->first, ", "), fmt::join(drift->second, ", ")));
  } else {
    registry_consistent = true;
  }
  co_return Json{{"errors", std::move(errors)},
                 {"kv_consistent", kv_consistent},
                 {"raft_logs_ok", raft_logs_ok},
                 {"registry_consistent", registry_consistent},
                 {"success", true},
                 {"warnings", std::move(warnings)}};
}

Reply add_node(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling addNode RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  const auto node_id = string_param(request, "node_id");
  if (!node_id) co_return error_reply("Missing 'node_id' parameter");
  const auto address = string_param(request, "address");
  if (!address) co_return error_reply("Missing 'address' parameter");
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Adding node to cluster: node_id={}, address={}", *node_id, *address));
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto added = co_await node->add_node(*node_id, *address);
  if (!added) {
    const auto error = added.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to add node {}: {}", *node_id, error));
    co_return error_reply(fmt::format("Failed to add node: {}", error));
  }
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Successfully added node {} to cluster", *node_id));
  co_return Json{{"error", nullptr}, {"message", fmt::format("Node {} successfully added to cluster", *node_id)},
                 {"success", true}};
}

Reply remove_node(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling removeNode RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  const auto node_id = string_param(request, "node_id");
  if (!node_id) co_return error_reply("Missing 'node_id' parameter");
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Removing node from cluster: node_id={}", *node_id));
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto removed = co_await node->remove_node(*node_id);
  if (!removed) {
    const auto error = removed.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to remove node {}: {}", *node_id, error));
    co_return error_reply(fmt::format("Failed to remove node: {}", error));
  }
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Successfully removed node {} from cluster", *node_id));
  co_return Json{{"error", nullptr}, {"message", fmt::format("Node {} successfully removed from cluster", *node_id)},
                 {"success", true}};
}

Reply cluster_metrics(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling clusterMetrics RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  auto& cluster = *context->mesh_cluster;
  const auto collector = cluster.metrics_collector();
  if (!collector) co_return error_reply("Failed to serialize metrics: the cluster keeps no metrics");
  const std::uint64_t active = co_await cluster.active_node_count();
  // The membership where the node has one: a host of a multi-process cluster carries
  // no configured size.
  const std::uint64_t total =
      collector->member_count().value_or(cluster.configured_size().value_or(1));
  // Overwritten, not added to: the counts are this call's view of the node table.
  collector->set_node_counts(active, active > total ? 0 : total - active, total);
  co_return Json{{"error", nullptr}, {"metrics", collector->snapshot_json()}, {"success", true}};
}

}  // namespace kyr::host::admin
