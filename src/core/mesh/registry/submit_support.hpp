#pragma once
// What both submission roads share: the back-off clock, fresh request ids and how a
// state machine reply becomes a submission's result.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/registry/mesh_registry_error.hpp"

namespace kyr::core::mesh::registry {

inline constexpr std::string_view kDistributedRegistryTarget = "kyr_core::mesh::registry::distributed";

// The clock of the back-offs and elapsed times: tests put a recording one in.
struct SubmitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  static SubmitClock steady();
};

RequestId random_request_id();
// The reply's debug form, for log fields.
std::string debug_form(const CommandResponse& response);
// `Error` becomes `Consensus` with its text; any reply but `Success` is logged at debug.
MeshResult<CommandResponse> reply_result(CommandResponse response);

}  // namespace kyr::core::mesh::registry
