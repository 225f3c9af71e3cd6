/*
 * Narrows a list of candidate nodes by their reported resources and picks one node from a list by
 * the given strategy. The strategies read their weights, zones and in-flight counts from the
 * shared `LoadBalancer`. Round-robin is also the fallback for weights without a positive total and
 * for a missing zone match, so all of these advance the same counter. An empty list yields no
 * node.
 */
#include "core/mesh_routing/routing_strategies.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include "core/log/log.hpp"

namespace kyr::core::mesh_routing {

namespace {

constexpr const char* kTarget = "kyr_core::mesh::routing::strategies";

class ThreadRandom final : public RandomSource {
 public:
  // `n` must be at least 1, since `n - 1` would wrap for 0; `select_node` rules out an empty list
  // before calling.
  std::uint64_t below(std::uint64_t n) override {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine());
  }
  double unit() override { return std::uniform_real_distribution<double>(0.0, 1.0)(engine()); }

 private:
  static std::mt19937_64& engine() {
    // One generator per thread, seeded on first use, so the shared object needs no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
  }
};

double weight_of(const LoadBalancer& balancer, const std::string& node) {
  return balancer.weights.get(node).value_or(1.0);
}

std::string round_robin(LoadBalancer& balancer, const std::vector<std::string>& candidates) {
  // Concurrent callers draw different turns. Turn 7 with 3 candidates gives index 1; the list must
  // not be empty.
  const std::uint64_t turn = balancer.round_robin_counter.fetch_add(1);
  return candidates[turn % candidates.size()];
}

}  // namespace

std::shared_ptr<RandomSource> thread_random() {
  static const auto shared = std::make_shared<ThreadRandom>();
  return shared;
}

std::optional<std::string> LoadBalancer::local_zone() const {
  std::shared_lock lock(zone_mutex_);
  return local_zone_;
}

void LoadBalancer::set_local_zone(std::optional<std::string> zone) {
  std::unique_lock lock(zone_mutex_);
  local_zone_ = std::move(zone);
}

void LoadBalancer::add_in_flight(const std::string& node) {
  in_flight.modify(node, [&](auto& map) { ++map[node]; });
}

void LoadBalancer::release_in_flight(const std::string& node) {
  in_flight.modify(node, [&](auto& map) {
    auto it = map.find(node);
    // The count is unsigned, so a release without a matching add must stop at 0 instead of
    // wrapping.
    if (it != map.end() && it->second > 0) --it->second;
  });
}

std::uint64_t LoadBalancer::load_of(const std::string& node) const { return in_flight.get(node).value_or(0); }

std::vector<std::string> filter_by_constraints(const LoadBalancer& balancer, const std::vector<std::string>& candidates,
                                               const std::vector<PlacementConstraint>& constraints) {
  // Without constraints, nodes that have no resource report pass too; with at least one, the
  // missing report excludes them.
  if (constraints.empty()) return candidates;
  std::vector<std::string> kept;
  for (const auto& node : candidates) {
    auto report = balancer.resource_reports.get(node);
    if (!report) {
      KYR_LOG_DEBUG(kTarget, "Node excluded from scheduling: no resource info available", {{"node", node}});
      continue;
    }
    bool fits = true;
    // All constraints must hold, and a value equal to the minimum is enough.
    for (const auto& constraint : constraints) {
      if (const auto* memory = std::get_if<PlacementConstraint::MinMemory>(&constraint.value)) {
        fits = fits && report->available_memory >= memory->value;
      } else if (const auto* cpu = std::get_if<PlacementConstraint::MinCPU>(&constraint.value)) {
        fits = fits && report->cpu_count >= cpu->value;
      }
    }
    if (fits) kept.push_back(node);
  }
  return kept;
}

std::optional<std::string> select_node(LoadBalancer& balancer, const RoutingStrategy& strategy,
                                       const std::vector<std::string>& candidates, RandomSource& random) {
  if (candidates.empty()) return std::nullopt;
  if (std::holds_alternative<RoundRobin>(strategy)) return round_robin(balancer, candidates);
  if (std::holds_alternative<Random>(strategy)) return candidates[random.below(candidates.size())];
  if (std::holds_alternative<WeightedRandom>(strategy)) {
    double total = -0.0;
    for (const auto& node : candidates) total += weight_of(balancer, node);
    // Written as a negation so that a NaN total also goes to round-robin.
    if (!(total > 0)) return round_robin(balancer, candidates);
    // Picks a point along the weights laid end to end. With weights 1 and 3 and a draw of 0.5, `r`
    // starts at 2, drops to 1 after the first node and to -2 at the second, which is chosen.
    double r = random.unit() * total;
    for (const auto& node : candidates) {
      r -= weight_of(balancer, node);
      if (r <= 0) return node;
    }
    // Reached when rounding leaves `r` just above 0 after the last weight.
    return candidates.front();
  }
  if (const auto* preferred = std::get_if<PreferredNode>(&strategy)) {
    auto listed = [&](const std::string& node) { return std::ranges::find(candidates, node) != candidates.end(); };
    if (listed(preferred->preferred)) return preferred->preferred;
    // The order of the fallbacks decides, not that of the candidates. If none is listed, the
    // result is empty rather than some other node.
    for (const auto& fallback : preferred->fallbacks) {
      if (listed(fallback)) return fallback;
    }
    return std::nullopt;
  }
  if (std::holds_alternative<LeastLoaded>(strategy)) {
    std::size_t best = 0;
    std::uint64_t best_load = balancer.load_of(candidates[0]);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const auto load = balancer.load_of(candidates[i]);
      // Strictly less, so the earliest candidate wins a tie: loads 2, 1, 1 give index 1.
      if (load < best_load) {
        best = i;
        best_load = load;
      }
    }
    return candidates[best];
  }
  // Proximity.
  const auto zone = balancer.local_zone();
  if (!zone) return round_robin(balancer, candidates);
  std::vector<std::string> same_zone;
  for (const auto& node : candidates) {
    // `zone` holds a value here, so a node without a known zone never matches.
    if (balancer.zones.get(node) == zone) same_zone.push_back(node);
  }
  if (same_zone.empty()) {
    KYR_LOG_DEBUG(kTarget, "No same-zone nodes available for proximity routing, falling back to round-robin",
                  {{"local_zone", *zone}, {"available_nodes", candidates.size()}});
    return round_robin(balancer, candidates);
  }
  return round_robin(balancer, same_zone);
}

}  // namespace kyr::core::mesh_routing
