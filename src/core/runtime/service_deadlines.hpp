#pragma once
// How long a module may take over a request to one of its services: the `timeout_ms` its
// manifest declares for the service (or for the method the topic names), never more than
// the runtime's own limit for a message.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/tarn/manifest.hpp"

namespace kyr::core::runtime {

class ServiceDeadlines {
 public:
  ServiceDeadlines() = default;
  explicit ServiceDeadlines(const tarn::TarnManifest& manifest);

  // The limit for a message under `topic` (a service, or SERVICE.METHOD): the declared
  // time-out when it is shorter than `runtime_limit`, else `runtime_limit`.
  [[nodiscard]] std::chrono::nanoseconds limit_for(std::string_view topic,
                                                   std::chrono::nanoseconds runtime_limit) const;

 private:
  std::unordered_map<std::string, std::chrono::milliseconds> declared_;
};

}  // namespace kyr::core::runtime
