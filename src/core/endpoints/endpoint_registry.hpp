#pragma once
// The registry of dynamic endpoints that modules register while they run. Only the
// lookup is declared here; the rest belongs to the implementation.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/types/module_id.hpp"

namespace kyr::core::endpoints {

// One endpoint, as stored.
struct EndpointRecord {
  std::string endpoint_id;
  ModuleId owner;
  std::string node_id;
  std::string topic_pattern;
  std::string required_capability;
  std::optional<std::string> description;
  std::chrono::steady_clock::time_point registered_at;
  std::optional<std::chrono::seconds> ttl;  // absent: never expires
  // Hosted on a node the mesh reports unreachable; `node_id` names it.
  bool node_unreachable = false;

  // True once `ttl` has fully elapsed since registration; a clock reading before
  // `registered_at` counts as no time elapsed.
  [[nodiscard]] bool is_expired(std::chrono::steady_clock::time_point now) const {
    if (!ttl) return false;
    if (now < registered_at) return false;
    return now - registered_at >= *ttl;
  }
};

class EndpointRegistry {
 public:
  virtual ~EndpointRegistry() = default;

  // A copy of the endpoint's record; none when it is unknown or expired. Never fails.
  virtual boost::asio::awaitable<std::optional<EndpointRecord>> get(std::string endpoint_id) = 0;
};

}  // namespace kyr::core::endpoints
