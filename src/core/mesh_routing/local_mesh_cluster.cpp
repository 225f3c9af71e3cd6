/*
 * Builds a mesh cluster whose nodes run in this process, and hands configurations with seed peers
 * to the host cluster instead. create_cluster checks the configuration and makes the coordinator
 * and health monitor; finish_creation then starts the nodes, sets up the coordinator router,
 * restores stored modules, calls on_ready and starts the failover tasks and the event retry loop.
 * The first failure in that sequence ends it, and create_cluster undoes the creation before
 * handing on the error. A node enters the cluster manager's table once its start has succeeded;
 * the ping hook and the coordinator router look nodes up there, so they depend on the starts
 * having come first.
 */
#include "core/mesh_routing/local_mesh_cluster.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "core/async/pause.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/events/event_bus.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_config.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh_routing/host_mesh_cluster.hpp"
#include "core/mesh_routing/mesh_router.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "core/runtime/native/native_runtime.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"

namespace kyr::core::mesh_routing {

using mesh::MeshError;
using mesh::MeshResult;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh::runtime_mesh";

// Every value becomes a JSON string: a setting "8080" stays text and does not turn into a number.
nlohmann::ordered_json settings_json(const ModuleConfig& config) {
  // The settings map has no order of its own: sorted keys keep the object stable.
  std::map<std::string, std::string> sorted(config.settings.begin(), config.settings.end());
  // Begun as an object, because a default-made JSON value is null: a module without settings
  // yields {}. The ordered type keeps insertion order, so the sorted order survives.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : sorted) out[key] = value;
  return out;
}

// A node start run as a task of its own, its result kept for whoever waits on it.
struct StartTask {
  std::shared_ptr<mesh::MeshNode> node;
  TaskHandle task;
  // Held jointly by this struct and the running task, so a StartTask can be moved into a list
  // while the task still writes. The optional stays empty until the start returns; an aborted
  // start never fills it.
  std::shared_ptr<std::optional<MeshResult<void>>> result = std::make_shared<std::optional<MeshResult<void>>>();
};

// Spawns the start and returns at once; await_start collects the outcome. The task owns its copies
// of the peers and addresses and shares the node, so it relies on nothing of the caller's that may
// go out of scope. Of the callers here, only the one for node 0 passes `bootstrap` as true.
StartTask launch_start(const boost::asio::any_io_executor& ex, std::shared_ptr<mesh::MeshNode> node,
                       std::vector<std::string> peers, std::map<std::string, boost::asio::ip::tcp::endpoint> addresses,
                       bool bootstrap) {
  StartTask out;
  out.node = node;
  out.task = spawn_task(ex, fmt::format("mesh-start-{}", node->id()),
                        [node, peers = std::move(peers), addresses = std::move(addresses), bootstrap,
                         result = out.result](CancellationToken) mutable -> boost::asio::awaitable<void> {
                          *result = co_await mesh::start_mesh_node(node, std::move(peers), std::move(addresses), bootstrap);
                        });
  return out;
}

// The start's result within `limit`: none when the limit passed (the start goes on), the
// join failure's text when the task ended without a result.
struct Awaited {
  // The start goes on after this is set: the caller must keep the StartTask and pass it to
  // stop_started_followers, or nothing here ends it.
  bool timed_out = false;
  std::optional<std::string> task_failure;
  // Default-made this reads as success, so it means something only when neither timed_out nor
  // task_failure is set. Callers test those two first.
  MeshResult<void> result{};
};

// Sorts a wait into its outcomes: limit passed, task ended badly, or the start's own result, which
// may itself be an error.
boost::asio::awaitable<Awaited> await_start(StartTask& start, milliseconds limit) {
  Awaited out;
  auto waited = co_await start.task.wait_for(limit);
  if (!waited) {
    if (waited.error().kind == JoinError::Kind::TimedOut) {
      out.timed_out = true;
    } else {
      out.task_failure = waited.error().to_string();
    }
    co_return out;
  }
  if (!start.result->has_value()) {
    out.task_failure = "start ended without a result";
    co_return out;
  }
  // Moved out of the shared slot, so a start's result is to be collected once; a second call would
  // find a moved-from error.
  out.result = std::move(**start.result);
  co_return out;
}

// After a failed set-up: every start it began is ended (aborted at its next wait) and its
// node shut down, so no half-started node keeps its port and database.
boost::asio::awaitable<void> stop_started_followers(std::vector<StartTask>& followers) {
  // Takes starts in any stage: a follower that had already finished starting is shut down as well.
  // Nodes are ended one after the other, and results are dropped because the caller already holds
  // the error it will report.
  for (auto& f : followers) {
    if (f.task.valid()) {
      // Joined before the state is read below; otherwise the start could still be changing the
      // node while it is judged and shut down.
      f.task.abort();
      (void)co_await f.task.join();
    }
    // Created counts too, since an abort can strike before the node has reached Started.
    if (f.node->state() == mesh::MeshNodeState::Started || f.node->state() == mesh::MeshNodeState::Created) {
      (void)co_await mesh::shutdown_mesh_node(f.node);
    }
  }
}


// A node of this process answers for itself: it is alive while it runs.
boost::asio::awaitable<bool> ping_local_node(std::shared_ptr<mesh::ClusterManager> manager, std::string node_id) {
  // An id that no node in the table bears gives false, the same answer as a node that has stopped.
  for (const auto& node : manager->all_nodes()) {
    if (node->id() == node_id) co_return node_runs(*node);
  }
  co_return false;
}

// The echo the cluster's test handlers answer with: "reply:{topic}", "Echo from {id}: {payload}".
LocalHandler echo_test_handler(ModuleId id, std::string_view kind) {
  // With id "m1", topic "orders" and payload "hi" the reply has topic "reply:orders" and payload
  // "Echo from m1: hi". `kind` appears only in the log line; it is copied into a string because
  // the handler outlives the call that passed the view.
  return [id = std::move(id), kind = std::string(kind)](message_bus::BusMessage request)
             -> boost::asio::awaitable<Result<message_bus::BusMessage>> {
    const std::string text = id.to_string();
    KYR_LOG_DEBUG(kTarget, fmt::format("Test handler ({}) for {} handling message: topic={}", kind, text, request.topic));
    std::string_view payload;
    // Without a payload the view stays empty and the text ends after the colon and space.
    if (request.payload) {
      payload = std::string_view(reinterpret_cast<const char*>(request.payload->data()), request.payload->size());
    }
    // A payload that is no UTF-8 is echoed with replacement characters.
    const std::string echoed = fmt::format("Echo from {}: {}", text, lossy_utf8(payload));
    // The request becomes the reply, so fields not overwritten below are carried over. This has to
    // follow the building of `echoed`: `payload` is a view into the request's bytes, which may go
    // once reply.payload is replaced.
    message_bus::BusMessage reply = std::move(request);
    reply.topic = "reply:" + reply.topic;
    reply.payload = std::make_shared<const std::vector<std::uint8_t>>(echoed.begin(), echoed.end());
    // The request's headers are not sent back.
    reply.headers.reset();
    co_return reply;
  };
}

// Every instance of a re-placed module: "module:{id}" answers on the coordinator router
// and on the router of the instance's node, registered locally without Raft.
boost::asio::awaitable<void> register_test_handlers_on_new_nodes(LocalMeshCluster& cluster, ModuleId module_id,
                                                                 std::string node_id) {
  // Takes the cluster by reference across several waits, so the caller has to keep it alive until
  // this ends; placed_hook does so with its locked pointer.
  const std::string service = fmt::format("module:{}", module_id.to_string());
  // The cast gives null both when there is no coordinator router and when it is of another type;
  // the registration is then skipped and the node's router is still tried.
  if (auto coordinator = std::dynamic_pointer_cast<MeshRouter>(cluster.coordinator_router())) {
    co_await coordinator->register_local_service(service, echo_test_handler(module_id, "cluster"));
    KYR_LOG_INFO(kTarget, fmt::format("Registered test handler for service {} on cluster router during failover", service));
  }
  const auto nodes = cluster.real_nodes();
  const auto found = std::ranges::find_if(nodes, [&](const auto& node) { return node->id() == node_id; });
  // No such node here: the coordinator's registration, made above, stays in place on its own.
  if (found == nodes.end()) co_return;
  auto router = std::dynamic_pointer_cast<MeshRouter>((*found)->router());
  if (!router) co_return;
  co_await router->register_local_service(service, echo_test_handler(module_id, "node"));
  KYR_LOG_INFO(kTarget, fmt::format("Registered test handler for service {} on node {} during failover", service, node_id));
}

}  // namespace

// Completed only in this source file, so other code cannot make a value of it. The constructor can
// thus be reachable for make_shared while creation still goes through create_cluster.
struct LocalMeshCluster::Private {};

LocalMeshCluster::LocalMeshCluster(mesh::MeshConfig config, MeshClusterOptions options, Private)
    : MeshClusterBase(std::move(config), std::move(options)) {}

// The failure timeout goes unused because the answer comes from memory with no message to wait
// for. The other hooks keep their defaults.
NodeHealthHooks LocalMeshCluster::health_hooks(milliseconds) {
  // Every node runs here, so this process decides and asks its own nodes.
  NodeHealthHooks hooks;
  // Copies the shared pointer as it is now, so cluster_manager_ must be set before this runs;
  // create_cluster sets it right after construction.
  hooks.ping = [manager = cluster_manager_](std::string node_id) { return ping_local_node(manager, std::move(node_id)); };
  return hooks;
}

// The hook holds a weak pointer, so it does not keep the cluster alive, and does nothing once the
// cluster is gone. It uses shared_from_this, so it must not be called from the constructor.
std::function<boost::asio::awaitable<void>(ModuleId, std::string)> LocalMeshCluster::placed_hook() {
  // In one process the moved module answers at once on its new node's router, before
  // any replicated write: the cluster's own test handlers.
  std::weak_ptr<LocalMeshCluster> weak = std::static_pointer_cast<LocalMeshCluster>(shared_from_this());
  return [weak](ModuleId id, std::string node) -> boost::asio::awaitable<void> {
    // `self` lives until the end of this statement, the wait included, which keeps the reference
    // passed on valid.
    if (auto self = weak.lock()) co_await register_test_handlers_on_new_nodes(*self, std::move(id), std::move(node));
  };
}

// ---- restore and on-ready ----

boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::load_persisted_modules() {
  if (!storage_) co_return MeshResult<void>{};  // a lone node keeps no coordinator database
  auto listed = co_await storage_->list_all_modules();
  if (!listed) co_return std::unexpected(MeshError::storage(listed.error().to_string()));
  KYR_LOG_DEBUG(kTarget, fmt::format("load_persisted_modules found {} modules in storage", listed->size()));
  KYR_LOG_INFO(kTarget, fmt::format("Loading {} persisted modules from storage", listed->size()));
  // Counts module ids, not instances: two stored rows of one module and one of another, read into
  // an empty table, give a listed size of 3 and a distinct count of 2.
  std::size_t distinct = 0;
  {
    // Covers both the filling and the count, so the count belongs to the table as this call left
    // it. No wait happens while the lock is held.
    const std::lock_guard lock(module_table_->mutex);
    for (auto& entry : *listed) {
      KYR_LOG_DEBUG(kTarget,
                    fmt::format("Restoring module {} on node {}", entry.module_id.to_string(), entry.node_id));
      // The state as stored: a quarantined or stopped module is not brought back as running.
      ModuleInstance instance{entry.module_id, entry.node_id, entry.metadata.version,
                              settings_json(entry.metadata.config), static_cast<InstanceState>(entry.state)};
      // Appends without looking for an equal entry, so running the restore twice would list each
      // instance twice. One id can hold several instances, one for each stored row. The state
      // above is cast by number, so the numbers of InstanceState must stay in step with what is
      // stored.
      module_table_->modules[entry.module_id].push_back(std::move(instance));
    }
    distinct = module_table_->modules.size();
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Loaded {} module instances from storage", distinct));
  KYR_LOG_INFO(kTarget, fmt::format("Successfully loaded {} module instances from storage", distinct));
  co_return MeshResult<void>{};
}

// Runs the native, WASM and process runtimes in turn, skipping those that are absent. A WASM
// failure does not keep the process modules from their call; failures are gathered and reported
// together.
boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::invoke_on_ready_all() {
  KYR_LOG_INFO(kTarget, "RuntimeMesh: Invoking on_ready() on all loaded modules");
  std::vector<std::string> failures;
  if (native_runtime_) co_await native_runtime_->native_on_ready_all();
  KYR_LOG_DEBUG(kTarget, "Native runtime on_ready completed");
  if (wasm_runtime_) {
    auto ready = co_await wasm_runtime_->on_ready_all({});
    if (ready) {
      KYR_LOG_DEBUG(kTarget, "WASM runtime on_ready completed");
    } else {
      KYR_LOG_ERROR(kTarget, fmt::format("WASM runtime on_ready failed: {}", ready.error().to_string()));
      failures.push_back(fmt::format("WASM: {}", ready.error().to_string()));
    }
  }
  if (process_runtime_) {
    auto ready = co_await process_runtime_->on_ready_all({});
    if (ready) {
      KYR_LOG_DEBUG(kTarget, "Process runtime on_ready completed");
    } else {
      KYR_LOG_ERROR(kTarget, fmt::format("Process runtime on_ready failed: {}", ready.error().to_string()));
      failures.push_back(fmt::format("Process: {}", ready.error().to_string()));
    }
  }
  // If both fail, the error reads "on_ready() failed for some modules: WASM: ..., Process: ...".
  // finish_creation passes it on, so one runtime's failure ends the whole creation.
  if (!failures.empty()) {
    co_return std::unexpected(MeshError::configuration(
        fmt::format("on_ready() failed for some modules: {}", fmt::join(failures, ", "))));
  }
  KYR_LOG_INFO(kTarget, "RuntimeMesh: All modules completed on_ready() successfully");
  co_return MeshResult<void>{};
}

// ---- coordinator router ----

boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::init_coordinator_router() {
  // Reads the manager's table, so initialize_real_nodes must have stored the nodes before this.
  const auto nodes = cluster_manager_->all_nodes();
  if (nodes.empty()) {
    co_return std::unexpected(MeshError::configuration("Cannot initialize coordinator router - no nodes in cluster"));
  }
  // The first node that is no worker backs the router: workers are started for transport only,
  // without Raft.
  const auto found = std::ranges::find_if(nodes, [](const auto& node) { return !node->is_worker(); });
  if (found == nodes.end()) {
    co_return std::unexpected(
        MeshError::configuration("Cannot initialize coordinator router - no control plane nodes found"));
  }
  KYR_LOG_INFO(kTarget, fmt::format("Initializing coordinator router using backing mesh from node {}", (*found)->id()));
  // Without a factory this still succeeds, and coordinator_router_ is left as it was.
  if (!options_.coordinator_router_factory) co_return MeshResult<void>{};
  auto router = co_await options_.coordinator_router_factory(*found);
  if (!router) {
    co_return std::unexpected(MeshError::configuration(fmt::format("Failed to create coordinator router: {}", router.error())));
  }
  // Connected to the metrics before it is published below, so users of the coordinator router find
  // it already reporting. A router of another type is passed over.
  if (auto reporting = std::dynamic_pointer_cast<MeshRouter>(*router)) reporting->report_to(metrics_);
  {
    // Locked only for the assignment, after the factory's wait: a std::mutex must be released by
    // the thread that took it, and a coroutine may resume on another one.
    const std::lock_guard lock(router_mutex_);
    coordinator_router_ = std::move(*router);
  }
  KYR_LOG_INFO(kTarget, "Coordinator router initialized successfully");
  co_return MeshResult<void>{};
}

// Positions in `nodes` fix the roles: 0 is the bootstrap node, 1 to c-1 are followers, c to n-1
// are workers. With a cluster size of 5 and a control plane count of 3, node 0 bootstraps, 1 and 2
// follow, and 3 and 4 are workers. The order is followers launched, bootstrap awaited, followers
// awaited, workers started, formation awaited, routers made.
boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::initialize_real_nodes() {
  const auto& t = options_.timings;
  const std::uint32_t n = config_.cluster_size;
  KYR_LOG_DEBUG(kTarget, ">>> initialize_real_nodes() ENTERED");
  KYR_LOG_DEBUG(kTarget, fmt::format(">>> Initializing {} REAL distributed nodes with Raft and Cap'n Proto transport...", n));

  auto created = co_await create_nodes();
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::vector<std::shared_ptr<mesh::MeshNode>> nodes = std::move(*created);

  KYR_LOG_INFO(kTarget, "Initializing cluster with Fresh Start for All approach...");
  // A lone node is its own control plane whatever count is configured; without a count every node
  // is a control plane node and there are no workers.
  const std::uint32_t c = n == 1 ? 1 : config_.control_plane_count.value_or(n);
  std::vector<std::string> cp_ids;
  std::map<std::string, boost::asio::ip::tcp::endpoint> cp_addresses;
  for (std::uint32_t k = 0; k < c && k < nodes.size(); ++k) {
    cp_ids.push_back(nodes[k]->id());
    cp_addresses[nodes[k]->id()] = nodes[k]->config().listen_addr;
  }
  KYR_LOG_INFO(kTarget, fmt::format("Mission I131: Cluster has {} control plane nodes, {} worker nodes", c,
                                    c > n ? 0 : n - c));

  // The control plane as one member sees it, without itself: of a, b and c, node b gets a and c.
  // Returned by value so that each start can take its copy over.
  auto without = [&](const std::string& id) {
    std::vector<std::string> ids;
    std::map<std::string, boost::asio::ip::tcp::endpoint> at;
    for (const auto& other : cp_ids) {
      if (other == id) continue;
      ids.push_back(other);
      at[other] = cp_addresses[other];
    }
    return std::pair{ids, at};
  };

  {
    const auto ex = options_.runtime->executor();
    std::vector<StartTask> followers;
    // Launched without waiting for their results, so they are under way when the bootstrap node
    // starts; they are collected after it.
    for (std::uint32_t k = 1; k < c; ++k) {
      KYR_LOG_INFO(kTarget, fmt::format("Phase 1: Spawning control plane follower {} ({}) - Raft participant", k, nodes[k]->id()));
      auto [ids, at] = without(nodes[k]->id());
      followers.push_back(launch_start(ex, nodes[k], std::move(ids), std::move(at), false));
    }
    // The followers' head start; a lone node has nobody to wait for.
    if (!followers.empty()) co_await pause(t.before_bootstrap_start);
    KYR_LOG_INFO(kTarget, fmt::format("Phase 1: Initializing control plane bootstrap ({}) - {} Raft voters", nodes[0]->id(), c));
    {
      auto [ids, at] = without(nodes[0]->id());
      auto boot = launch_start(ex, nodes[0], std::move(ids), std::move(at), true);
      // Awaited before the followers: if the bootstrap fails, the set-up is over and they are only
      // stopped.
      auto waited = co_await await_start(boot, t.control_plane_start_limit);
      std::optional<MeshError> error;
      if (waited.timed_out) {
        // Whole seconds by integer division: a count of 30000 reads as 30, and 1500 as 1.
        error = MeshError::configuration(fmt::format("Timeout initializing control plane bootstrap after {} seconds",
                                                     t.control_plane_start_limit.count() / 1000));
        followers.push_back(std::move(boot));  // stopped with the followers below
      } else if (waited.task_failure) {
        error = MeshError::configuration(fmt::format("Failed to initialize control plane bootstrap: {}", *waited.task_failure));
      } else if (!waited.result) {
        error = MeshError::configuration(
            fmt::format("Failed to initialize control plane bootstrap: {}", waited.result.error().to_string()));
      }
      // The followers have been running since before the bootstrap, so they have to be ended
      // before the error is returned.
      if (error) {
        co_await stop_started_followers(followers);
        co_return std::unexpected(std::move(*error));
      }
    }
    cluster_manager_->store_node(nodes[0]);
    for (std::size_t k = 0; k < followers.size(); ++k) {
      // The list begins at node 1, so followers[0] is node 1; messages use the node's position.
      const std::size_t index = k + 1;
      // The limit counts from this wait, not from the launch. With three control plane nodes and a
      // limit of 30 seconds, the bootstrap and two followers can take up to 90 seconds between
      // them, pauses aside.
      auto waited = co_await await_start(followers[k], t.control_plane_start_limit);
      std::optional<MeshError> error;
      if (waited.timed_out) {
        error = MeshError::configuration(fmt::format("Timeout initializing control plane node {} after {} seconds", index,
                                                     t.control_plane_start_limit.count() / 1000));
      } else if (waited.task_failure) {
        error = MeshError::configuration(fmt::format("Follower {} task panicked: {}", index, *waited.task_failure));
      } else if (!waited.result) {
        error = MeshError::configuration(
            fmt::format("Failed to initialize control plane node {}: {}", index, waited.result.error().to_string()));
      }
      if (error) {
        // Ends all the followers, also those collected and stored in earlier rounds.
        co_await stop_started_followers(followers);
        co_return std::unexpected(std::move(*error));
      }
      cluster_manager_->store_node(followers[k].node);
    }
    if (c >= 2) co_await pause(t.after_followers);

    // Workers start one at a time, each collected before the next is launched. They get the full
    // control plane list, since a worker is not in it.
    for (std::uint32_t i = c; i < n; ++i) {
      KYR_LOG_INFO(kTarget, fmt::format("Phase 3: Initializing worker node {} ({}) - NO Raft, transport only", i, nodes[i]->id()));
      auto start = launch_start(ex, nodes[i], cp_ids, cp_addresses, false);
      auto waited = co_await await_start(start, t.worker_start_limit);
      std::optional<MeshError> error;
      if (waited.timed_out) {
        error = MeshError::configuration(
            fmt::format("Timeout initializing worker node {} after {} seconds", i, t.worker_start_limit.count() / 1000));
      } else if (waited.task_failure) {
        error = MeshError::configuration(fmt::format("Failed to initialize worker node {}: {}", i, *waited.task_failure));
      } else if (!waited.result) {
        error = MeshError::configuration(
            fmt::format("Failed to initialize worker node {}: {}", i, waited.result.error().to_string()));
      }
      if (error) {
        // The stopping function takes a list, so the one failed worker is wrapped in one. It
        // matters most after a timeout, when the start is still running.
        std::vector<StartTask> started;
        started.push_back(std::move(start));
        co_await stop_started_followers(started);
        co_return std::unexpected(std::move(*error));
      }
      cluster_manager_->store_node(nodes[i]);
      // The control plane takes registry writes only from nodes it knows.
      for (std::uint32_t k = 0; k < c; ++k) {
        // The outcome is dropped: a control plane node that cannot connect now does not fail the
        // creation.
        if (auto transport = nodes[k]->capnp_transport()) {
          (void)co_await transport->connect_peer(nodes[i]->id(), nodes[i]->config().listen_addr);
        }
      }
    }
    if (c < n) co_await pause(t.after_workers);
  }

  if (n >= 2) {
    KYR_LOG_INFO(kTarget, "All nodes initialized - cluster formation complete (bootstrap used single-call initialization)");
    co_await pause(t.after_all_starts);
  }

  // This branch neither waits for a leader nor calls begin_listing.
  if (config_.transport_only) {
    KYR_LOG_INFO(kTarget, "Single node joining existing cluster via seed peers, skipping formation wait");
    co_await pause(t.formation_skipped_pause);
  } else {
    KYR_LOG_INFO(kTarget, "Waiting for cluster formation with leader election...");
    std::map<std::string, std::shared_ptr<mesh::MeshNode>> by_id;
    for (const auto& node : nodes) by_id[node->id()] = node;
    auto formed = co_await cluster_manager_->wait_for_formation(std::move(by_id), t.formation_wait, t.formation_poll);
    if (!formed) co_return std::unexpected(std::move(formed.error()));
    // The nodes are in the table and Raft leads: their listing's write starts now, beside
    // the routers and the rest of the creation, instead of after them.
    begin_listing();
  }

  {
    KYR_LOG_INFO(kTarget, fmt::format("Initializing routers on {} control plane nodes (skipping {} workers)...", c,
                                      c > n ? 0 : n - c));
    // Made after the formation wait, so outside transport-only mode a leader has been found by
    // then. Workers are passed over.
    for (std::uint32_t k = 0; k < c && k < nodes.size(); ++k) {
      auto routed = co_await nodes[k]->init_router();
      if (!routed) co_return std::unexpected(std::move(routed.error()));
      KYR_LOG_INFO(kTarget, fmt::format("Router initialized on control plane node {} ({})", k, nodes[k]->id()));
    }
    KYR_LOG_INFO(kTarget, "Control plane routers initialized!");
  }

  // Optional: without a group router this step is skipped. Unlike the routers above, the groups
  // cover workers too, in creation order.
  if (node_group_router_) {
    std::vector<std::string> ids;
    for (const auto& node : nodes) ids.push_back(node->id());
    auto grouped = node_group_router_->assign(ids);
    if (!grouped) {
      co_return std::unexpected(MeshError::configuration(
          fmt::format("Failed to initialize node group router: {}", grouped.error().to_string())));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Node group router initialized: {} groups for {} nodes",
                                      node_group_router_->config().group_count, ids.size()));
  }

  KYR_LOG_INFO(kTarget, fmt::format("Successfully initialized {} REAL distributed nodes with quorum", n));
  co_return MeshResult<void>{};
}

// ---- creation ----

boost::asio::awaitable<MeshResult<std::shared_ptr<LocalMeshCluster>>> create_cluster(mesh::MeshConfig config,
                                                                                    MeshClusterOptions options) {
  const std::uint32_t n = config.cluster_size;
  // The ">>>" traces of the creation's steps are debug: a healthy start warns of nothing.
  KYR_LOG_DEBUG(kTarget, fmt::format(">>> MeshCluster::create_cluster() ENTERED with cluster_size={}", n));
  // Checked before anything is built, because the node starts and the retry loop run on this run
  // time's executor.
  if (options.runtime == nullptr) {
    co_return std::unexpected(MeshError::configuration("Mesh cluster needs a run time"));
  }
  if (n == 0) co_return std::unexpected(MeshError::configuration("Cluster size must be at least 1"));
  // Seeds name other processes: a host's node joins them (create_host_cluster).
  if (config.seed_peers && !config.seed_peers->empty()) {
    co_return std::unexpected(MeshError::configuration("An in-process cluster takes no seed peers"));
  }
  if (auto checked = mesh::check_mesh_config(config); !checked) co_return std::unexpected(std::move(checked.error()));
  // `config` is copied, not moved, because the cluster manager is made from it just below.
  auto cluster = std::make_shared<LocalMeshCluster>(config, options, LocalMeshCluster::Private{});
  auto& self = *cluster;
  self.cluster_manager_ = std::make_shared<mesh::ClusterManager>(config);
  KYR_LOG_DEBUG(kTarget, ">>> ClusterManager created");

  // Stays armed on every way out except the successful end, so early returns and exceptions are
  // covered as well.
  LocalMeshCluster::CreationCleanup cleanup{cluster.get()};
  if (auto built = co_await self.build_coordinator(n > 1); !built) co_return std::unexpected(std::move(built.error()));
  // Every node runs here: the monitor is sized by the configuration and watches from the start.
  self.build_health_monitor();

  auto finished = co_await self.finish_creation();
  if (!finished) {
    // Undoing has to wait on asynchronous work, which a destructor cannot do, so it is awaited
    // here and not left to `cleanup`.
    co_await self.undo_creation();
    co_return std::unexpected(std::move(finished.error()));
  }
  cleanup.armed = false;
  co_return cluster;
}

// The order matters: the coordinator router needs nodes in the table, on_ready is meant for
// modules already restored, and failover begins once both are done. Each step's error is returned
// as it is, and the caller does the undoing.
boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::finish_creation() {
  const std::uint32_t n = config_.cluster_size;
  KYR_LOG_DEBUG(kTarget, ">>> About to call initialize_real_nodes()");
  if (auto set_up = co_await initialize_real_nodes(); !set_up) co_return std::unexpected(std::move(set_up.error()));
  KYR_LOG_DEBUG(kTarget, ">>> initialize_real_nodes() completed");
  feed_metrics();

  if (auto routed = co_await init_coordinator_router(); !routed) co_return std::unexpected(std::move(routed.error()));
  KYR_LOG_DEBUG(kTarget, ">>> Coordinator router initialized");
  KYR_LOG_INFO(kTarget, fmt::format("MeshCluster created with {} REAL distributed node cluster", n));
  if (auto loaded = co_await load_persisted_modules(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  KYR_LOG_INFO(kTarget, "Invoking on_ready() lifecycle callbacks on all loaded modules");
  if (auto ready = co_await invoke_on_ready_all(); !ready) co_return std::unexpected(std::move(ready.error()));

  co_await start_failover_tasks();
  auto retry = EventBus::start_retry_loop(options_.runtime->executor(), event_bus_impl_, shutdown_token_);
  {
    // The loop is already running here; the lock guards only the list that keeps its handle.
    const std::lock_guard lock(tasks_mutex_);
    background_tasks_.push_back(std::move(retry));
  }
  KYR_LOG_INFO(kTarget, "EventBus at-least-once retry loop started");
  KYR_LOG_INFO(kTarget, "Automatic failover system initialized with enhanced health monitoring");
  co_return MeshResult<void>{};
}

// The returned function can be called again and again: each call copies the options and takes over
// its own configuration. Its coroutine reads `options` from the function object, so that object
// must outlive the awaitable it returned.
mesh::MeshClusterFactory local_cluster_factory(MeshClusterOptions options) {
  return [options = std::move(options)](mesh::MeshConfig config)
             -> boost::asio::awaitable<MeshResult<std::shared_ptr<mesh::MeshCluster>>> {
    // An empty seed list counts as none. This matches the checks of the two creators: the
    // in-process one refuses seeds and the host one demands them.
    if (config.seed_peers && !config.seed_peers->empty()) {
      auto created = co_await create_host_cluster(std::move(config), options);
      if (!created) co_return std::unexpected(std::move(created.error()));
      co_return std::shared_ptr<mesh::MeshCluster>(std::move(*created));
    }
    auto created = co_await create_cluster(std::move(config), options);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::shared_ptr<mesh::MeshCluster>(std::move(*created));
  };
}

}  // namespace kyr::core::mesh_routing
