#pragma once
// What a router last learned of each node's health. Routing skips nodes held Unhealthy;
// three transport failures in a row make a node Unhealthy and any reply makes it Healthy.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/async_rwlock.hpp"
#include "core/async/clock.hpp"

namespace kyr::core::mesh_routing {

enum class NodeHealthStatus : std::uint8_t { Healthy = 0, Unhealthy = 1, Unknown = 2 };

struct NodeHealth {
  std::optional<Clock::TimePoint> last_healthy;
  std::optional<Clock::TimePoint> last_unhealthy;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_successes = 0;
  NodeHealthStatus status = NodeHealthStatus::Unknown;
};

// Transport failures in a row after which routing stops choosing a node.
inline constexpr std::uint32_t kFailuresBeforeUnhealthy = 3;
// An Unhealthy node is offered again this long after it was last set so, so that a
// healed link is noticed without a registry change.
inline constexpr std::chrono::seconds kUnhealthyRetryAfter{10};

class HealthChecker {
 public:
  explicit HealthChecker(std::shared_ptr<Clock> clock = steady_clock()) : clock_(std::move(clock)) {}

  // Creates the node's record when absent; resets the counters the status calls for.
  boost::asio::awaitable<void> set_node_status(std::string node_id, NodeHealthStatus status);
  // Sets `status` only on a node without a record (what discovery learns must not undo
  // what routing saw).
  boost::asio::awaitable<void> set_status_if_unknown(std::string node_id, NodeHealthStatus status);
  // A reply came back: Healthy, one more success in a row.
  boost::asio::awaitable<void> record_reply(std::string node_id);
  // A transport failure: one more in a row; the third makes the node Unhealthy.
  boost::asio::awaitable<void> record_transport_failure(std::string node_id);

  // `nodes`, in order, without those held Unhealthy for less than kUnhealthyRetryAfter (a
  // node without a record is usable).
  boost::asio::awaitable<std::vector<std::string>> usable(const std::vector<std::string>& nodes) const;
  boost::asio::awaitable<std::optional<NodeHealth>> health_of(std::string node_id) const;
  boost::asio::awaitable<std::size_t> size() const;

 private:
  static void apply(NodeHealth& record, NodeHealthStatus status, Clock::TimePoint now);

  std::shared_ptr<Clock> clock_;
  AsyncRwLock<std::unordered_map<std::string, NodeHealth>> node_health_{};
};

}  // namespace kyr::core::mesh_routing
