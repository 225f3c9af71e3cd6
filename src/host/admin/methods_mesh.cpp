// The methods that need the mesh. A standalone host answers each after the checks that
// come before its mode check. On a mesh node they go as far as the mesh interface
// reaches: it exposes neither a Raft handle nor the mesh database, so a write through
// Raft meets "Raft node not initialized" and a database read reports the storage as
// unavailable.
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"

namespace kyr::host::admin {

namespace {

constexpr std::string_view kNoNodes = "Mesh cluster has no available nodes";

std::string no_raft() { return core::mesh::MeshError::configuration("Raft node not initialized").to_string(); }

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
  const auto error = no_raft();
  KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to leave cluster: {}", error));
  co_return error_reply(fmt::format("Failed to leave cluster: {}", error));
}

Reply cluster_info(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Getting cluster info");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto leader = co_await node->get_leader_id();
  // Without a Raft handle the member list stays empty.
  co_return Json{{"cluster_id", "default-cluster"},
                 {"has_quorum", leader.has_value()},
                 {"leader_id", leader ? Json(*leader) : Json(nullptr)},
                 {"nodes", Json::array()},
                 {"quorum_size", 1},
                 {"success", true}};
}

Reply cluster_health(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Checking cluster health");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  const bool healthy = (co_await node->get_leader_id()).has_value();
  constexpr int total = 1;  // no Raft handle
  Json warnings = Json::array();
  if (!healthy) warnings.push_back("No leader elected - cluster may be partitioned");
  co_return Json{{"healthy", healthy},          {"healthy_nodes", healthy ? total : 0}, {"success", true},
                 {"total_nodes", total},        {"unhealthy_nodes", Json::array()},     {"warnings", warnings}};
}

Reply cluster_validate(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Validating cluster consistency");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  Json errors = Json::array({"Raft node not initialized"});
  Json warnings = Json::array();
  if (!(co_await node->get_leader_id())) warnings.push_back("No leader elected - cannot perform cross-node validation");
  co_return Json{{"errors", errors},          {"kv_consistent", true}, {"raft_logs_ok", false},
                 {"registry_consistent", true}, {"success", true},      {"warnings", warnings}};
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
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply(kNoNodes);
  const auto error = no_raft();
  KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to add node {}: {}", *node_id, error));
  co_return error_reply(fmt::format("Failed to add node: {}", error));
}

Reply remove_node(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling removeNode RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  const auto node_id = string_param(request, "node_id");
  if (!node_id) co_return error_reply("Missing 'node_id' parameter");
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Removing node from cluster: node_id={}", *node_id));
  if (!(co_await context->mesh_cluster->first_node())) co_return error_reply(kNoNodes);
  const auto error = no_raft();
  KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to remove node {}: {}", *node_id, error));
  co_return error_reply(fmt::format("Failed to remove node: {}", error));
}

Reply cluster_metrics(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling clusterMetrics RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  co_return error_reply("Cluster metrics not available on this node");
}

}  // namespace kyr::host::admin
