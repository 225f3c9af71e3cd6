#pragma once
// How routing narrows the usable nodes of a service to one: the resource filter and the
// six node-selection strategies, over the per-node figures of the router's LoadBalancer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/async/sharded_map.hpp"
#include "core/types/placement_constraint.hpp"

namespace kyr::core::mesh_routing {

// One node's host figures, filed by the resource-report task.
struct ResourceReport {
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
  std::uint32_t cpu_count = 0;
  float cpu_usage = 0;
  std::chrono::system_clock::time_point sampled_at;
};

struct RoundRobin {};
struct Random {};
struct WeightedRandom {};
struct PreferredNode {
  std::string preferred;
  std::vector<std::string> fallbacks;
};
struct LeastLoaded {};
struct Proximity {};
// The variant order is the strategy's number.
using RoutingStrategy = std::variant<RoundRobin, Random, WeightedRandom, PreferredNode, LeastLoaded, Proximity>;

// Uniform draws for the random strategies; tests replace it to make choices known.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, n); n > 0.
  virtual std::uint64_t below(std::uint64_t n) = 0;
  // Uniform in [0, 1).
  virtual double unit() = 0;
};
// A generator private to each calling thread.
std::shared_ptr<RandomSource> thread_random();

class LoadBalancer {
 public:
  ShardedMap<std::string, std::uint64_t, StringKeyHash> in_flight;
  ShardedMap<std::string, double, StringKeyHash> weights;
  ShardedMap<std::string, std::string, StringKeyHash> zones;
  ShardedMap<std::string, ResourceReport, StringKeyHash> resource_reports;
  std::atomic<std::uint64_t> round_robin_counter{0};

  [[nodiscard]] std::optional<std::string> local_zone() const;
  void set_local_zone(std::optional<std::string> zone);

  // +1 (from 0 when absent) and -1 (only when present, never below 0).
  void add_in_flight(const std::string& node);
  void release_in_flight(const std::string& node);
  [[nodiscard]] std::uint64_t load_of(const std::string& node) const;

 private:
  mutable std::shared_mutex zone_mutex_;
  std::optional<std::string> local_zone_;
};

// The candidates, in order, whose resource report meets every MinMemory and MinCPU
// constraint; with constraints, a node without a report is dropped.
[[nodiscard]] std::vector<std::string> filter_by_constraints(const LoadBalancer& balancer,
                                                             const std::vector<std::string>& candidates,
                                                             const std::vector<PlacementConstraint>& constraints);

// One candidate by `strategy`; none for no candidates or an unmatched PreferredNode.
[[nodiscard]] std::optional<std::string> select_node(LoadBalancer& balancer, const RoutingStrategy& strategy,
                                                     const std::vector<std::string>& candidates, RandomSource& random);

}  // namespace kyr::core::mesh_routing
