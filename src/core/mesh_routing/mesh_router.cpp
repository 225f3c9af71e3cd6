/*
 * Picks a node for each service request, calls it locally or over the mesh transport, and feeds
 * the outcome back into health, breaker and metric records. A request passes the service's circuit
 * breaker, gets its candidates from the route table, the registry or, on a worker, the control
 * plane, and is then tried on one node after another until one may have received it. Routes live
 * in an immutable table that is replaced as a whole, so a request works on the snapshot it loaded.
 * Registry changes and local registrations rewrite that table, and registrations forwarded by
 * other members are submitted to the replicated log. The factories at the end wire a router to a
 * mesh node, and a background task samples host load for the balancer.
 */
#include "core/mesh_routing/mesh_router.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/async/race.hpp"
#include "core/common/files.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/registry/distributed_registry.hpp"

namespace kyr::core::mesh_routing {

namespace asio = boost::asio;
using message_bus::BusMessage;
using message_bus::Response;
using Kind = RoutingError::Kind;

namespace {

constexpr const char* kTarget = "kyr_core::mesh::routing::router";

RoutingError routing_error(Kind kind, std::string text) { return RoutingError(kind, std::move(text)); }

// Maps each alternative of the transport's result onto the bus's own response type. The first five
// become successful responses, while the remaining one turns into an error, so a handler that
// failed on the other node looks to route like a failed call.
RoutingResult<Response> response_of(mesh::ServiceResult result) {
  return std::visit(
      [](auto&& r) -> RoutingResult<Response> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, mesh::ServiceResult::None>) {
          return Response{Response::Empty{}};
        } else if constexpr (std::is_same_v<R, mesh::ServiceResult::Reply>) {
          return Response{Response::Message{to_bus_message(r.message)}};
        } else if constexpr (std::is_same_v<R, mesh::ServiceResult::Stream>) {
          std::vector<BusMessage> messages;
          messages.reserve(r.messages.size());
          for (const auto& m : r.messages) messages.push_back(to_bus_message(m));
          return Response{Response::Messages{std::move(messages)}};
        } else if constexpr (std::is_same_v<R, mesh::ServiceResult::Forward>) {
          return Response{Response::Forward{to_bus_message(r.message), std::move(r.target)}};
        } else if constexpr (std::is_same_v<R, mesh::ServiceResult::Deferred>) {
          return Response{Response::Deferred{}};
        } else {
          // This branch takes whatever alternative is not named above, so a new one added to the
          // variant lands here and must have a message member to compile.
          return std::unexpected(routing_error(Kind::TransportError, fmt::format("Remote node error: {}", r.message)));
        }
      },
      std::move(result.value));
}

std::string random_correlation_id() { return Uuid::new_v4().to_string(); }

// A lower-case dotted name ("billing.invoice"), or "module:" with a module's text form.
bool acceptable_service_name(std::string_view name) {
  // The length is checked first, which bounds the work of the character scans below.
  if (name.empty() || name.size() > kMaxForwardedServiceName) return false;
  constexpr std::string_view kModule = "module:";
  // Module ids have their own alphabet, upper case and '/' included, and no dot rules. "module:"
  // on its own is refused because the id is empty.
  if (name.starts_with(kModule)) {
    const auto id = name.substr(kModule.size());
    return !id.empty() && std::ranges::all_of(id, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
             c == '_' || c == '+' || c == '@' || c == '/';
    });
  }
  // True at the start and right after a dot, when a letter or digit must follow. "billing.invoice"
  // passes, ".a" and "a..b" fail at the dot that meets an empty segment, and "-a" fails because
  // '-' and '_' may not open a segment.
  bool segment_start = true;
  for (char c : name) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!segment_start && (c == '-' || c == '_'));
    if (!ok) return false;
    segment_start = false;
  }
  // A trailing dot leaves the flag set, so "billing." is refused here although each of its
  // characters was accepted.
  return !segment_start;
}

// The transport's adapter for a locally served service.
asio::awaitable<std::expected<mesh::ServiceResult, std::string>> run_local_adapter(
    std::shared_ptr<const LocalHandler> handler, mesh::ServiceRequest request) {
  // Handler and request are parameters held by value in the coroutine frame, so both outlive any
  // suspension of the handler, even if the service is registered anew meanwhile.
  auto reply = co_await (*handler)(to_bus_message(request.message));
  if (!reply) co_return std::unexpected(reply.error().to_string());
  co_return mesh::ServiceResult{mesh::ServiceResult::Reply{to_service_message(*reply)}};
}

// Bridges the transport's callback to the router without owning it. A registration that arrives
// after the router is gone gets a refusal instead of touching a dead object.
asio::awaitable<mesh::HandlerOutcome> forwarded_entry(std::weak_ptr<MeshRouter> weak, std::string service,
                                                     std::string target_node, std::string sender) {
  // The locked pointer stays in this frame until the registration has finished, so the router
  // cannot be destroyed halfway through it.
  auto router = weak.lock();
  if (!router) co_return mesh::HandlerOutcome{false, std::string("Forwarded registration refused: router stopped")};
  co_return co_await router->handle_forwarded_registration(std::move(service), std::move(target_node),
                                                           std::move(sender));
}

// Works only on shared pointers and copies, never on the router, so it may still be running for a
// moment after the router's destructor has returned.
asio::awaitable<void> report_resources(std::string node_id, CancellationToken token,
                                       std::shared_ptr<LoadBalancer> balancer, std::function<ResourceReport()> sample,
                                       std::shared_ptr<Clock> clock, std::chrono::milliseconds interval) {
  // Due times advance from the previous due time, not from the moment of waking. With an interval
  // of 5 s samples fall due at 0, 5 and 10 s, even if taking one needs 300 ms.
  auto next = clock->now();
  while (!token.is_cancelled()) {
    balancer->resource_reports.insert(node_id, sample());
    next += interval;
    auto woke = co_await race(token.cancelled(), clock->sleep_until(next));
    // Index 0 is the cancellation, so shutdown ends the loop without sitting out the rest of the
    // interval.
    if (woke.index() == 0) break;
  }
  KYR_LOG_DEBUG(kTarget, "Resource reporting task cancelled");
}

// Gives a node's in-flight count back however the call ends (the caller may drop the
// request at its own timeout).
struct InFlight {
  std::shared_ptr<LoadBalancer> balancer;
  std::string node;
  InFlight(std::shared_ptr<LoadBalancer> b, std::string n) : balancer(std::move(b)), node(std::move(n)) {
    balancer->add_in_flight(node);
  }
  // A copy would release the same count a second time in its destructor.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { balancer->release_in_flight(node); }
};

// A request abandoned by its caller after its call was made still counts as a failure.
struct Unfinished {
  std::shared_ptr<RoutingMetrics> metrics;
  std::shared_ptr<ServiceCircuitBreakers> breakers;
  std::shared_ptr<MeshMetrics> cluster_metrics;
  std::string service;
  // Set by route once it has an outcome to account for. While it is false, the destructor takes
  // the object's end to mean that the request's coroutine was dropped in mid-call.
  bool finished = false;
  Unfinished(std::shared_ptr<RoutingMetrics> m, std::shared_ptr<ServiceCircuitBreakers> b,
             std::shared_ptr<MeshMetrics> c, std::string s)
      : metrics(std::move(m)), breakers(std::move(b)), cluster_metrics(std::move(c)), service(std::move(s)) {}
  // Not copyable, since each copy would record its own failure.
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  ~Unfinished() {
    if (finished) return;
    metrics->total_requests.fetch_add(1);
    metrics->failed_requests.fetch_add(1);
    // Cluster metrics are optional and may be null, unlike the router's own counters and breakers.
    if (cluster_metrics) cluster_metrics->record_route_failure();
    breakers->record_failure(service);
  }
};

}  // namespace

// What one call to one node tells route's loop. Besides the outcome it says whether another node
// may be tried: may_have_left starts as true, so a failure not known to have come before sending
// ends the loop rather than running the request twice.
struct MeshRouter::Attempt {
  RoutingResult<Response> outcome = std::unexpected(routing_error(Kind::NoRouteFound, ""));
  bool may_have_left = true;  // false: failed before the request was written
  // The transport's own per-node breaker refused it: no node was asked.
  bool breaker_refused = false;
};

// The health checker and the breakers take their clock from parts_, because the parameter has
// already been moved from. parts_ must therefore be initialised before them.
MeshRouter::MeshRouter(Private, MeshRouterParts parts)
    : parts_(std::move(parts)),
      routes_(std::make_shared<const RouteTable>()),
      load_balancer_(std::make_shared<LoadBalancer>()),
      health_checker_(std::make_shared<HealthChecker>(parts_.clock)),
      circuit_breakers_(std::make_shared<ServiceCircuitBreakers>(parts_.clock)),
      metrics_(std::make_shared<RoutingMetrics>()) {
  // Callers may supply their own id and random sources; the defaults fill in only what was left
  // unset.
  if (!parts_.new_correlation_id) parts_.new_correlation_id = random_correlation_id;
  if (!parts_.random) parts_.random = thread_random();
}

// Cancels the reporting task and lets it go without waiting. That is sound because the task holds
// its own shares of the balancer and clock and never refers back to the router.
MeshRouter::~MeshRouter() {
  shutdown_token_.cancel();
  if (report_task_.valid()) report_task_.detach();
}

// Builds the router, installs its handler on the transport and starts the reports. The steps after
// construction need the finished shared pointer, since a weak pointer to it goes into the handler.
RoutingResult<std::shared_ptr<MeshRouter>> MeshRouter::create(MeshRouterParts parts, asio::any_io_executor executor) {
  if (!parts.transport) {
    return std::unexpected(
        routing_error(Kind::InvalidConfiguration, fmt::format("Node {} has no mesh transport", parts.node_id)));
  }
  auto router = std::make_shared<MeshRouter>(Private{}, std::move(parts));
  // The transport keeps the handler, and the router keeps the transport. A strong pointer in the
  // handler would close that ring and keep the router from ever being destroyed.
  std::weak_ptr<MeshRouter> weak = router;
  auto handler = [weak](std::string service, std::string target_node, ModuleMetadata, std::string sender) {
    return forwarded_entry(weak, std::move(service), std::move(target_node), std::move(sender));
  };
  router->parts_.transport->set_forwarded_registration_handler(
      std::make_shared<const mesh::ForwardedRegistrationHandler>(std::move(handler)));
  KYR_LOG_INFO(kTarget, "✅ Registered ForwardedRegistration handler on transport");
  // Reports are optional: without a sampling function or with an empty executor the router works
  // the same, only its load data for this node is missing.
  if (router->parts_.sample_resources && executor) {
    router->start_resource_reports(std::move(executor));
    KYR_LOG_INFO(kTarget, "🔄 Started resource reporting task (5s interval)");
  }
  return router;
}

void MeshRouter::start_resource_reports(asio::any_io_executor executor) {
  // Each part is copied into the closure and `this` is left out, which is what allows the
  // destructor to detach the task.
  auto body = [node = parts_.node_id, balancer = load_balancer_, sample = parts_.sample_resources, clock = parts_.clock,
               interval = parts_.report_interval](CancellationToken token) {
    return report_resources(node, std::move(token), balancer, sample, clock, interval);
  };
  report_task_ = spawn_task(executor, "mesh-router-resources", shutdown_token_, std::move(body));
}

// Copies the current table, edits the copy and swaps it in. Requests that loaded the earlier table
// go on reading it unchanged, so `edit` must touch nothing but the table it is given.
void MeshRouter::update_routes(const std::function<void(RouteTable&)>& edit) {
  auto copy = std::make_shared<RouteTable>(*routes_.load());
  edit(*copy);
  routes_.store(std::move(copy));
}

// Returns a copy of the entry, so the caller holds neither the lock nor a reference into the
// table.
asio::awaitable<std::optional<LocalService>> MeshRouter::local_service(std::string service) const {
  auto table = co_await local_services_.read();
  auto it = table->find(service);
  if (it == table->end()) co_return std::nullopt;
  co_return it->second;
}

// Finds the nodes that may serve the service and fills `route`, whose strategy and constraints the
// caller reads afterwards. Both parameters are references kept across suspensions, so the caller
// must await the result while they are alive, as route does. On success the list is never empty.
asio::awaitable<RoutingResult<std::vector<std::string>>> MeshRouter::candidates_for(const std::string& service,
                                                                                     ServiceRoute& route) {
  const auto table = routes_.load();
  // A known route wins over all other sources, on a worker too. The entry is copied out, so later
  // table updates do not affect this request.
  if (auto it = table->find(service); it != table->end()) {
    route = it->second;
  } else if (parts_.is_worker) {
    // No registry here: the control plane knows the providers.
    route = ServiceRoute{service, parts_.control_plane_peers ? parts_.control_plane_peers() : std::vector<std::string>{}};
    if (route.node_ids.empty()) co_return std::unexpected(routing_error(Kind::NoRouteFound, service));
  } else {
    // Nothing is written to the route table on this path. An unknown service is therefore looked
    // up for each request until on_registry_applied or a local registration adds an entry.
    if (!parts_.discover) co_return std::unexpected(routing_error(Kind::NoRouteFound, service));
    KYR_LOG_DEBUG(kTarget, fmt::format("🔍 Discovering service {} in registry", service));
    auto providers = co_await parts_.discover(service);
    // A failed lookup and an empty one both end as NoRouteFound; only the log tells them apart.
    if (!providers) {
      KYR_LOG_WARN(kTarget, fmt::format("❌ Failed to discover service {}: {}", service, providers.error()));
      co_return std::unexpected(routing_error(Kind::NoRouteFound, service));
    }
    KYR_LOG_DEBUG(kTarget, fmt::format("📋 Found {} providers for service {}", providers->size(), service));
    if (providers->empty()) {
      KYR_LOG_WARN(kTarget, fmt::format("⚠️ No providers found for service {}", service));
      co_return std::unexpected(routing_error(Kind::NoRouteFound, service));
    }
    route = ServiceRoute{service, {}};
    for (const auto& p : *providers) {
      KYR_LOG_DEBUG(kTarget, fmt::format("  Provider: module={}, node={}, healthy={}", p.module_id.to_string(),
                                         p.node_id, p.healthy));
      route.node_ids.push_back(p.node_id);
    }
    // What routing itself saw of a node outranks the registry's word.
    for (const auto& node : route.node_ids) {
      KYR_LOG_DEBUG(kTarget, fmt::format("✅ Marking node {} as healthy for routing", node));
      // Sets a status only where none is known, so a node that failed moments ago is not made
      // healthy again by being listed. on_registry_applied, in contrast, overwrites the status.
      co_await health_checker_->set_status_if_unknown(node, NodeHealthStatus::Healthy);
    }
  }
  auto usable = co_await health_checker_->usable(route.node_ids);
  // Distinct from NoRouteFound: providers exist, but the health checker rules all of them out.
  if (usable.empty()) co_return std::unexpected(routing_error(Kind::AllNodesUnhealthy, service));
  co_return usable;
}

// Runs one attempt, on the local handler if the node is this one and over the transport otherwise.
// It reports through Attempt and leaves breakers and request metrics to route.
asio::awaitable<MeshRouter::Attempt> MeshRouter::call_node(const std::string& node, const std::string& service,
                                                           const BusMessage& message, Clock::TimePoint deadline) {
  if (node != parts_.node_id) co_return co_await call_remote(node, service, message, deadline);
  std::shared_ptr<const LocalHandler> handler;
  {
    // Only the handler's shared pointer is taken under the read lock. The lock is released before
    // the handler runs, so a slow handler, or one that registers a service itself, does not block
    // writers of the table.
    auto table = co_await local_services_.read();
    if (auto it = table->find(service); it != table->end()) handler = it->second.handler;
  }
  Attempt attempt;
  if (!handler) {
    // Listed here (a re-placement whose deploy failed, say) without a handler: nothing
    // ran, so another provider may take it.
    attempt.outcome = std::unexpected(routing_error(Kind::NoRouteFound, service));
    attempt.may_have_left = false;
    co_return attempt;
  }
  // The sleep bounds how long the caller waits for the handler. Index 0 of the race is its reply
  // and index 1 the deadline.
  auto raced = co_await race((*handler)(message), parts_.clock->sleep_until(deadline));
  if (raced.index() == 1) {
    // may_have_left stays true here and for a handler error below: the handler has started, so the
    // request must not be repeated on another node.
    attempt.outcome = std::unexpected(routing_error(Kind::Timeout, service));
  } else if (auto& reply = std::get<0>(raced); reply) {
    attempt.outcome = Response{Response::Message{std::move(*reply)}};
  } else {
    attempt.outcome = std::unexpected(routing_error(Kind::TransportError, reply.error().to_string()));
  }
  co_return attempt;
}

// Sends one request and sorts the result into three separate judgements: the outcome for the
// caller, whether another node may still be asked, and whether the node itself looks sick.
asio::awaitable<MeshRouter::Attempt> MeshRouter::call_remote(const std::string& node, const std::string& service,
                                                             const BusMessage& message, Clock::TimePoint deadline) {
  // Sent with the request and compared with the id in the response, so a response to some other
  // request is not taken for this one.
  auto correlation_id = parts_.new_correlation_id();
  KYR_LOG_DEBUG(kTarget, "route_remote: Sending ServiceRequest to remote node",
                {{"service", service}, {"target_node", node}, {"correlation_id", correlation_id}});
  mesh::ServiceRequest request{service, correlation_id, to_service_message(message)};
  // The transport is told the deadline, so that this request shares a connection's line
  // only with those due about when it is (a health ping's is far sooner). Rounded up: a
  // transport limit that ran out before the deadline would read as a transport error.
  const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - parts_.clock->now()),
                             std::chrono::milliseconds(1));
  // With 1.2 ms to go the transport is given 2 ms, and once the deadline has passed it still gets
  // 1 ms instead of zero or a negative limit.
  auto send = parts_.transport->send_mesh_message(node, mesh::MeshMessage{std::move(request)}, left);
  auto raced = co_await race(std::move(send), parts_.clock->sleep_until(deadline));
  Attempt attempt;
  bool node_failed = false;
  if (raced.index() == 1) {
    // The request's own deadline: a slow service, not a sick node. It counts against
    // the service's breaker only.
    attempt.outcome = std::unexpected(routing_error(Kind::Timeout, service));
  } else if (auto& sent = std::get<0>(raced); !sent) {
    const auto& error = sent.error();
    attempt.outcome =
        std::unexpected(routing_error(Kind::TransportError, fmt::format("Transport error: {}", error.to_string())));
    // One that never left may go to another node.
    attempt.may_have_left = !error.failed_before_sending();
    attempt.breaker_refused = error.refused_by_breaker();
    // Only the link failing (connect, handshake, reset) says something about the node:
    // not the transport's breaker refusing, nor a time limit running out, nor a request
    // that never left a connection another request dropped.
    node_failed = !attempt.breaker_refused && error.kind() != mesh::TransportError::Kind::Timeout &&
                  !mesh::is_dropped_before_sent(error);
  } else if (auto* response = std::get_if<mesh::ServiceResponse>(&*sent);
             response && response->correlation_id == correlation_id) {
    attempt.outcome = response_of(std::move(response->result));
  } else if (auto* remote = std::get_if<mesh::RemoteError>(&*sent)) {
    attempt.outcome =
        std::unexpected(routing_error(Kind::TransportError, fmt::format("Remote node error: {}", remote->message)));
  } else {
    attempt.outcome =
        std::unexpected(routing_error(Kind::TransportError, "Unexpected response type from remote node"));
  }
  // Any message from the node counts as a sign of life, even a remote error or an unexpected type,
  // because the link worked. Deadline expiry, a breaker refusal and a transport time limit change
  // neither record.
  if (node_failed) {
    co_await health_checker_->record_transport_failure(node);
  } else if (raced.index() == 0 && std::get<0>(raced)) {
    co_await health_checker_->record_reply(node);
  }
  co_return attempt;
}

// Chooses nodes and retries, then does the accounting for the whole request. `may_have_run` may be
// null and is written only once a node was tried, so the caller has to initialise it.
asio::awaitable<RoutingResult<Response>> MeshRouter::route(std::string service, BusMessage message,
                                                           Clock::TimePoint deadline, bool* may_have_run) {
  // Taken before the breaker check and discovery, so the latency recorded below includes the
  // registry lookup and failed attempts, not just the last call.
  const auto start = parts_.clock->now();
  const auto cluster_metrics = cluster_metrics_.load();
  // A request refused before any node was asked is a failed routed request too.
  auto refused = [&](RoutingError error) -> RoutingResult<Response> {
    if (cluster_metrics) cluster_metrics->record_route_failure();
    return std::unexpected(std::move(error));
  };
  // A request admitted here may be holding the breaker's half-open trial. The paths below settle
  // it through a recorded success, a recorded failure or abandon_trial; a new early return has to
  // do the same.
  if (!circuit_breakers_->allow_request(service)) co_return refused(routing_error(Kind::CircuitBreakerOpen, service));

  ServiceRoute route;
  auto usable = co_await candidates_for(service, route);
  if (!usable) {
    // No node was asked: a half-open trial is given back, not used up.
    circuit_breakers_->abandon_trial(service);
    co_return refused(std::move(usable.error()));
  }
  const auto filtered = filter_by_constraints(*load_balancer_, *usable, route.constraints);

  // Candidates not tried yet; those the transport's breaker would refuse are passed over
  // while another is left.
  std::vector<std::string> tried;
  auto pool_of = [&](bool skip_refused) {
    std::vector<std::string> pool;
    for (const auto& node : filtered) {
      if (std::ranges::find(tried, node) != tried.end()) continue;
      if (skip_refused && node != parts_.node_id && !parts_.transport->admits_requests_to(node)) continue;
      pool.push_back(node);
    }
    return pool;
  };

  std::optional<Attempt> last;
  std::optional<Unfinished> unfinished;
  // Only a failure from before the request was written leads to another round. A success, or a
  // failure after the request may have left, ends the loop at once.
  for (int attempt = 0; attempt < kMaxSendAttempts; ++attempt) {
    // The first attempt is made whatever the time; later ones need some time left.
    if (attempt > 0 && parts_.clock->now() >= deadline) break;
    auto pool = pool_of(true);
    // If the transport's breakers would refuse all candidates, the first round still picks one, so
    // that the caller gets the transport's own refusal. Later rounds already have a failure to
    // return and stop instead.
    if (pool.empty() && attempt == 0) pool = pool_of(false);
    if (pool.empty()) break;
    // A worker asks the control plane in its configured order.
    auto chosen = parts_.is_worker && !routes_.load()->contains(service)
                      ? std::optional<std::string>(pool.front())
                      : select_node(*load_balancer_, route.strategy, pool, *parts_.random);
    if (!chosen) break;
    tried.push_back(*chosen);
    // Created once, just before the first call, and kept across retries: a request dropped during
    // its third attempt counts as one failure, not three.
    if (!unfinished) unfinished.emplace(metrics_, circuit_breakers_, cluster_metrics, service);
    // Lives for one round of the loop, so a node's count is given back before the next node is
    // chosen.
    InFlight in_flight(load_balancer_, *chosen);
    last = co_await call_node(*chosen, service, message, deadline);
    if (last->outcome || last->may_have_left) break;
    KYR_LOG_DEBUG(kTarget, "Request failed before it was sent, trying another node",
                  {{"service", service}, {"target_node", *chosen}, {"error", last->outcome.error().to_string()}});
  }
  // Nothing was tried, for example because the constraints filtered out all usable nodes. The
  // trial is returned, as no node had a chance to fail.
  if (!last) {
    circuit_breakers_->abandon_trial(service);
    co_return refused(routing_error(Kind::NoRouteFound, service));
  }
  const auto now = parts_.clock->now();
  // A failure that came with the deadline is the deadline's: a connection cut there (at
  // this request's limit or a neighbour's on the same line) fails the requests on it a
  // moment before the caller's own timer would have, and one that never left has no
  // time for another node.
  if (!last->outcome && now >= deadline) last->outcome = std::unexpected(routing_error(Kind::Timeout, service));
  // From here on the ordinary accounting below applies. Without this the destructor would count
  // the request a second time, and as a failure.
  unfinished->finished = true;
  // True only for a failure that may have reached a handler. A timeout after sending sets it; a
  // refusal by the transport's breaker or a failed connect does not.
  if (may_have_run != nullptr) *may_have_run = !last->outcome && last->may_have_left && !last->breaker_refused;

  // Clamped at zero, because a negative duration would become a huge number in the unsigned cast
  // below.
  const auto elapsed = now > start ? now - start : Clock::Duration::zero();
  const auto micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  metrics_->total_requests.fetch_add(1);
  if (!last->outcome) {
    metrics_->failed_requests.fetch_add(1);
    // The transport's breaker has already judged the node and no service was asked, so the
    // service's own breaker gets its trial back instead of a failure.
    if (last->breaker_refused) {
      circuit_breakers_->abandon_trial(service);
    } else {
      circuit_breakers_->record_failure(service);
    }
  } else {
    // Only successes add latency, so an average has to divide by total minus failed requests, not
    // by the total.
    metrics_->total_latency_us.fetch_add(micros);
    metrics_->requests_by_service.modify(service, [&](auto& map) { ++map[service]; });
    circuit_breakers_->record_success(service);
  }
  if (cluster_metrics) {
    // tried.back() is the node of the last attempt, the one the outcome belongs to, so this tells
    // whether the request was served locally.
    cluster_metrics->record_route(tried.back() == parts_.node_id, last->outcome.has_value(),
                                  std::chrono::microseconds(micros));
  }
  co_return std::move(last->outcome);
}

// The message bus's way into route. It turns a routing error into a CoreError marked with whether
// the request may have run, which lets the caller decide if repeating it could do the work twice.
asio::awaitable<Result<Response>> MeshRouter::route_message(std::string service_key, BusMessage message,
                                                            std::chrono::steady_clock::time_point deadline) {
  // Starts as false because route leaves it alone when it refuses a request before trying a node.
  bool may_have_run = false;
  auto routed = co_await route(std::move(service_key), std::move(message), deadline, &may_have_run);
  if (!routed) {
    auto error = CoreError::runtime(fmt::format("Remote routing failed: {}", routed.error().to_string()));
    error.set_delivery(may_have_run ? CoreError::Delivery::MayHaveRun : CoreError::Delivery::NotRun);
    co_return fail(std::move(error));
  }
  co_return std::move(*routed);
}

asio::awaitable<void> MeshRouter::shutdown() { co_await shutdown_router(); }

// Only cancels the token, without waiting for the reporting task to finish. Handlers stay
// registered on the transport, and calling it again changes nothing.
asio::awaitable<void> MeshRouter::shutdown_router() {
  KYR_LOG_INFO(kTarget, "Shutting down MeshRouter");
  shutdown_token_.cancel();
  KYR_LOG_INFO(kTarget, "MeshRouter shutdown complete");
  co_return;
}

// Called with an applied command. Both adding and removing a provider lead to the same full
// lookup, so the route mirrors what the registry says now rather than being patched by the
// command; other commands are ignored.
asio::awaitable<void> MeshRouter::on_registry_applied(const KyrCommand& command) {
  std::string service;
  if (const auto* added = std::get_if<KyrCommand::RegisterServiceProvider>(&command.value)) {
    service = added->service_name;
  } else if (const auto* removed = std::get_if<KyrCommand::UnregisterServiceProvider>(&command.value)) {
    service = removed->service_name;
  } else {
    co_return;
  }
  if (!parts_.discover) co_return;
  KYR_LOG_INFO(kTarget, fmt::format("🔄 Updating route for service {}", service));
  auto providers = co_await parts_.discover(service);
  // A failed lookup leaves the present route in place, unlike an empty result, which removes it.
  if (!providers) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Service {} not yet available in registry: {}", service, providers.error()));
    co_return;
  }
  ServiceRoute route{service, {}};
  // Unhealthy providers are kept out of the route but still have their status recorded. That also
  // affects other services' routes that name the same node.
  for (const auto& p : *providers) {
    if (p.healthy) {
      KYR_LOG_DEBUG(kTarget, fmt::format("✅ Marking node {} as healthy for service {}", p.node_id, service));
      route.node_ids.push_back(p.node_id);
    }
    co_await health_checker_->set_node_status(p.node_id,
                                              p.healthy ? NodeHealthStatus::Healthy : NodeHealthStatus::Unhealthy);
  }
  const auto count = route.node_ids.size();
  update_routes([&](RouteTable& table) {
    // Without providers the entry goes, so the next request asks the registry again.
    if (count == 0) {
      table.erase(service);
    } else {
      table.insert_or_assign(service, route);
    }
  });
  KYR_LOG_INFO(kTarget, fmt::format("✅ Route updated for service {} on node {} with {} healthy providers", service,
                                    parts_.node_id, count));
}

// Makes a service callable from this process and from other nodes at once, without the registry.
// Registering the same name again replaces the handler.
asio::awaitable<void> MeshRouter::register_local_service(std::string service, LocalHandler handler) {
  auto shared = std::make_shared<const LocalHandler>(std::move(handler));
  {
    auto table = co_await local_services_.write();
    // Stored before the route is published, so a request that finds this node in the route table
    // also finds the handler in call_node.
    table->insert_or_assign(service, LocalService{service, 0, shared, 0});
  }
  // Shares the handler object with the local table, so local and remote callers run the same
  // function. The second argument is not used.
  auto adapter = [shared](mesh::ServiceRequest request, std::string) {
    return run_local_adapter(shared, std::move(request));
  };
  parts_.transport->register_handler(service, std::make_shared<const mesh::MessageHandler>(std::move(adapter)));
  // The new entry replaces the whole route, so requests from this node stay here until a registry
  // change for the service rewrites it.
  update_routes([&](RouteTable& table) { table.insert_or_assign(service, ServiceRoute{service, {parts_.node_id}}); });
  co_await health_checker_->set_node_status(parts_.node_id, NodeHealthStatus::Healthy);
  KYR_LOG_DEBUG(kTarget, fmt::format("Fast-registered local service {} on node {} (no Raft)", service, parts_.node_id));
}

// Checks another node's wish to be listed as a provider and passes it to the registry. Refusals
// and failures come back as an outcome with false and a text, not as exceptions, so the sender can
// be told the reason.
asio::awaitable<mesh::HandlerOutcome> MeshRouter::handle_forwarded_registration(std::string service,
                                                                               std::string target_node,
                                                                               std::string sender) {
  auto refuse = [](std::string why) {
    auto text = fmt::format("Forwarded registration refused: {}", why);
    KYR_LOG_WARN(kTarget, text);
    return mesh::HandlerOutcome{false, std::move(text)};
  };
  // Only a member may register what it provides itself; the name is checked before it
  // reaches a log line or the replicated log.
  if (target_node != sender) co_return refuse(fmt::format("sender {} is not the provider node", sender));
  // With no membership check configured, each sender is refused.
  if (!parts_.is_member || !parts_.is_member(sender)) {
    co_return refuse(fmt::format("node {} is not a cluster member", sender));
  }
  // The refusal text leaves out the name itself, since the text is also logged.
  if (!acceptable_service_name(service)) co_return refuse("invalid service name");
  KYR_LOG_INFO(kTarget, "Leader received forwarded service registration",
               {{"service", service}, {"target_node", target_node}});
  if (!parts_.submit) {
    KYR_LOG_ERROR(kTarget, "Leader has no registry - cannot process forwarded registration", {{"service", service}});
    co_return mesh::HandlerOutcome{false, std::string("Leader has no registry")};
  }
  KyrCommand command{KyrCommand::RegisterServiceProvider{service, target_node, fmt::format("svc-{}", service),
                                                         fmt::format("mesh://{}/{}", target_node, service)}};
  KYR_LOG_INFO(kTarget, fmt::format("📝 Submitting service provider registration via Raft: {} on node {}", service,
                                    target_node));
  auto submitted = co_await parts_.submit(std::move(command));
  if (!submitted) {
    KYR_LOG_ERROR(kTarget, "Failed to register forwarded service via Raft",
                  {{"service", service}, {"error", submitted.error()}});
    co_return mesh::HandlerOutcome{false, fmt::format("Raft registration failed: {}", submitted.error())};
  }
  KYR_LOG_INFO(kTarget, fmt::format("✅ Service provider {} registered via Raft consensus", service));
  KYR_LOG_INFO(kTarget, "✅ Leader registered forwarded service via Raft",
               {{"service", service}, {"target_node", target_node}});
  co_return mesh::HandlerOutcome{true, std::nullopt};
}

// --- construction over a mesh node ------------------------------------------------

namespace {

// Looks up providers in either kind of registry and brings them into one form. An empty list is a
// success; an error means the lookup itself failed.
asio::awaitable<ResultOf<std::vector<DiscoveredProvider>, std::string>> discover_in(
    std::shared_ptr<registry::ModuleRegistry> registry, std::string service) {
  std::vector<DiscoveredProvider> out;
  if (auto* distributed = dynamic_cast<registry::DistributedRegistry*>(registry.get())) {
    auto providers = co_await distributed->state().service_discovery().healthy_providers(service);
    if (!providers) co_return std::unexpected(providers.error().to_string());
    for (auto& p : *providers) out.push_back(DiscoveredProvider{std::move(p.module_id), std::move(p.node_id), p.healthy});
    constexpr std::string_view kModule = "module:";
    // Placements are consulted only when no provider is registered under the name. For
    // "module:abc" the text "abc" is compared with each module id, and a placement's active flag
    // stands in for its health.
    if (out.empty() && service.starts_with(kModule)) {
      // A module target: the nodes its placements name.
      const std::string_view wanted = std::string_view(service).substr(kModule.size());
      distributed->state().placements.for_each([&](const ModuleId& id, const auto& placements) {
        if (id.to_string() != wanted) return;
        for (const auto& p : placements) out.push_back(DiscoveredProvider{id, p.node_id, p.active});
      });
    }
    co_return out;
  }
  auto nodes = co_await registry->find_provider_nodes(service);
  if (!nodes) co_return std::unexpected(nodes.error().to_string());
  // Entries from this lookup are passed on as healthy, with no flag of their own consulted.
  for (auto& n : *nodes) out.push_back(DiscoveredProvider{std::move(n.module_id), std::move(n.node_id), true});
  co_return out;
}

// Folds two kinds of failure into one text: the command could not be submitted, or it was answered
// with an error response.
asio::awaitable<ResultOf<void, std::string>> submit_to(std::shared_ptr<registry::DistributedRegistry> registry,
                                                       KyrCommand command) {
  auto response = co_await registry->submit_command(std::move(command));
  if (!response) co_return std::unexpected(response.error().to_string());
  if (const auto* error = std::get_if<mesh::CommandResponse::Error>(&response->value)) {
    co_return std::unexpected(error->text);
  }
  co_return ResultOf<void, std::string>{};
}

}  // namespace

// Collects what the router needs from a mesh node. On a worker `discover` and `submit` stay unset,
// and the router's methods test for that before calling them.
asio::awaitable<RoutingResult<std::shared_ptr<MeshRouter>>> create_mesh_router(std::shared_ptr<mesh::MeshNode> node,
                                                                              std::shared_ptr<Clock> clock) {
  MeshRouterParts parts;
  parts.node_id = node->id();
  parts.is_worker = node->is_worker();
  parts.clock = std::move(clock);
  std::shared_ptr<registry::ModuleRegistry> module_registry;
  if (!parts.is_worker) {
    // A control-plane node must have its registry by now, otherwise no router is made. A worker
    // skips this and relies on its peers.
    auto found = node->registry_or_error();
    if (!found) {
      co_return std::unexpected(
          routing_error(Kind::InvalidConfiguration, fmt::format("Failed to get registry: {}", found.error().to_string())));
    }
    module_registry = std::move(*found);
    KYR_LOG_INFO(kTarget, fmt::format("✅ Registry IS available when creating router for node {}", parts.node_id));
  }
  // The router sends through the node's own transport; it never makes one with fresh
  // credentials of its own.
  parts.transport = node->capnp_transport();
  if (!parts.transport) {
    co_return std::unexpected(
        routing_error(Kind::InvalidConfiguration, fmt::format("Node {} has no mesh transport", parts.node_id)));
  }
  KYR_LOG_INFO(kTarget, "🔄 Using existing mesh transport for routing");
  KYR_LOG_INFO(kTarget, "✅ Using mesh's already-started transport");
  if (module_registry) {
    parts.discover = [module_registry](std::string service) { return discover_in(module_registry, std::move(service)); };
    // Other registries support lookups only. `submit` then stays empty and forwarded registrations
    // are turned down.
    if (auto distributed = std::dynamic_pointer_cast<registry::DistributedRegistry>(module_registry)) {
      parts.submit = [distributed](KyrCommand command) { return submit_to(distributed, std::move(command)); };
    }
  }
  // The closures hold the node weakly, so a router kept by the node does not keep the node alive
  // in turn.
  std::weak_ptr<mesh::MeshNode> weak = node;
  // Either the peer list or the node id map is enough to make an id a member. Once the node is
  // gone nobody is a member, so forwarded registrations are refused.
  parts.is_member = [weak](const std::string& id) {
    auto n = weak.lock();
    if (!n) return false;
    const auto peers = n->peer_list();
    if (std::ranges::find(peers, id) != peers.end()) return true;
    for (const auto& [raft_id, known] : n->node_id_map()) {
      if (known == id) return true;
    }
    return false;
  };
  // The order of this list matters: for a service without a route entry, a worker asks the first
  // node left in the pool.
  parts.control_plane_peers = [weak] {
    auto n = weak.lock();
    return n ? n->peer_list() : std::vector<std::string>{};
  };
  parts.sample_resources = sample_host_resources;
  co_return MeshRouter::create(std::move(parts), node->executor());
}

mesh::MeshRouterFactory mesh_router_factory() {
  // Hands out the router under the interface the mesh node expects, with the error reduced to its
  // text. The factory below makes the same router for the message bus's interface.
  return [](std::shared_ptr<mesh::MeshNode> node) -> asio::awaitable<ResultOf<std::shared_ptr<mesh::NodeRouter>, std::string>> {
    auto router = co_await create_mesh_router(std::move(node));
    if (!router) co_return std::unexpected(router.error().to_string());
    co_return std::shared_ptr<mesh::NodeRouter>(std::move(*router));
  };
}

std::function<asio::awaitable<ResultOf<std::shared_ptr<message_bus::MeshRouter>, std::string>>(std::shared_ptr<mesh::MeshNode>)>
coordinator_router_factory() {
  return [](std::shared_ptr<mesh::MeshNode> node)
             -> asio::awaitable<ResultOf<std::shared_ptr<message_bus::MeshRouter>, std::string>> {
    auto router = co_await create_mesh_router(std::move(node));
    if (!router) co_return std::unexpected(router.error().to_string());
    co_return std::shared_ptr<message_bus::MeshRouter>(std::move(*router));
  };
}

namespace {

// The number after `key` at the start of a line of /proc/meminfo ("MemTotal:  8 kB").
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    // Without a final newline find gives npos, and the minimum turns that into the rest of the
    // text. The clamp on the next step but one keeps the removal within bounds for the same case,
    // so the loop ends.
    const auto end = std::min(text.find('\n'), text.size());
    auto line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    // from_chars does not skip blanks, hence the loop before it, and it stops at the first
    // non-digit. "MemTotal:  8 kB" gives 8; a line without digits or a number too large gives no
    // value.
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

// With plain calls: the streams' first use (their locale set-up) cost more than the rest
// of a router's making.
ResourceReport sample_host_resources() {
  ResourceReport report;
  report.sampled_at = std::chrono::system_clock::now();
  // hardware_concurrency may return 0 when the count is unknown, so one CPU is the least reported.
  report.cpu_count = std::max(1u, std::thread::hardware_concurrency());
  // An unreadable file becomes empty text, which leaves the memory fields as the report was
  // constructed. The values are in KiB, so 8 becomes 8192 bytes.
  const auto meminfo = read_kernel_file("/proc/meminfo").value_or(std::string());
  if (auto kib = meminfo_value(meminfo, "MemTotal:")) report.total_memory = *kib * 1024;
  if (auto kib = meminfo_value(meminfo, "MemAvailable:")) report.available_memory = *kib * 1024;
  // Usage since the previous sample, from the kernel's CPU time counters: the first line,
  // "cpu" and its times.
  static std::mutex mutex;
  // Shared by all callers in the process, so usage covers the time since anyone's last sample, not
  // since the same router's.
  static std::uint64_t last_total = 0;
  static std::uint64_t last_idle = 0;
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  {
    const auto stat = read_kernel_file("/proc/stat").value_or(std::string());
    std::string_view line(stat);
    line = line.substr(0, line.find('\n'));
    if (line.starts_with("cpu ")) {
      line.remove_prefix(4);
      // Eight fields, up to steal. The guest times after them are already contained in user and
      // nice and would be counted twice.
      for (int i = 0; i < 8; ++i) {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // A line with fewer fields just ends the sum early.
        if (ec != std::errc{}) break;
        line.remove_prefix(static_cast<std::size_t>(rest - line.data()));
        total += value;
        if (i == 3 || i == 4) idle += value;  // idle, iowait
      }
    }
  }
  std::lock_guard lock(mutex);
  // The first sample only sets the baseline and reports no usage. Later, a total going from 1000
  // to 1200 with idle from 700 to 850 gives 200 - 150 = 50 busy ticks, or 25 percent.
  if (total > last_total && last_total != 0) {
    // The kernel's iowait figure can fall, which makes the unsigned idle difference wrap to a huge
    // number. The minimum caps it at the elapsed total, so usage reads 0 instead of nonsense.
    const auto busy = static_cast<double>((total - last_total) - std::min(total - last_total, idle - last_idle));
    report.cpu_usage = static_cast<float>(100.0 * busy / static_cast<double>(total - last_total));
  }
  // Stored even when nothing could be read. The totals are then 0, and the next sample starts over
  // as a first one.
  last_total = total;
  last_idle = idle;
  return report;
}

}  // namespace kyr::core::mesh_routing
