#pragma once
// The node's mesh router: carries a request the local bus cannot serve to a node that
// provides the service, behind a per-service breaker, and serves the forwarded provider
// registrations that other nodes send this one. One class serves both the bus (its
// remote leg) and the node (registry changes, shutdown).
//
// A request is sent to at most one node once it may have left this node: only failures
// that happen before the request is written (no connection, handshake, unknown peer,
// the transport's breaker open) move it to another candidate, at most two more, within
// the caller's deadline.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/async_rwlock.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/task.hpp"
#include "core/common/result.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/routing/routing_error.hpp"
#include "core/mesh/transport/mesh_transport.hpp"
#include "core/mesh_routing/health_checker.hpp"
#include "core/mesh_routing/mesh_metrics.hpp"
#include "core/mesh_routing/routing_strategies.hpp"
#include "core/mesh_routing/service_breaker.hpp"
#include "core/mesh_routing/service_message_codec.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/module_id.hpp"
#include "core/types/placement_constraint.hpp"

namespace kyr::core::mesh_routing {

using mesh::routing::RoutingError;
template <class T>
using RoutingResult = ResultOf<T, RoutingError>;

// How a service is reached: its provider nodes in provider order (a node may appear
// twice) and how one of them is chosen.
struct ServiceRoute {
  std::string service_name;
  std::vector<std::string> node_ids;
  std::vector<PlacementConstraint> constraints;
  RoutingStrategy strategy = RoundRobin{};
  double weight = 1.0;  // carried, not read by routing
};
using RouteTable = std::unordered_map<std::string, ServiceRoute>;

struct RoutingMetrics {
  ShardedMap<std::string, std::uint64_t, StringKeyHash> requests_by_service;  // successes
  std::atomic<std::uint64_t> total_requests{0};  // requests whose call was made
  std::atomic<std::uint64_t> failed_requests{0};
  std::atomic<std::uint64_t> total_latency_us{0};  // of the successful ones
};

// A service answered on this node without the bus: the request in, the reply out.
using LocalHandler = std::function<boost::asio::awaitable<Result<message_bus::BusMessage>>(message_bus::BusMessage)>;
struct LocalService {
  std::string service_name;
  std::uint32_t reserved = 0;
  std::shared_ptr<const LocalHandler> handler;
  std::uint64_t reserved_count = 0;
};

// One provider of a service as the registry lists it.
struct DiscoveredProvider {
  ModuleId module_id;
  std::string node_id;
  bool healthy = true;
};

// What a router is made of; every outside service is injected so tests can stand in.
struct MeshRouterParts {
  std::string node_id;
  // A worker has no registry: a request goes to the first reachable control-plane peer.
  bool is_worker = false;
  std::shared_ptr<mesh::MeshTransport> transport;  // required
  // The healthy providers of a service, in registry order; absent: no registry (every
  // discovery fails with NoRoute). Errors: the registry's text.
  std::function<boost::asio::awaitable<ResultOf<std::vector<DiscoveredProvider>, std::string>>(std::string)> discover;
  // Submits a replicated command; absent: this node has no registry. Errors: the text.
  std::function<boost::asio::awaitable<ResultOf<void, std::string>>(KyrCommand)> submit;
  // Whether a node id is a member of this cluster.
  std::function<bool(const std::string&)> is_member;
  // The control-plane peers a worker forwards to, in configured order.
  std::function<std::vector<std::string>()> control_plane_peers;
  // One sample of this host's memory and CPU; absent: no resource-report task.
  std::function<ResourceReport()> sample_resources;
  std::shared_ptr<Clock> clock = steady_clock();
  std::shared_ptr<RandomSource> random = thread_random();
  // A fresh correlation id per remote call; absent: a random version-4 UUID.
  std::function<std::string()> new_correlation_id;
  std::chrono::milliseconds report_interval{5000};
};

// Candidates tried for one request when the earlier ones failed before sending.
inline constexpr int kMaxSendAttempts = 3;
// Longest service name a forwarded registration may carry.
inline constexpr std::size_t kMaxForwardedServiceName = 256;

class MeshRouter final : public message_bus::MeshRouter,
                         public mesh::NodeRouter,
                         public std::enable_shared_from_this<MeshRouter> {
 public:
  // Fails with InvalidConfiguration "Node {} has no mesh transport" without a transport.
  // Starts the resource-report task on `executor` and installs the forwarded-
  // registration handler on the transport (replacing any earlier one).
  static RoutingResult<std::shared_ptr<MeshRouter>> create(MeshRouterParts parts,
                                                           boost::asio::any_io_executor executor);
  ~MeshRouter() override;

  // The routing path; `deadline` is on the router's clock. On a failure `may_have_run`
  // (when given) says whether the request may have reached a node and run there.
  boost::asio::awaitable<RoutingResult<message_bus::Response>> route(std::string service, message_bus::BusMessage message,
                                                                     Clock::TimePoint deadline,
                                                                     bool* may_have_run = nullptr);

  // --- message_bus::MeshRouter: route() with its error as "Remote routing failed: {}" ---
  boost::asio::awaitable<Result<message_bus::Response>> route_message(
      std::string service_key, message_bus::BusMessage message, std::chrono::steady_clock::time_point deadline) override;
  boost::asio::awaitable<void> shutdown() override;
  [[nodiscard]] std::shared_ptr<mesh::MeshTransport> transport() const override { return parts_.transport; }

  // --- mesh::NodeRouter ---
  // A provider registration or removal rebuilds that service's route from the registry.
  boost::asio::awaitable<void> on_registry_applied(const KyrCommand& command) override;
  // Ends the resource-report task; routing keeps working.
  boost::asio::awaitable<void> shutdown_router() override;

  // Serves `service` on this node: local table, transport handler table, a route naming
  // this node alone, and this node marked Healthy. No registry write.
  boost::asio::awaitable<void> register_local_service(std::string service, LocalHandler handler);

  // What the transport calls for a received ForwardedRegistration; `sender` is the
  // node id the connection authenticated.
  boost::asio::awaitable<mesh::HandlerOutcome> handle_forwarded_registration(std::string service,
                                                                            std::string target_node,
                                                                            std::string sender);

  // Replaces the route table as a whole (a copy of the current one changed by `edit`).
  void update_routes(const std::function<void(RouteTable&)>& edit);
  [[nodiscard]] std::shared_ptr<const RouteTable> routes() const { return routes_.load(); }

  [[nodiscard]] const std::string& node_id() const { return parts_.node_id; }
  [[nodiscard]] LoadBalancer& load_balancer() { return *load_balancer_; }
  [[nodiscard]] HealthChecker& health_checker() { return *health_checker_; }
  [[nodiscard]] ServiceCircuitBreakers& circuit_breakers() { return *circuit_breakers_; }
  [[nodiscard]] const RoutingMetrics& metrics() const { return *metrics_; }
  // The cluster's metrics also count each routed request from now on.
  void report_to(std::shared_ptr<MeshMetrics> cluster_metrics) { cluster_metrics_.store(std::move(cluster_metrics)); }
  [[nodiscard]] const CancellationToken& shutdown_token() const { return shutdown_token_; }
  boost::asio::awaitable<std::optional<LocalService>> local_service(std::string service) const;

 private:
  struct Private {};

 public:
  MeshRouter(Private, MeshRouterParts parts);

 private:
  struct Attempt;
  boost::asio::awaitable<RoutingResult<std::vector<std::string>>> candidates_for(const std::string& service,
                                                                                 ServiceRoute& route);
  boost::asio::awaitable<Attempt> call_node(const std::string& node, const std::string& service,
                                            const message_bus::BusMessage& message, Clock::TimePoint deadline);
  boost::asio::awaitable<Attempt> call_remote(const std::string& node, const std::string& service,
                                              const message_bus::BusMessage& message, Clock::TimePoint deadline);
  void start_resource_reports(boost::asio::any_io_executor executor);

  MeshRouterParts parts_;
  std::atomic<std::shared_ptr<const RouteTable>> routes_;
  std::shared_ptr<LoadBalancer> load_balancer_;
  std::shared_ptr<HealthChecker> health_checker_;
  std::shared_ptr<ServiceCircuitBreakers> circuit_breakers_;
  std::shared_ptr<RoutingMetrics> metrics_;
  std::atomic<std::shared_ptr<MeshMetrics>> cluster_metrics_;
  AsyncRwLock<std::unordered_map<std::string, LocalService>> local_services_{};
  CancellationToken shutdown_token_;
  TaskHandle report_task_;
};

// The router of a mesh node: its transport, its registry (control-plane nodes) or its
// peers (workers). Errors: InvalidConfiguration "Node {} has no mesh transport", or
// "Failed to get registry: {}" for a control-plane node without a registry.
boost::asio::awaitable<RoutingResult<std::shared_ptr<MeshRouter>>> create_mesh_router(
    std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<Clock> clock = steady_clock());

// The factory a node's start takes (`MeshNodeParts::router_factory`); the host also
// hands the router to its bus (`set_mesh_router`, the router is a message_bus::MeshRouter).
[[nodiscard]] mesh::MeshRouterFactory mesh_router_factory();
// The same for the coordinator of an in-process cluster (`CoordinatorRouterFactory`).
[[nodiscard]] std::function<
    boost::asio::awaitable<ResultOf<std::shared_ptr<message_bus::MeshRouter>, std::string>>(std::shared_ptr<mesh::MeshNode>)>
coordinator_router_factory();

// One sample of this host: /proc/meminfo, the CPU count and usage since the last sample.
[[nodiscard]] ResourceReport sample_host_resources();

}  // namespace kyr::core::mesh_routing
