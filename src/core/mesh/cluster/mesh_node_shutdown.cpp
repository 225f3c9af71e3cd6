// The node's ordered stop: engine (bounded wait), transport, router, registry, database.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "core/log/log.hpp"
#include "core/async/pause.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;

namespace {

// Takes a running node apart in an order that lets each part go before what it rests on: the
// engine first, then transport, router and registry, and the database last. Trouble in the engine
// or transport is logged and the stop goes on, while a database failure ends it with an error.
// Slots are emptied under slots_mutex_ and their contents shut down or destroyed outside it.
constexpr std::string_view kTarget = "kyr_core::mesh";

}  // namespace

asio::awaitable<MeshResult<void>> shutdown_mesh_node(std::shared_ptr<MeshNode> node) {
  const auto& t = node->config().timings;
  KYR_LOG_INFO(kTarget, fmt::format("Shutting down RuntimeMesh node {}", node->id()));

  std::shared_ptr<MeshNode::Engine> engine;
  {
    std::lock_guard lock(node->slots_mutex_);
    engine = node->engine_;
  }
  // A node without Raft can still have an engine record that holds only a state machine; there is
  // nothing to stop then.
  if (engine && engine->raft) {
    KYR_LOG_INFO(kTarget, "Stopping Raft node");
    // The engine's stop blocks its caller; it runs on a thread of its own that keeps the
    // engine and its state machine alive until it ends, however long that takes.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([engine, stopped] {
      engine->raft->stop();
      stopped->store(true);
    }).detach();
    // The wait polls with short pauses instead of joining the thread, so the executor stays free
    // for other work the engine's stop may depend on.
    const auto deadline = std::chrono::steady_clock::now() + t.raft_stop_wait;
    while (!stopped->load() && std::chrono::steady_clock::now() < deadline) co_await pause(std::chrono::milliseconds(5));
    if (stopped->load()) {
      KYR_LOG_INFO(kTarget, "Raft node stopped cleanly");
    } else {
      KYR_LOG_WARN(kTarget, "Raft node shutdown exceeded 2-second timeout, forcing shutdown");
    }
  }
  // Drops only this coroutine's reference; a stop still running on its thread keeps its own.
  engine.reset();

  if (auto transport = node->capnp_transport()) {
    KYR_LOG_INFO(kTarget, "Shutting down transport");
    if (auto done = co_await transport->shutdown_transport(); !done) {
      KYR_LOG_ERROR(kTarget, fmt::format("Failed to shutdown transport: {}", done.error().to_string()));
    }
  }

  std::shared_ptr<NodeRouter> router;
  {
    std::lock_guard lock(node->slots_mutex_);
    // Emptied under the lock, shut down after it: new readers find no router, and the lock is not
    // held across the wait.
    router = std::move(node->router_);
    node->router_.reset();
  }
  if (router) {
    KYR_LOG_INFO(kTarget, "Stopping router health checks");
    co_await router->shutdown_router();
    router.reset();
  }

  std::shared_ptr<core::registry::ModuleRegistry> registry;
  {
    std::lock_guard lock(node->slots_mutex_);
    registry = std::move(node->registry_);
    node->registry_.reset();
    node->registry_view_.reset();
  }
  if (registry) {
    registry.reset();
    KYR_LOG_INFO(kTarget, "Clearing distributed registry");
  }

  node->set_state(MeshNodeState::ShuttingDown);
  co_await pause(t.shutdown_pause);

  KYR_LOG_INFO(kTarget, "Checkpointing database");
  // The checkpoint needs the connection still open, so it precedes the close. If either fails, the
  // function returns here and the node stays in ShuttingDown.
  if (auto done = co_await node->storage()->checkpoint(); !done) {
    co_return std::unexpected(MeshError::storage(done.error().to_string()));
  }
  KYR_LOG_INFO(kTarget, "Closing database connection");
  if (auto done = co_await node->storage()->close_mesh_db(); !done) {
    co_return std::unexpected(MeshError::storage(done.error().to_string()));
  }
  // Failed marks the finished stop, and from then on kv_set refuses writes on a node that had an
  // engine.
  node->set_state(MeshNodeState::Failed);
  node->set_initialized(false);
  KYR_LOG_INFO(kTarget, fmt::format("RuntimeMesh node {} shutdown complete", node->id()));
  co_return MeshResult<void>{};
}

}  // namespace kyr::core::mesh
