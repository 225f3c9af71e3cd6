#include "core/message_bus/shard_worker.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kClosedChannelText = "sending on a closed channel";

void count_failed(const ShardWorkerState& state) { state.stats->failed.fetch_add(1); }

using SharedState = std::shared_ptr<const ShardWorkerState>;
using Clock = std::chrono::steady_clock;

// Keeps the shard's count of live tasks, so the worker can wait for them when it stops.
class TaskMark {
 public:
  explicit TaskMark(std::shared_ptr<ModuleLanes> lanes) : lanes_(std::move(lanes)) {}
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;
  ~TaskMark() { lanes_->task_ended(); }

 private:
  std::shared_ptr<ModuleLanes> lanes_;
};

// Gives a module's slot back however the task holding it ends.
class SlotMark {
 public:
  SlotMark(std::shared_ptr<ModuleLanes> lanes, ModuleId module) : lanes_(std::move(lanes)), module_(std::move(module)) {}
  SlotMark(const SlotMark&) = delete;
  SlotMark& operator=(const SlotMark&) = delete;
  ~SlotMark() { release(); }
  void release() {
    if (!lanes_) return;
    lanes_->release(module_);
    lanes_.reset();
  }
  // The slot passes on to whoever goes on with the message.
  void keep() { lanes_.reset(); }

 private:
  std::shared_ptr<ModuleLanes> lanes_;
  ModuleId module_;
};

// The latest instant a wait for room may last: `limit` from now, or the message's own
// deadline when that is sooner.
Clock::time_point give_up_at(const std::optional<Clock::time_point>& deadline, Clock::duration limit) {
  const auto bound = Clock::now() + limit;
  return deadline && *deadline < bound ? *deadline : bound;
}

// The module a queued target leads to, where it lies (in `target`, or an endpoint's owner
// kept in `owner`), or null after logging why it cannot be delivered (targets other than
// Module should have been resolved before queuing).
ModuleId* destination_of(const ShardWorkerState& state, MessageTarget& target, std::optional<ModuleId>& owner) {
  if (auto* module = std::get_if<MessageTarget::Module>(&target.value)) return &module->id;
  if (const auto* service = std::get_if<MessageTarget::Service>(&target.value)) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("Service target '{}' in shard queue - should be resolved before queuing", service->name));
    return nullptr;
  }
  if (const auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("Broadcast target '{}' in shard queue - should be resolved before queuing",
                              broadcast->pattern));
    return nullptr;
  }
  if (std::holds_alternative<MessageTarget::Reply>(target.value)) {
    KYR_LOG_ERROR(kShardedQueueLogTarget, "Reply target in shard queue - this is a bug");
    return nullptr;
  }
  const auto& endpoint = std::get<MessageTarget::DynamicEndpoint>(target.value);
  auto record = state.context->endpoint_registry->find(endpoint.endpoint_id);
  if (!record) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("DynamicEndpoint '{}' not found - endpoint may have expired or been unregistered",
                              endpoint.endpoint_id));
    return nullptr;
  }
  KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Resolved DynamicEndpoint '{}' to owner '{}'",
                                                    endpoint.endpoint_id, record->owner.to_string()));
  return &owner.emplace(std::move(record->owner));
}

// Marks the module's handler as gone, unless the registration the delivery used has been
// replaced meanwhile: a module registered again must not stay refused.
void mark_disconnected(const ShardWorkerState& state, const ModuleId& module, std::uint64_t generation) {
  auto& disconnected = *state.context->disconnected_handlers;
  disconnected.insert(module, true);
  auto current = state.handlers->get(module);
  if (current && current->generation != generation) disconnected.remove(module);
}

// A forward's new target in queueable form.
boost::asio::awaitable<Result<MessageTarget>> resolve_forward_target(const WorkerContext& context,
                                                                     MessageTarget target) {
  if (std::holds_alternative<MessageTarget::Service>(target.value)) {
    auto instance = co_await context.registry->select_one(target);
    if (!instance) co_return fail(std::move(instance.error()));
    if (!*instance) {
      co_return fail(CoreError::registry(fmt::format("No provider found for target: {}", target.debug_string())));
    }
    KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Resolved service to module '{}'", (*instance)->to_string()));
    co_return MessageTarget::module(std::move(**instance));
  }
  if (auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    auto pattern = broadcast->pattern;
    auto providers = co_await context.registry->find_providers(pattern);
    if (!providers) co_return fail(std::move(providers.error()));
    if (providers->empty()) co_return fail(CoreError::registry(fmt::format("No provider for broadcast: {}", pattern)));
    // Only the first provider receives a forwarded message.
    co_return MessageTarget::module(std::move(providers->front()));
  }
  if (auto* endpoint = std::get_if<MessageTarget::DynamicEndpoint>(&target.value)) {
    auto record = context.endpoint_registry->find(endpoint->endpoint_id);
    if (!record) co_return fail(CoreError::endpoint_not_found(endpoint->endpoint_id));
    KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Resolved DynamicEndpoint '{}' to owner module '{}'",
                                                      endpoint->endpoint_id, record->owner.to_string()));
    co_return MessageTarget::module(std::move(record->owner));
  }
  // Module and Reply go as they are; shard 0 refuses a Reply.
  co_return target;
}

void log_forward_queue_failure(std::string_view reason) {
  KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Failed to queue forwarded message: {}", reason));
}

// Queues a forwarded message with its reply channel. The forwarding shard's own full
// queue fails at once; another full shard is waited on until the message's deadline, at
// most kForwardWait, so two shards forwarding into each other cannot block for good.
boost::asio::awaitable<bool> queue_forward(const ShardWorkerState& state, QueuedMessage next) {
  const auto shard = shard_index(next.target, kShardCount);
  const auto& tx = state.context->shard_senders[shard];
  const auto until = give_up_at(next.deadline, kForwardWait);
  auto offered = tx.try_send(std::move(next));
  if (offered) co_return true;
  if (offered.error().kind == SendError<QueuedMessage>::Kind::Closed) {
    log_forward_queue_failure(kClosedChannelText);
    co_return false;
  }
  const auto full_text = fmt::format("Backpressure: shard {} queue full", shard);
  if (shard == state.shard) {
    log_forward_queue_failure(full_text);
    co_return false;
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, until);
  auto outcome =
      co_await race(tx.send(std::move(offered.error().value)), limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    log_forward_queue_failure(full_text);
    co_return false;
  }
  if (!std::get<0>(outcome)) {
    log_forward_queue_failure(kClosedChannelText);
    co_return false;
  }
  co_return true;
}

// Passes a handler's Forward on to its new target with the requester's reply channel, or
// counts the failure (the requester then sees its channel closed).
boost::asio::awaitable<void> forward_answer(SharedState state, ModuleId destination, ReplySender reply,
                                            Response response, std::optional<Clock::time_point> deadline) {
  auto& forward = std::get<Response::Forward>(response.value);
  const auto target_shown = forward.target.debug_string();
  KYR_LOG_DEBUG(kShardedQueueLogTarget,
                fmt::format("Handler {} returned Forward to {}", destination.to_string(), target_shown));
  auto allowed = co_await state->context->capability_validator->validate(destination, forward.target);
  if (!allowed) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("Forward capability violation: {} cannot forward to {}: {}", destination.to_string(),
                              target_shown, allowed.error().to_string()));
    count_failed(*state);
    co_return;
  }
  auto resolved = co_await resolve_forward_target(*state->context, std::move(forward.target));
  if (!resolved) {
    KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Failed to resolve forward target {}: {}", target_shown,
                                                      resolved.error().to_string()));
    count_failed(*state);
    co_return;
  }
  QueuedMessage next{std::move(reply), std::move(destination), std::move(forward.message), std::move(*resolved),
                     deadline};
  const bool queued = co_await queue_forward(*state, std::move(next));
  if (!queued) count_failed(*state);
}

boost::asio::awaitable<void> forward_task(SharedState state, ModuleId destination, ReplySender reply,
                                          Response response, std::optional<Clock::time_point> deadline) {
  TaskMark task(state->lanes);
  co_await forward_answer(state, std::move(destination), std::move(reply), std::move(response), deadline);
}

// How long an answer is waited for: kReplyWait, or less when the requester's deadline is
// sooner (then `requester_gives_up`). Nobody waits for an answer past the requester's own
// deadline, so neither does the bus: a module that never answers then holds its slots no
// longer than its callers.
struct AnswerWait {
  Clock::duration limit = kReplyWait;
  Clock::time_point until;  // `limit` from the one clock read
  bool requester_gives_up = false;
};
AnswerWait answer_wait(const std::optional<Clock::time_point>& deadline) {
  const auto now = Clock::now();
  AnswerWait wait;
  if (deadline && *deadline - now < wait.limit) {
    wait.limit = std::max(*deadline - now, Clock::duration::zero());
    wait.requester_gives_up = true;
  }
  wait.until = now + wait.limit;
  return wait;
}

// What became of one answer wait, the slot already given back. The answer (in `answer`
// when `receipt` says so) goes to the requester through `reply`, or stays there for the
// requester when `direct` (it waited itself), which is then told true; a Forward goes on
// as a task of the shard; a missing answer is counted as failed.
bool settle_answer(const SharedState& state, const asio::any_io_executor& executor, ModuleId&& destination,
                   ReplySender reply, Response& answer, Receipt receipt, AnswerWait wait,
                   std::optional<Clock::time_point> deadline, bool direct);

// Waits (up to kReplyWait, and never past the requester's deadline) for the handler's answer to one request and passes it on, or
// forwards it. Holds the destination's slot until the answer is in or given up.
boost::asio::awaitable<void> await_answer(SharedState state, ModuleId destination, ReplySender reply,
                                          AnswerReceiver answers, std::optional<Clock::time_point> deadline) {
  TaskMark task(state->lanes);
  SlotMark slot(state->lanes, destination);
  const auto ticket = state->lanes->track(answers);
  const auto wait = answer_wait(deadline);
  Response answer;
  const auto receipt =
      co_await receive_until(answers, wait.limit, wait.until, state->context->deadlines.get(), answer);
  state->lanes->forget_and_release(ticket, HashedModuleId{destination, std::hash<ModuleId>{}(destination)});
  slot.keep();
  const auto executor = co_await asio::this_coro::executor;
  (void)settle_answer(state, executor, std::move(destination), std::move(reply), answer, receipt, wait, deadline,
                      false);
}

// Spawns `work` as one of the shard's tasks.
void start_task(const SharedState& state, const asio::any_io_executor& executor, asio::awaitable<void> work) {
  state->lanes->task_started();
  asio::co_spawn(executor, std::move(work), asio::detached);
}

bool settle_answer(const SharedState& state, const asio::any_io_executor& executor, ModuleId&& destination,
                   ReplySender reply, Response& answer, Receipt receipt, AnswerWait wait,
                   std::optional<Clock::time_point> deadline, bool direct) {
  if (receipt != Receipt::Answered) {
    // No answer in time, or the handler dropped its reply sender. A requester that waits
    // longer than the bus learns that the module ran out of time, not that a channel
    // closed.
    if (receipt == Receipt::Expired && !wait.requester_gives_up) {
      (void)reply.try_send(fail(CoreError::timeout(
          "handle_message", kReplyWait, fmt::format("Waiting for {} to answer", destination.to_string()))));
    }
    count_failed(*state);
    return false;
  }
  state->stats->delivered.fetch_add(1);
  if (std::holds_alternative<Response::Forward>(answer.value)) {
    start_task(state, executor,
               forward_task(state, std::move(destination), std::move(reply), std::move(answer), deadline));
    return false;
  }
  if (direct) return true;
  // The requester may have stopped waiting; the answer is then dropped.
  (void)reply.try_send(std::move(answer));
  return false;
}

// After a hand-over: a one-way message is delivered; a request's answer is awaited by a
// task of its own (its slot was taken before the hand-over).
// The destination is taken (moved from when given as one) only for a request.
template <class Id>
void handed_over(const SharedState& state, const asio::any_io_executor& executor, Id&& destination,
                 PendingDelivery& delivery) {
  state->stats->dispatched.fetch_add(1);
  if (!delivery.reply) {
    state->stats->delivered.fetch_add(1);
    return;
  }
  start_task(state, executor,
             await_answer(state, ModuleId(std::forward<Id>(destination)), std::move(*delivery.reply),
                          std::move(*delivery.answers), delivery.deadline));
}

void handler_closed(const ShardWorkerState& state, const ModuleId& destination, std::uint64_t generation) {
  KYR_LOG_ERROR(kShardedQueueLogTarget,
                fmt::format("Failed to send to handler {}: {}", destination.to_string(), kClosedChannelText));
  mark_disconnected(state, destination, generation);
  count_failed(state);
}

// A delivery that found no room: the requester, if any, gets the back-pressure error.
void refuse(const ShardWorkerState& state, PendingDelivery& delivery) {
  count_failed(state);
  if (delivery.reply) (void)delivery.reply->try_send(fail(shard_full_error(state.shard)));
}

// Hands a module's held-back deliveries over in queue order, each waiting for room until
// its own give-up instant; ends when the lane is empty. Shutdown drops what is left.
boost::asio::awaitable<void> drain_lane(SharedState state, ModuleId destination) {
  TaskMark task(state->lanes);
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto delivery = state->lanes->next(destination);
    if (!delivery) co_return;
    SlotMark slot(state->lanes, destination);
    if (state->shutdown_token.is_cancelled()) {
      count_failed(*state);
      continue;
    }
    auto channel = delivery->channel;
    // No structured bindings or temporaries inside co_await: g++ 12 mishandles them.
    bool sent = false;
    bool closed = false;
    auto offered = channel.try_send(std::move(delivery->envelope));
    if (offered) {
      sent = true;
    } else if (offered.error().kind == SendError<HandlerEnvelope>::Kind::Closed) {
      closed = true;
    } else if (Clock::now() < delivery->give_up_at) {
      asio::steady_timer limit(executor, delivery->give_up_at);
      auto outcome = co_await race(channel.send(std::move(offered.error().value)),
                                   limit.async_wait(asio::as_tuple(asio::use_awaitable)),
                                   state->shutdown_token.cancelled());
      if (outcome.index() == 0) {
        sent = std::get<0>(outcome).has_value();
        closed = !sent;
      } else if (outcome.index() == 2) {
        count_failed(*state);
        continue;
      }
    }
    if (sent) {
      // A request keeps its slot until its answer is in; the answer task gives it back.
      if (delivery->reply) slot.keep();
      handed_over(state, executor, destination, *delivery);
      continue;
    }
    if (closed) {
      handler_closed(*state, destination, delivery->generation);
      continue;
    }
    KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Failed to send to handler {}: {}", destination.to_string(),
                                                      shard_full_error(state->shard).text()));
    refuse(*state, *delivery);
  }
}

// receive_until without a wheel: a timer of its own closes the channel. A frame of its own,
// so that the wheel's road fits Asio's recycled frames.
template <class T>
boost::asio::awaitable<Receipt> receive_by_timer(BoundedReceiver<T>& answers,
                                                 std::chrono::steady_clock::duration limit, T& slot) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto on_expiry = [answers, expired](const boost::system::error_code& ec) {
    if (ec) return;
    expired->store(true);
    answers.close();
  };
  timer.async_wait(std::move(on_expiry));
  auto got = co_await answers.recv();
  timer.cancel();
  // A value that arrived before the channel closed still counts.
  if (got) {
    slot = std::move(*got);
    co_return Receipt::Answered;
  }
  co_return expired->load() ? Receipt::Expired : Receipt::Closed;
}

}  // namespace

template <class T>
boost::asio::awaitable<Receipt> receive_until(BoundedReceiver<T>& answers, std::chrono::steady_clock::duration limit,
                                              std::chrono::steady_clock::time_point until, DeadlineWheel* wheel,
                                              T& slot) {
  auto ready = answers.try_recv_into(slot);
  if (ready) co_return Receipt::Answered;
  if (ready.error().kind == RecvError::Kind::Closed) co_return Receipt::Closed;
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    answers.close();
    co_return Receipt::Expired;
  }
  // On expiry the channel is closed, which ends the wait below; an answer in time takes
  // the deadline back.
  if (wheel != nullptr) {
    Deadline deadline;
    const auto expire = [](void* target) { static_cast<BoundedReceiver<T>*>(target)->close(); };
    if (wheel->add(deadline, until, expire, &answers)) {
      // The sole receiver: what it waited for is still there to take.
      do {
        (void)co_await answers.wait_ready();
        ready = answers.try_recv_into(slot);
      } while (!ready && ready.error().kind == RecvError::Kind::Empty);
      const bool expired = !wheel->cancel(deadline);
      // A value that arrived before the channel closed still counts.
      if (ready) co_return Receipt::Answered;
      co_return expired ? Receipt::Expired : Receipt::Closed;
    }
  }
  co_return co_await receive_by_timer(answers, limit, slot);
}

template boost::asio::awaitable<Receipt> receive_until(BoundedReceiver<Response>&, std::chrono::steady_clock::duration,
                                                       std::chrono::steady_clock::time_point, DeadlineWheel*,
                                                       Response&);
template boost::asio::awaitable<Receipt> receive_until(BoundedReceiver<Result<Response>>&,
                                                       std::chrono::steady_clock::duration,
                                                       std::chrono::steady_clock::time_point, DeadlineWheel*,
                                                       Result<Response>&);

InlineWait::InlineWait(SharedState state, asio::any_io_executor executor, InlineAnswer&& answer)
    : state_(std::move(state)), executor_(std::move(executor)), pending_(std::move(answer)) {}

InlineWait::InlineWait(InlineWait&& other) noexcept
    : state_(std::move(other.state_)),
      executor_(std::move(other.executor_)),
      pending_(std::move(other.pending_)),
      ticket_(other.ticket_),
      settled_(other.settled_) {
  other.settled_ = true;
}

InlineWait::~InlineWait() {
  if (settled_) return;
  state_->lanes->forget(ticket_);
  // A stopped shard starts no more tasks (its run time may be going).
  if (state_->shutdown_token.is_cancelled()) {
    state_->lanes->release(HashedModuleId{pending_.destination, pending_.destination_hash});
    count_failed(*state_);
    return;
  }
  try {
    start_task(state_, executor_,
               await_answer(state_, std::move(pending_.destination), std::move(pending_.reply),
                            std::move(pending_.answers), pending_.deadline));
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Shard {} dropped an answer: {}", state_->shard, e.what()));
    state_->lanes->release(HashedModuleId{pending_.destination, pending_.destination_hash});
    count_failed(*state_);
  }
}

boost::asio::awaitable<bool> await_inline_answer(InlineWait& wait, Response& out) {
  auto& pending = wait.pending_;
  const auto& state = wait.state_;
  wait.ticket_ = state->lanes->track(pending.answers);
  const auto limits = answer_wait(pending.deadline);
  const auto receipt =
      co_await receive_until(pending.answers, limits.limit, limits.until, state->context->deadlines.get(), out);
  wait.settled_ = true;
  state->lanes->forget_and_release(wait.ticket_, HashedModuleId{pending.destination, pending.destination_hash});
  co_return settle_answer(state, wait.executor_, std::move(pending.destination), std::move(pending.reply), out,
                          receipt, limits, pending.deadline, true);
}

namespace {

// The rest of shard_worker once the delivery is built: the hand-over, or the module's
// lane. The destination is moved from, when given as one, only where it is kept.
template <class Id>
void hand_over(const SharedState& state, const asio::any_io_executor& executor, Id&& destination,
               std::size_t destination_hash, PendingDelivery& delivery, std::optional<InlineAnswer>* keep) {
  auto& lanes = *state->lanes;
  switch (lanes.before_delivery(HashedModuleId{destination, destination_hash}, delivery)) {
    case ModuleLanes::Turn::Refused:
      refuse(*state, delivery);
      return;
    case ModuleLanes::Turn::Queued:
    case ModuleLanes::Turn::StartDrain:
      return;
    case ModuleLanes::Turn::Deliver:
      break;
  }
  const bool slot_taken = delivery.reply.has_value();
  auto offered = delivery.channel.try_send(std::move(delivery.envelope));
  if (offered && keep != nullptr && slot_taken) {
    // The requester waits for the answer itself; the slot is its until then.
    state->stats->dispatched.fetch_add(1);
    keep->emplace(std::forward<Id>(destination), destination_hash, std::move(*delivery.reply),
                  std::move(*delivery.answers), delivery.deadline);
    return;
  }
  if (offered) {
    handed_over(state, executor, std::forward<Id>(destination), delivery);
    return;
  }
  if (offered.error().kind == SendError<HandlerEnvelope>::Kind::Closed) {
    if (slot_taken) lanes.release(HashedModuleId{destination, destination_hash});
    handler_closed(*state, destination, delivery.generation);
    return;
  }
  // The module's channel is full: it and whatever follows for it wait in its lane, so the
  // worker goes on with the other modules of the shard.
  delivery.envelope = std::move(offered.error().value);
  switch (lanes.hold(destination, delivery, slot_taken)) {
    case ModuleLanes::Turn::Refused:
      refuse(*state, delivery);
      return;
    case ModuleLanes::Turn::StartDrain:
      start_task(state, executor, drain_lane(state, std::forward<Id>(destination)));
      return;
    case ModuleLanes::Turn::Queued:
    case ModuleLanes::Turn::Deliver:
      return;
  }
}

}  // namespace

void shard_worker(const SharedState& state, const asio::any_io_executor& executor, ModuleId&& destination,
                  std::size_t destination_hash, ModuleId&& sender, BusMessage&& message,
                  std::optional<ReplySender>&& reply, std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::optional<InlineAnswer>* keep, HandlerEntry& handler) {
  // A one-way message's answer goes nowhere: it gets the shard's receiverless reply end.
  std::optional<AnswerReceiver> answers;
  auto reply_to = [&]() -> BoundedSender<Response> {
    if (!reply) return state->one_way_reply;
    auto channel = bounded_channel<Response>(1);
    answers.emplace(std::move(channel.second));
    return std::move(channel.first);
  }();
  PendingDelivery delivery{
      .envelope = HandlerEnvelope{std::move(message), std::move(sender), std::move(reply_to)},
      .channel = std::move(handler.sender),
      .generation = handler.generation,
      .reply = std::move(reply),
      .answers = std::move(answers),
      .give_up_at = give_up_at(deadline, kDeliveryWait),
      .deadline = deadline,
  };
  hand_over(state, executor, std::move(destination), destination_hash, delivery, keep);
}

void shard_worker(const SharedState& state, const asio::any_io_executor& executor, QueuedMessage&& item,
                  HandlerEntry* handler, const std::size_t* destination_hash) {
  std::optional<ModuleId> owner;
  auto* destination = destination_of(*state, item.target, owner);
  if (destination == nullptr) {
    count_failed(*state);
    return;
  }

  std::optional<HandlerEntry> entry;
  if (handler != nullptr) {
    entry.emplace(std::move(*handler));
  } else {
    entry = state->handlers->get(*destination);
  }
  if (!entry) {
    KYR_LOG_WARN(kShardedQueueLogTarget, fmt::format("No handler registered for module {}", destination->to_string()));
    count_failed(*state);
    return;
  }

  const auto hash = destination_hash != nullptr ? *destination_hash : std::hash<ModuleId>{}(*destination);
  shard_worker(state, executor, std::move(*destination), hash, std::move(item.sender), std::move(item.message),
               std::move(item.reply), item.deadline, nullptr, *entry);
}

void shard_worker(const SharedState& state, const asio::any_io_executor& executor, const ModuleId& destination,
                  const ModuleId& sender, const BusMessage& message, std::optional<HandlerTable::Found>& handler) {
  // Something of the module waits in its lane: the message goes the whole way, behind it.
  if (!state->lanes->one_way_may_go(destination)) {
    HandlerEntry entry = **handler;
    handler.reset();
    PendingDelivery delivery{
        .envelope = HandlerEnvelope{message, sender, state->one_way_reply},
        .channel = std::move(entry.sender),
        .generation = entry.generation,
        .give_up_at = give_up_at(std::nullopt, kDeliveryWait),
    };
    hand_over(state, executor, destination, std::hash<ModuleId>{}(destination), delivery, nullptr);
    return;
  }
  auto offered = (*handler)->sender.try_send(HandlerEnvelope{message, sender, state->one_way_reply});
  if (offered) {
    handler.reset();
    state->stats->dispatched.fetch_add(1);
    state->stats->delivered.fetch_add(1);
    return;
  }
  HandlerEntry entry = **handler;
  handler.reset();
  if (offered.error().kind == SendError<HandlerEnvelope>::Kind::Closed) {
    handler_closed(*state, destination, entry.generation);
    return;
  }
  // The module's channel is full: it and whatever follows for it wait in its lane.
  PendingDelivery delivery{
      .envelope = std::move(offered.error().value),
      .channel = std::move(entry.sender),
      .generation = entry.generation,
      .give_up_at = give_up_at(std::nullopt, kDeliveryWait),
  };
  switch (state->lanes->hold(destination, delivery, false)) {
    case ModuleLanes::Turn::Refused:
      refuse(*state, delivery);
      return;
    case ModuleLanes::Turn::StartDrain:
      start_task(state, executor, drain_lane(state, ModuleId(destination)));
      return;
    case ModuleLanes::Turn::Queued:
    case ModuleLanes::Turn::Deliver:
      return;
  }
}

boost::asio::awaitable<void> run_shard_processor(SharedState state, ShardReceiver receiver) {
  const auto executor = co_await asio::this_coro::executor;
  KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Shard {} processor started", state->shard));
  // The bus queues a wake-up item after cancelling, so waiting on the queue alone also
  // notices the cancellation, and the token is checked before every item.
  const auto stopping = [&state] {
    if (!state->shutdown_token.is_cancelled()) return false;
    KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Shard {} processor shutting down", state->shard));
    return true;
  };
  // The token is held while messages are taken from the queue and handed over, so a
  // requester delivering on its own (while the queue is empty and nobody holds the token)
  // can never overtake a message queued before it. It is never held across a wait.
  bool open = true;
  while (open && !stopping()) {
    co_await receiver.wait_ready();
    std::lock_guard token(*state->token);
    for (;;) {
      if (stopping()) {
        open = false;
        break;
      }
      auto ready = receiver.try_recv();
      if (!ready) {
        // Closed: every sender is gone.
        open = ready.error().kind != RecvError::Kind::Closed;
        break;
      }
      try {
        shard_worker(state, executor, std::move(*ready));
      } catch (const std::exception& e) {
        KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Shard {} dropped a message: {}", state->shard, e.what()));
        count_failed(*state);
      }
    }
  }
  // Answer waits end as if their handlers had dropped the reply; held deliveries see the
  // token. Both kinds of task are short from here on.
  state->lanes->stop();
  while (state->lanes->live_tasks() > 0) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Shard {} processor stopped", state->shard));
}

}  // namespace kyr::core::message_bus
