#pragma once
// The six bundle traffic metrics. Each is created and registered in the default registry
// on its first update; a failure there is fatal, naming the metric.
#include <cstdint>
#include <string_view>

namespace kyr::host::bundle_metrics {

// `result`: "success", "not_found" or "error".
void count_fetch_request(std::string_view result, std::string_view peer_id);
// `result`: "success" or "error".
void observe_fetch_duration(std::string_view result, std::string_view peer_id, double seconds);
// `direction`: "sent" or "received".
void add_fetch_bytes(std::string_view direction, std::string_view peer_id, std::uint64_t bytes);
void count_cache_hit(std::string_view node_id);
void count_cache_miss(std::string_view node_id);
void active_fetch_started();
void active_fetch_finished();

// Holds the active-fetch gauge up for one admitted request.
class ActiveFetch {
 public:
  ActiveFetch() { active_fetch_started(); }
  ~ActiveFetch() { active_fetch_finished(); }
  ActiveFetch(const ActiveFetch&) = delete;
  ActiveFetch& operator=(const ActiveFetch&) = delete;
};

}  // namespace kyr::host::bundle_metrics
