#pragma once
// The worker of one shard queue: takes one queued message at a time and hands it to the
// target module's handler channel without ever waiting on the module. A request's answer
// is awaited (up to five seconds) by a task of its own that passes it back; a
// Response::Forward sends the message on to a new target with the same reply channel. A
// full handler channel holds the module's later messages back in its lane (queue order
// kept) for a bounded time. Every failure is logged, counted as `failed` and ends with
// the message dropped, so a waiting requester sees its channel closed (or, for a
// delivery that found no room in time, the back-pressure error).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async/cancellation.hpp"
#include "core/async/deadline_wheel.hpp"
#include "core/async/sharded_map.hpp"
#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/message_bus/module_lanes.hpp"
#include "core/message_bus/shard_queue.hpp"

namespace kyr::core::registry {
class ModuleRegistry;
}  // namespace kyr::core::registry

namespace kyr::core::message_bus {

class CapabilityValidator;

// How long a worker waits for a handler's answer to a request.
inline constexpr std::chrono::seconds kReplyWait{5};
// How long a forward waits for room in another shard's full queue, and a delivery for
// room in a module's full handler channel, unless the message's own deadline is sooner.
inline constexpr std::chrono::seconds kForwardWait{5};
inline constexpr std::chrono::seconds kDeliveryWait{5};

// One module's handler channel. `generation` tells a replaced registration apart from
// the one a delivery used.
struct HandlerEntry {
  HandlerSender sender;
  std::uint64_t generation = 0;
  // The module's shard, taken at registration so a delivery need not hash the name.
  std::uint64_t shard = 0;
};
using HandlerTable = ShardedMap<ModuleId, HandlerEntry>;

// Shared by all eight workers.
struct WorkerContext {
  std::vector<ShardSender> shard_senders;  // to queue forwarded messages
  std::shared_ptr<CapabilityValidator> capability_validator;
  std::shared_ptr<registry::ModuleRegistry> registry;
  std::shared_ptr<DisconnectedHandlers> disconnected_handlers;
  std::shared_ptr<endpoints::InMemoryEndpointRegistry> endpoint_registry;
  // The deadlines of answer waits; none: each wait keeps its own timer.
  std::shared_ptr<DeadlineWheel> deadlines;
};

struct ShardWorkerState {
  std::size_t shard = 0;
  CancellationToken shutdown_token;
  std::shared_ptr<HandlerTable> handlers;
  std::shared_ptr<ShardStats> stats;
  std::shared_ptr<const WorkerContext> context;
  std::shared_ptr<ModuleLanes> lanes = std::make_shared<ModuleLanes>();
  // Held by whoever takes messages of this shard to their handlers: the worker, or a
  // requester delivering its own request while the shard is idle.
  std::shared_ptr<std::mutex> token = std::make_shared<std::mutex>();
  // The reply end one-way messages carry: nobody reads their answers, so one channel
  // without a receiver refuses them all, as a fresh one dropped at once would.
  BoundedSender<Response> one_way_reply = bounded_channel<Response>(1).first;
};

// A request a requester handed to the handler itself: it waits for the answer in place of
// a task of the shard, holding the module's slot until then.
struct InlineAnswer {
  ModuleId destination;
  std::size_t destination_hash = 0;  // std::hash of `destination`
  ReplySender reply;
  AnswerReceiver answers;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How a wait for an answer ended.
enum class Receipt : std::uint8_t {
  Answered,  // the answer was put in the caller's place
  Closed,    // every sender went without answering
  Expired,   // the time ran out first; the channel is then closed, so a late answer is dropped
};

// The answer on `answers`, waited for at most `limit` (ending at `until`, which is `limit`
// from the caller's one clock read) and moved into `slot`, which the caller keeps (with
// `answers`) until the wait ends. The deadline goes to `wheel` when given and awake, else
// to a timer of its own; no child operations.
template <class T>
boost::asio::awaitable<Receipt> receive_until(BoundedReceiver<T>& answers, std::chrono::steady_clock::duration limit,
                                              std::chrono::steady_clock::time_point until, DeadlineWheel* wheel,
                                              T& slot);
extern template boost::asio::awaitable<Receipt> receive_until(BoundedReceiver<Response>&,
                                                              std::chrono::steady_clock::duration,
                                                              std::chrono::steady_clock::time_point, DeadlineWheel*,
                                                              Response&);
extern template boost::asio::awaitable<Receipt> receive_until(BoundedReceiver<Result<Response>>&,
                                                              std::chrono::steady_clock::duration,
                                                              std::chrono::steady_clock::time_point, DeadlineWheel*,
                                                              Result<Response>&);

// receive_until, ending at `deadline`, with one clock read.
template <class T>
boost::asio::awaitable<Receipt> receive_by(BoundedReceiver<T>& answers, std::chrono::steady_clock::time_point deadline,
                                           DeadlineWheel* wheel, T& slot) {
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::max(deadline - now, std::chrono::steady_clock::duration::zero());
  return receive_until(answers, limit, now + limit, wheel, slot);
}

// Runs until the token is cancelled (noticed between messages) or the queue is closed;
// then ends the shard's answer waits and held deliveries and waits for their tasks. The
// queue's receiving end stays with the worker alone, so the shard reads as disconnected
// once it has stopped.
boost::asio::awaitable<void> run_shard_processor(std::shared_ptr<const ShardWorkerState> state,
                                                 ShardReceiver receiver);

// Takes one message as far as the worker goes with it, without waiting: the hand-over,
// or the module's lane when its channel is full; a request's answer is awaited by a task
// started on `executor`. `handler`, when given, is the destination's entry the caller has
// just read (a Module target), and `destination_hash` its std::hash when known. Every
// outcome is logged and counted. The caller holds the shard's token.
void shard_worker(const std::shared_ptr<const ShardWorkerState>& state, const boost::asio::any_io_executor& executor,
                  QueuedMessage&& item, HandlerEntry* handler = nullptr, const std::size_t* destination_hash = nullptr);
// The same for a message whose parts the caller holds apart (no reply end: one-way), its
// handler's entry found and the destination's hash taken: no queued message is built in
// between. With `keep`, a request that went straight to its handler hands its answer wait
// back there, for the requester to wait on itself.
void shard_worker(const std::shared_ptr<const ShardWorkerState>& state, const boost::asio::any_io_executor& executor,
                  ModuleId&& destination, std::size_t destination_hash, ModuleId&& sender, BusMessage&& message,
                  std::optional<ReplySender>&& reply, std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::optional<InlineAnswer>* keep, HandlerEntry& handler);
// The same for a one-way message to `destination`, whose entry `handler` the caller has
// just found in the table, the entry's shard still read-locked: the handler's envelope is
// copied from the caller's message and sender, with no queued message in between, and
// offered through the entry itself. The lock is let go here, before anything that could
// touch the table; only a delivery that cannot be handed over at once copies the entry.
void shard_worker(const std::shared_ptr<const ShardWorkerState>& state, const boost::asio::any_io_executor& executor,
                  const ModuleId& destination, const ModuleId& sender, const BusMessage& message,
                  std::optional<HandlerTable::Found>& handler);

// A request shard_worker handed back, whose answer its requester waits for itself
// (await_inline_answer). Destroyed before that wait saw its end, or before it began, it
// leaves the rest of the wait to a task of the shard started on `executor`: the module's
// slot, the statistics and a Forward then go as if the worker had waited. Movable only
// before its wait begins.
class InlineWait {
 public:
  InlineWait(std::shared_ptr<const ShardWorkerState> state, boost::asio::any_io_executor executor,
             InlineAnswer&& answer);
  InlineWait(InlineWait&& other) noexcept;
  InlineWait(const InlineWait&) = delete;
  InlineWait& operator=(const InlineWait&) = delete;
  InlineWait& operator=(InlineWait&&) = delete;
  ~InlineWait();

 private:
  friend boost::asio::awaitable<bool> await_inline_answer(InlineWait& wait, Response& out);

  std::shared_ptr<const ShardWorkerState> state_;
  boost::asio::any_io_executor executor_;
  InlineAnswer pending_;
  std::uint64_t ticket_ = 0;
  bool settled_ = false;  // the wait is over, or was handed on by a move
};

// The requester's own wait: true with the answer in `out` when it is the requester's to
// take; false when the outcome went to the reply channel (a timeout, a Forward, a handler
// that dropped its reply sender), `out` then left unspecified. Limits, statistics and
// texts are those of the worker's own wait. `wait` and `out` must outlive the returned
// awaitable.
boost::asio::awaitable<bool> await_inline_answer(InlineWait& wait, Response& out);

}  // namespace kyr::core::message_bus
