#pragma once
// The worker of one shard queue: takes one queued message at a time, hands it to the
// target module's handler channel and, for a request, waits up to five seconds for the
// handler's Response and passes it back. A Response::Forward sends the message on to a
// new target with the same reply channel. Every failure is logged, counted as `failed`
// and ends with the message dropped, so a waiting requester sees its channel closed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <vector>

#include "core/async/cancellation.hpp"
#include "core/async/sharded_map.hpp"
#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/message_bus/shard_queue.hpp"

namespace kyr::core::registry {
class ModuleRegistry;
}  // namespace kyr::core::registry

namespace kyr::core::message_bus {

class CapabilityValidator;

// How long a worker waits for a handler's answer to a request.
inline constexpr std::chrono::seconds kReplyWait{5};
// How long a worker waits for room in another shard's full queue to forward into.
inline constexpr std::chrono::seconds kForwardWait{5};

// One module's handler channel. `generation` tells a replaced registration apart from
// the one a delivery used.
struct HandlerEntry {
  HandlerSender sender;
  std::uint64_t generation = 0;
};
using HandlerTable = ShardedMap<ModuleId, HandlerEntry>;

// Shared by all eight workers.
struct WorkerContext {
  std::vector<ShardSender> shard_senders;  // to queue forwarded messages
  std::shared_ptr<CapabilityValidator> capability_validator;
  std::shared_ptr<registry::ModuleRegistry> registry;
  std::shared_ptr<DisconnectedHandlers> disconnected_handlers;
  std::shared_ptr<endpoints::InMemoryEndpointRegistry> endpoint_registry;
};

struct ShardWorkerState {
  std::size_t shard = 0;
  ShardReceiver receiver;
  CancellationToken shutdown_token;
  std::shared_ptr<HandlerTable> handlers;
  std::shared_ptr<ShardStats> stats;
  std::shared_ptr<const WorkerContext> context;
};

// The answer on `answers`, waited for at most `limit`: Closed when every sender went
// without answering, nothing when the time ran out (the channel is then closed, so a late
// answer is dropped). One timer per wait, no child operations.
boost::asio::awaitable<std::optional<ResultOf<Response, RecvError>>> receive_within(
    ReplyReceiver answers, std::chrono::steady_clock::duration limit);

// Runs until the token is cancelled (noticed between messages) or the queue is closed.
boost::asio::awaitable<void> run_shard_processor(ShardWorkerState state);

// Handles one message to its end; every outcome is logged and counted.
boost::asio::awaitable<void> shard_worker(const ShardWorkerState& state, QueuedMessage item);

}  // namespace kyr::core::message_bus
