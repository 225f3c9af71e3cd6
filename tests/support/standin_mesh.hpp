/*
 * Answers the host's mesh calls from plain public fields, so a test can steer the replies and then
 * read back what the host passed in. A test fills a StandInNode and wraps it in a StandInCluster,
 * whose first_node() leads the host to it. Nothing is replicated or elected: key/value calls work
 * on a map, and an error placed in a field is returned as it is. Recorded calls and data that may
 * change during a run are guarded by the public mutex_, which a test also takes when it touches
 * them while the host is running.
 */
#pragma once
// A single-node mesh for host tests: a node whose Raft, registry slots, key/value data
// and transport are set by hand, and a cluster holding it. Every answer can be made to
// fail or wait.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::test {

// No coroutine here awaits anything while it holds mutex_, so a plain std::mutex is enough; keep
// it that way when adding a wait. Errors are copied out rather than consumed, so a set error fails
// each later call too until the test clears it.
class StandInNode final : public core::mesh::RuntimeMesh {
 public:
  explicit StandInNode(std::string id) : id_(std::move(id)) {}

  // Set before use.
  bool worker = false;
  // Atomic because is_leader() reads it without mutex_, so leadership can be flipped during a run.
  // It is not tied to leader_id: a test that moves leadership sets both, or the two answers
  // disagree.
  std::atomic<bool> leader{true};
  std::optional<std::string> leader_id = std::string("node-1");
  // Also decides whether capability callbacks are accepted: while this is null, both setters
  // answer false and drop the callback.
  std::shared_ptr<core::registry::ModuleRegistry> distributed;
  std::shared_ptr<core::registry::ModuleRegistry> worker_client;
  std::shared_ptr<core::mesh::MeshTransport> node_transport;
  std::map<std::string, std::string> labels;
  std::optional<core::mesh::MeshError> start_error;
  std::optional<core::mesh::MeshError> router_error;
  // Reads and writes of the key/value data; an error set here is returned instead.
  std::optional<core::mesh::MeshError> kv_read_error;
  // A write refused by this error leaves kv untouched but still counts in kv_writes.
  std::optional<core::mesh::MeshError> kv_write_error;
  // What the metrics and cluster reads answer.
  core::mesh::MeshMetricsSnapshot metrics;
  std::vector<std::string> peer_list;
  std::optional<core::mesh::RaftMetricsView> raft;
  // Applied instead of the written value when set (another node's write came last).
  std::optional<std::vector<std::uint8_t>> kv_overwrite;
  // The node's mesh database; none by default, as on a worker.
  std::shared_ptr<core::mesh::SqliteStorage> storage;

  [[nodiscard]] std::string node_id() const override { return id_; }
  [[nodiscard]] bool is_worker() const override { return worker; }
  [[nodiscard]] core::mesh::ClusterNodeRecord record() const override { return {id_, labels, 3}; }

  // The endpoint map is ignored. Peers and the bootstrap flag are stored before start_error is
  // looked at, so a test can check them even for a start made to fail.
  boost::asio::awaitable<core::mesh::MeshResult<void>> start(
      std::vector<std::string> peers, std::map<std::string, boost::asio::ip::tcp::endpoint>, bool bootstrap) override {
    std::lock_guard lock(mutex_);
    started_peers = std::move(peers);
    started_bootstrap = bootstrap;
    if (start_error) co_return std::unexpected(*start_error);
    co_return core::mesh::MeshResult<void>{};
  }
  boost::asio::awaitable<core::mesh::MeshResult<void>> init_router() override {
    if (router_error) co_return std::unexpected(*router_error);
    co_return core::mesh::MeshResult<void>{};
  }
  boost::asio::awaitable<bool> is_leader() override { co_return leader.load(); }
  boost::asio::awaitable<std::optional<std::string>> get_leader_id() override {
    std::lock_guard lock(mutex_);
    co_return leader_id;
  }
  boost::asio::awaitable<core::mesh::MeshResult<std::optional<std::vector<std::uint8_t>>>> kv_get(
      std::string key) override {
    std::lock_guard lock(mutex_);
    ++kv_reads;
    if (kv_read_error) co_return std::unexpected(*kv_read_error);
    auto found = kv.find(key);
    // A missing key is a success holding an empty optional, which callers must tell apart from a
    // failed read.
    if (found == kv.end()) co_return std::optional<std::vector<std::uint8_t>>{};
    co_return std::optional<std::vector<std::uint8_t>>{found->second};
  }
  boost::asio::awaitable<core::mesh::MeshResult<void>> kv_set(std::string key, std::vector<std::uint8_t> value) override {
    std::lock_guard lock(mutex_);
    ++kv_writes;
    if (kv_write_error) co_return std::unexpected(*kv_write_error);
    // With kv_overwrite set to {9}, writing {1} stores {9} and still reports success, so the
    // writer can notice the lost race only by reading the key back.
    kv[key] = kv_overwrite ? *kv_overwrite : std::move(value);
    co_return core::mesh::MeshResult<void>{};
  }
  boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> distributed_registry() override {
    co_return distributed;
  }
  boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> worker_registry() override {
    co_return worker_client;
  }
  boost::asio::awaitable<bool> set_capability_invalidation_callback(
      core::mesh::CapabilityInvalidationCallback callback) override {
    if (!distributed) co_return false;
    std::lock_guard lock(mutex_);
    invalidation = std::move(callback);
    co_return true;
  }
  boost::asio::awaitable<bool> set_capability_event_callback(core::mesh::CapabilityEventCallback callback) override {
    if (!distributed) co_return false;
    std::lock_guard lock(mutex_);
    capability_event = std::move(callback);
    co_return true;
  }
  boost::asio::awaitable<std::shared_ptr<core::mesh::MeshTransport>> transport() override { co_return node_transport; }
  boost::asio::awaitable<core::mesh::MeshMetricsSnapshot> collect_metrics() override {
    std::lock_guard lock(mutex_);
    co_return metrics;
  }
  boost::asio::awaitable<std::vector<std::string>> peers() override {
    std::lock_guard lock(mutex_);
    co_return peer_list;
  }
  boost::asio::awaitable<std::optional<core::mesh::RaftMetricsView>> raft_metrics() override {
    std::lock_guard lock(mutex_);
    co_return raft;
  }
  [[nodiscard]] std::shared_ptr<core::mesh::SqliteStorage> mesh_storage() const override { return storage; }

  // What the node was given.
  std::mutex mutex_;
  std::vector<std::string> started_peers;
  // Empty until start() has run, which separates a node never started from one started without
  // bootstrap.
  std::optional<bool> started_bootstrap;
  std::map<std::string, std::vector<std::uint8_t>> kv;
  int kv_reads = 0;
  int kv_writes = 0;
  // Nothing in this class calls the stored callbacks; a test invokes them itself to play the part
  // of the mesh.
  core::mesh::CapabilityInvalidationCallback invalidation;
  core::mesh::CapabilityEventCallback capability_event;

 private:
  std::string id_;
};

// The node may be null: first_node() then yields null and node_records() an empty list.
class StandInCluster final : public core::mesh::MeshCluster {
 public:
  explicit StandInCluster(std::shared_ptr<StandInNode> node) : node_(std::move(node)) {}

  // How long shutdown() takes; it counts its calls.
  std::chrono::milliseconds shutdown_time{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> forced{0};

  boost::asio::awaitable<std::shared_ptr<core::mesh::RuntimeMesh>> first_node() override { co_return node_; }
  boost::asio::awaitable<std::vector<core::mesh::ClusterNodeRecord>> node_records() override {
    if (!node_) co_return std::vector<core::mesh::ClusterNodeRecord>{};
    co_return std::vector<core::mesh::ClusterNodeRecord>{node_->record()};
  }
  boost::asio::awaitable<void> shutdown() override {
    // Counted before the wait, so with shutdown_time at 200 ms a test already sees 1 while the
    // shutdown is still pending.
    ++shutdowns;
    if (shutdown_time.count() > 0) {
      // The timer uses the awaiting coroutine's executor, so other work there goes on during the
      // wait. With a zero time this branch is skipped and the shutdown ends without suspending.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, shutdown_time);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  // Does not shorten a shutdown() that is already waiting; both counters can be raised in the same
  // run.
  void force_shutdown() override { ++forced; }
  // Counts the host's waits for the registry's listing of the nodes.
  std::atomic<int> listings{0};
  boost::asio::awaitable<void> nodes_listed() override {
    ++listings;
    co_return;
  }

  [[nodiscard]] const std::shared_ptr<StandInNode>& node() const { return node_; }

 private:
  std::shared_ptr<StandInNode> node_;
};

}  // namespace kyr::test
