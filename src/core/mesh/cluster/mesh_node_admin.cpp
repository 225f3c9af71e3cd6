// What the admin methods ask of a node: its Raft status, membership changes, leaving
// the cluster, and the checks of its database against itself and the registry's view.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_membership.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/registry/registry_state.hpp"

namespace kyr::core::mesh {

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh";
// After leaving the membership: time for the change to reach the others before the
// caller is answered.
constexpr std::chrono::seconds kLeavePause{1};

// Raft's own state does not tell voters from learners, so a follower looks up its role in the
// configuration. A follower listed with a role other than RAFT_VOTER is reported as Learner.
RaftServerState server_state(const RaftMetrics& m, std::uint64_t own) {
  switch (m.state) {
    case RAFT_LEADER: return RaftServerState::Leader;
    case RAFT_CANDIDATE: return RaftServerState::Candidate;
    case RAFT_FOLLOWER:
      for (const auto& s : m.configuration) {
        if (s.id == own) return s.role == RAFT_VOTER ? RaftServerState::Follower : RaftServerState::Learner;
      }
      // Reached when the configuration does not list this node, for instance while it is still
      // empty.
      return RaftServerState::Follower;
    default: return RaftServerState::Shutdown;
  }
}

}  // namespace

// Builds the status from one copy of the engine's metrics, so the indexes, leader and membership
// belong together. The addresses are asked of the transport afterwards, one peer at a time. A node
// without an engine answers with nothing.
boost::asio::awaitable<std::optional<RaftStatus>> MeshNode::raft_status() {
  auto m = engine_metrics();
  if (!m) co_return std::nullopt;
  RaftStatus status;
  status.raft_id = raft_node_id_of(id());
  status.state = server_state(*m, status.raft_id);
  // Index 0 stands for no entry, so the optional stays empty instead of showing 0.
  if (m->last_index != 0) status.last_log_index = m->last_index;
  if (m->last_applied != 0) status.last_applied = m->last_applied;
  status.leader = m->leader_id;
  auto transport = capnp_transport();
  for (const auto& s : m->configuration) {
    status.membership.push_back(s.id);
    if (s.role == RAFT_VOTER) status.voters.insert(s.id);
    // The node's own entry is filled from its configuration and needs no lookup in the transport.
    if (s.id == status.raft_id) {
      status.node_ids.emplace(s.id, id());
      status.addresses.emplace(s.id, endpoint_text(config().listen_addr));
      continue;
    }
    auto known = node_id_of(s.id);
    // A member whose id is not mapped yet still counts in membership and voters; it just has no
    // name or address here.
    if (!known) continue;
    if (transport) {
      if (auto at = co_await transport->peer_address(*known)) status.addresses.emplace(s.id, endpoint_text(*at));
    }
    // The name is moved out here, so this has to come after the address lookup that reads it.
    status.node_ids.emplace(s.id, std::move(*known));
  }
  std::sort(status.membership.begin(), status.membership.end());
  status.membership.erase(std::unique(status.membership.begin(), status.membership.end()), status.membership.end());
  co_return status;
}

// The mesh:: prefix is needed: inside the class the plain name finds this method and hides the
// free function. The same holds for remove_node below.
boost::asio::awaitable<MeshResult<void>> MeshNode::add_node(std::string node_id, std::string address) {
  co_return co_await mesh::add_node(shared_from_this(), std::move(node_id), std::move(address));
}

boost::asio::awaitable<MeshResult<void>> MeshNode::remove_node(std::string node_id) {
  co_return co_await mesh::remove_node(shared_from_this(), std::move(node_id));
}

// Removes this node from the membership, writes the audit entry, then pauses before answering. The
// node is shut down here only when it is the last one; otherwise it is still running when this
// returns.
boost::asio::awaitable<MeshResult<void>> MeshNode::leave_cluster() {
  // Holds the node alive across the suspensions below, even if the caller drops its handle.
  auto self = shared_from_this();
  KYR_LOG_INFO(kTarget, "Leaving cluster gracefully", {{"node", id()}});
  // With nobody left to agree on a change, the membership step is skipped, and with it the audit
  // entry and the pause.
  if (co_await cluster_size() <= 1) {
    KYR_LOG_INFO(kTarget, "Last node in cluster, shutting down directly");
    co_return co_await shutdown_mesh_node(self);
  }
  if (co_await is_leader()) KYR_LOG_INFO(kTarget, "Leader node leaving, cluster will elect new leader automatically");
  // Asked before the removal, because leadership may change with it and the audit entry should
  // tell the role the node had when leaving.
  const bool was_leader = co_await is_leader();
  auto removed = co_await mesh::remove_node(self, id());
  // Audited after the removal, so the entry says what happened.
  const auto details = nlohmann::json{{"node", id()}, {"reason", "voluntary_leave"}, {"was_leader", was_leader}};
  // Written for a failed removal too, with the outcome as the last argument. The replace handler
  // keeps dump from throwing on text that is not valid UTF-8. An audit failure is only logged and
  // does not change the result.
  auto audited = co_await record_node_audit(*storage(), "cluster.node_leave", id(), std::nullopt, id(),
                                            details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                            removed.has_value());
  if (!audited) KYR_LOG_WARN(kTarget, fmt::format("Failed to emit audit for cluster leave: {}", audited.error().to_string()));
  if (!removed) co_return removed;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kLeavePause);
  // as_tuple returns the timer's error as a value, so a cancelled wait just ends the pause early
  // instead of throwing after the node has already left.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return MeshResult<void>{};
}

// An empty list means SQLite found nothing wrong. Problems it found are returned as data; an error
// means the check itself could not run.
boost::asio::awaitable<MeshResult<std::vector<std::string>>> MeshNode::check_database() {
  auto db = storage();
  if (!db) co_return std::unexpected(MeshError::storage("mesh storage not available on this node"));
  // quick_check names at most 100 problems by default; the rows are SQLite's own.
  auto body = [](MeshConnection& c) -> StorageResult<std::vector<std::string>> {
    auto s = c.cache.prepare(c.db, "PRAGMA quick_check");
    if (!s) return std::unexpected(db_error(std::move(s.error())));
    std::vector<std::string> problems;
    for (;;) {
      // Two levels: the outer result is a database error, the inner value turns false once there
      // are no more rows.
      auto row = (*s)->step();
      if (!row) return std::unexpected(db_error(std::move(row.error())));
      if (!*row) break;
      auto text = (*s)->column_text(0);
      // A sound database yields the single row "ok", which must not be listed as a problem.
      if (text != "ok") problems.push_back(std::move(text));
    }
    return problems;
  };
  auto checked = co_await db->run<std::vector<std::string>>("Thread panic: {}", nullptr, std::move(body));
  if (!checked) co_return std::unexpected(MeshError::storage(checked.error().to_string()));
  co_return std::move(*checked);
}

// Compares the module ids in the registry's memory view with those in the database. The first list
// holds ids only in the view, the second ids only in the database: view {a, b} against rows {b, c}
// gives {a} and {c}.
boost::asio::awaitable<MeshResult<std::pair<std::vector<std::string>, std::vector<std::string>>>>
MeshNode::registry_drift() {
  auto registry = registry_or_error();
  if (!registry) co_return std::unexpected(registry.error());
  const auto view = registry_view();
  auto db = storage();
  if (!view || !db) co_return std::unexpected(MeshError::storage("mesh storage not available on this node"));
  const auto listed = view->modules.keys();
  auto rows = co_await db->list_all_modules();
  if (!rows) co_return std::unexpected(MeshError::storage(rows.error().to_string()));
  std::vector<std::string> in_view;
  for (const auto& module : listed) in_view.push_back(module.to_string());
  std::vector<std::string> in_db;
  for (const auto& row : *rows) in_db.push_back(row.module_id.to_string());
  // std::set_difference needs sorted ranges and counts repeats: an id held twice on one side and
  // once on the other would show up as drift, so duplicates go first.
  std::sort(in_view.begin(), in_view.end());
  in_view.erase(std::unique(in_view.begin(), in_view.end()), in_view.end());
  std::sort(in_db.begin(), in_db.end());
  in_db.erase(std::unique(in_db.begin(), in_db.end()), in_db.end());
  std::pair<std::vector<std::string>, std::vector<std::string>> drift;
  std::set_difference(in_view.begin(), in_view.end(), in_db.begin(), in_db.end(), std::back_inserter(drift.first));
  std::set_difference(in_db.begin(), in_db.end(), in_view.begin(), in_view.end(), std::back_inserter(drift.second));
  co_return drift;
}

// Replays the audit rows from oldest to newest and keeps the nodes whose last row is a failure.
// Rows failed n1, failed n2, healthy n1 leave {n2}.
boost::asio::awaitable<MeshResult<std::set<std::string>>> MeshNode::failed_nodes() {
  auto db = storage();
  if (!db) co_return std::unexpected(MeshError::storage("mesh storage not available on this node"));
  // Every node applies MarkNodeFailed and MarkNodeHealthy with an audit row; the last
  // of the two for a node says how the replicated state holds it.
  auto body = [](MeshConnection& c) -> StorageResult<std::set<std::string>> {
    // The ORDER BY is essential, since a later row overrides an earlier one. Rows whose result is
    // not success are left out, as they changed nothing.
    auto s = c.cache.prepare(c.db,
                             "SELECT target_id, operation FROM audit_entries WHERE target_type = 'node' AND "
                             "operation IN ('node.failed', 'node.healthy') AND result = 'success' ORDER BY id");
    if (!s) return std::unexpected(db_error(std::move(s.error())));
    std::set<std::string> failed;
    for (;;) {
      auto row = (*s)->step();
      if (!row) return std::unexpected(db_error(std::move(row.error())));
      if (!*row) break;
      auto node = (*s)->column_text(0);
      if ((*s)->column_text(1) == "node.failed") {
        failed.insert(std::move(node));
      } else {
        // Erasing a node that is not in the set does nothing, so a healthy row without an earlier
        // failure is harmless.
        failed.erase(node);
      }
    }
    return failed;
  };
  auto read = co_await db->run<std::set<std::string>>("Thread panic: {}", nullptr, std::move(body));
  if (!read) co_return std::unexpected(MeshError::storage(read.error().to_string()));
  co_return std::move(*read);
}

}  // namespace kyr::core::mesh
