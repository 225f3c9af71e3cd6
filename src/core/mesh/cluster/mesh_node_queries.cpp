// The node's queries: leadership, leader id, size, metrics, registry and key reads; the
// router's one-time creation.
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/mesh/registry/submit_support.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"

namespace kyr::core::mesh {

namespace {

// The services whose routes an applied command may have changed: those it names, and
// with `everything` every route set before (a module or a node went, or moved).
struct RouteRefreshes {
  // A set, so a service named by several modules of one bulk command is refreshed once.
  std::set<std::string> services;
  bool everything = false;
};

// Sorts a command by its type at compile time. A type without a branch leaves the result empty,
// and on_registry_applied then stops early; a new command that affects routes therefore needs a
// branch here.
RouteRefreshes route_refreshes(const KyrCommand& command) {
  RouteRefreshes out;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, KyrCommand::RegisterModule>) {
          out.services.insert(c.metadata.provides_services.begin(), c.metadata.provides_services.end());
        } else if constexpr (std::is_same_v<C, KyrCommand::UpdateModule>) {
          out.services.insert(c.new_metadata.provides_services.begin(), c.new_metadata.provides_services.end());
        } else if constexpr (std::is_same_v<C, KyrCommand::BulkRegisterModules>) {
          for (const auto& e : c.modules) out.services.insert(e.metadata.provides_services.begin(), e.metadata.provides_services.end());
        } else if constexpr (std::is_same_v<C, KyrCommand::RegisterServiceProvider> ||
                             std::is_same_v<C, KyrCommand::UnregisterServiceProvider>) {
          out.services.insert(c.service_name);
        } else if constexpr (std::is_same_v<C, KyrCommand::RemoveModule> ||
                             std::is_same_v<C, KyrCommand::ReplaceModulePlacement> ||
                             std::is_same_v<C, KyrCommand::MarkNodeFailed> ||
                             std::is_same_v<C, KyrCommand::MarkNodeHealthy>) {
          // These commands are not searched for service names; on_registry_applied replaces the
          // flag with the services it has recorded so far.
          out.everything = true;
        }
      },
      command.value);
  return out;
}

// Built outside the coroutine: brace-initialised commands in a coroutine frame are
// miscompiled by g++ 12.
std::vector<KyrCommand> provider_commands(const std::set<std::string>& services) {
  std::vector<KyrCommand> out;
  out.reserve(services.size());
  for (const auto& service : services) {
    KyrCommand::RegisterServiceProvider c;
    c.service_name = service;
    out.push_back(KyrCommand{std::move(c)});
  }
  return out;
}
constexpr std::string_view kTarget = "kyr_core::mesh";
constexpr std::string_view kNamespace = "mesh";
}  // namespace

// One snapshot of the engine's figures, or nothing on a node without an engine. Callers that need
// several fields should read them from the same snapshot, since a second call may see another
// term.
std::optional<RaftMetrics> MeshNode::engine_metrics() const {
  auto engine = raft();
  if (!engine) return std::nullopt;
  return engine->metrics();
}

boost::asio::awaitable<bool> MeshNode::is_leader() {
  auto engine = raft();
  if (!engine) co_return peer_count() == 0;  // no engine and no peers: its own leader
  co_return engine->metrics().state == RAFT_LEADER;
}

// Never the vote: a node that merely voted for someone does not lead, and callers that
// send to "the leader" would be sent to a candidate.
boost::asio::awaitable<std::optional<std::string>> MeshNode::get_leader_id() {
  auto engine = raft();
  if (!engine) {
    // Read once, so the logged count is the one the decision rests on.
    const auto peers = peer_count();
    KYR_LOG_DEBUG(kTarget, fmt::format("RuntimeMesh::get_leader_id for {}: raft is None, peer_count={}", id(), peers));
    if (peers == 0) co_return id();
    co_return std::nullopt;
  }
  const auto m = engine->metrics();
  // Raft id 0 stands for no known leader, as during an election.
  if (m.leader_id == 0) co_return std::nullopt;
  if (auto found = node_id_of(m.leader_id)) {
    KYR_LOG_DEBUG(kTarget, fmt::format("RuntimeMesh::get_leader_id for {}: Leader is {}", id(), *found));
    co_return found;
  }
  // Reached when the map has no entry for the leader's id. The engine's own state still settles
  // the case where the leader is this node.
  if (m.state == RAFT_LEADER) {
    KYR_LOG_DEBUG(kTarget, fmt::format("RuntimeMesh::get_leader_id for {}: We are the leader", id()));
    co_return id();
  }
  KYR_LOG_WARN(kTarget, fmt::format("Leader u64={} exists but not found in node_id_map", m.leader_id));
  co_return std::nullopt;
}

boost::asio::awaitable<std::vector<std::string>> MeshNode::peers() { co_return peer_list(); }

boost::asio::awaitable<std::optional<RaftMetricsView>> MeshNode::raft_metrics() {
  auto m = engine_metrics();
  if (!m) co_return std::nullopt;
  RaftMetricsView view;
  view.current_term = m->term;
  // Index 0 means an empty log, so the view's field is left unset instead of reporting 0 as an
  // entry.
  if (m->last_index != 0) view.last_log_index = m->last_index;
  co_return view;
}

// For callers that cannot go on without a registry: turns an empty slot into a configuration error
// that names the node.
MeshResult<std::shared_ptr<core::registry::ModuleRegistry>> MeshNode::registry_or_error() const {
  if (auto r = registry()) return r;
  return std::unexpected(MeshError::configuration(
      fmt::format("Registry not initialized for node {}. Use MeshCluster::create_cluster() to properly initialize the mesh.",
                  id())));
}

boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> MeshNode::distributed_registry() { co_return registry(); }

boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> MeshNode::worker_registry() {
  // The slots are replaced by start and shutdown, so the pointer is copied under their lock. The
  // caller's copy stays valid after the slot is cleared.
  std::lock_guard lock(slots_mutex_);
  co_return worker_registry_;
}

std::shared_ptr<registry::RegistryState> MeshNode::registry_view() const {
  std::lock_guard lock(slots_mutex_);
  return registry_view_;
}

// Returns false and drops the callback when there is no registry view, which is the case before
// start has made the registry and again after shutdown. Callers must check the result and set it
// again later.
boost::asio::awaitable<bool> MeshNode::set_capability_invalidation_callback(CapabilityInvalidationCallback callback) {
  const auto view = registry_view();
  if (!view) co_return false;
  view->capability_invalidation_callback.set(
      [callback = std::move(callback)](const std::string& module_name) { callback(module_name); });
  co_return true;
}

boost::asio::awaitable<bool> MeshNode::set_capability_event_callback(CapabilityEventCallback callback) {
  const auto view = registry_view();
  if (!view) co_return false;
  view->capability_event_callback.set([callback = std::move(callback)](
                                          const std::string& module_name, const std::optional<std::string>& version,
                                          std::string_view change_type, const std::vector<std::string>& capabilities,
                                          const std::string& actor) {
    // The change type arrives as a view and is copied into a string of its own before it is passed
    // on.
    callback(module_name, version, std::string(change_type), capabilities, actor);
  });
  co_return true;
}

boost::asio::awaitable<std::shared_ptr<MeshTransport>> MeshNode::transport() { co_return capnp_transport(); }

// Reads this node's own database and does not ask the engine. On a cluster member a write
// committed elsewhere may therefore not show until it is applied here. An empty optional passes
// through as success; only a storage failure becomes an error.
boost::asio::awaitable<MeshResult<std::optional<std::vector<std::uint8_t>>>> MeshNode::kv_get(std::string key) {
  auto got = co_await storage()->kv_get(kNamespace, key);
  if (!got) co_return std::unexpected(MeshError::storage(got.error().to_string()));
  co_return std::move(*got);
}

boost::asio::awaitable<MeshResult<void>> MeshNode::kv_set(std::string key, std::vector<std::uint8_t> value) {
  // Taken once, before the roads part. On the engine road the time travels inside the command, so
  // the replicas store the same value instead of each reading its own clock.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto engine = raft();
  // Without an engine nothing is replicated and the value goes straight to the local database, in
  // the same namespace that kv_get reads.
  if (!engine) {
    auto put = co_await storage()->kv_put(kNamespace, key, value, now);
    if (!put) co_return std::unexpected(MeshError::storage(put.error().to_string()));
    co_return MeshResult<void>{};
  }
  // Checked only on the engine road. Failed is also the state a completed shutdown leaves behind.
  if (state() == MeshNodeState::Failed) {
    co_return std::unexpected(MeshError::consensus("Rejecting write operation: node is in minority partition (state=Failed)"));
  }
  KyrCommand command;
  command.value = KyrCommand::KvPut{std::string(kNamespace), std::move(key), std::move(value), now};
  auto done = co_await engine->propose_command(mesh::registry::random_request_id(), std::move(command));
  if (!done) co_return std::unexpected(MeshError::consensus(done.error().to_string()));
  co_return MeshResult<void>{};
}

// Does nothing when a router is already there, so repeated calls are harmless. The factory is
// awaited with no lock held; slots_mutex_ is taken only to store the result, since a mutex must
// not be held across a wait.
boost::asio::awaitable<MeshResult<void>> MeshNode::init_router() {
  if (router()) co_return MeshResult<void>{};
  if (!parts_.router_factory) co_return MeshResult<void>{};  // no routing in this build: nothing to create
  auto made = co_await parts_.router_factory(shared_from_this());
  if (!made) co_return std::unexpected(MeshError::configuration(fmt::format("Failed to create router: {}", made.error())));
  {
    std::lock_guard lock(slots_mutex_);
    router_ = std::move(*made);
  }
  KYR_LOG_INFO(kTarget, fmt::format("Router initialized for node {}", id()));
  co_return MeshResult<void>{};
}

// Turns an applied command into route refreshes, one per service. Example: with "a" and "b"
// recorded, a RegisterModule that provides "c" refreshes only "c" and leaves a, b and c recorded;
// a later RemoveModule then refreshes all three.
boost::asio::awaitable<void> MeshNode::on_registry_applied(const KyrCommand& command) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Registry callback invoked on node {} for command", id()));
  auto r = router();
  if (!r) co_return;
  auto refreshes = route_refreshes(command);
  if (refreshes.everything) {
    std::lock_guard lock(slots_mutex_);
    // Copies the recorded names while locked, so the waits below run on a private set that other
    // commands cannot change.
    refreshes.services.insert(routed_services_.begin(), routed_services_.end());
  }
  if (refreshes.services.empty()) co_return;
  {
    std::lock_guard lock(slots_mutex_);
    // Recorded before the refreshes are awaited, so a command that touches everything and arrives
    // in the meantime already includes these services.
    routed_services_.insert(refreshes.services.begin(), refreshes.services.end());
  }
  // The router refreshes one service's route from its provider command.
  const auto commands = provider_commands(refreshes.services);
  // One after the other; the command list is a local that outlives each wait, as the router is
  // given a reference.
  for (const auto& refresh : commands) co_await r->on_registry_applied(refresh);
}

}  // namespace kyr::core::mesh
