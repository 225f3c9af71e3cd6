#pragma once
// How long a module may take over a request to one of its services: the `timeout_ms` its
// manifest declares for the service (or for the method the topic names), never more than
// the runtime's own limit for a message.
#include <chrono>
#include <functional>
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
  // Looked up by the message's topic as it is, with no copy per message.
  struct TopicHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view topic) const { return std::hash<std::string_view>{}(topic); }
  };
  std::unordered_map<std::string, std::chrono::milliseconds, TopicHash, std::equal_to<>> declared_;
};

}  // namespace kyr::core::runtime
