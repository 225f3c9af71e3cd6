#include "core/message_bus/shard_worker.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "core/log/log.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kClosedChannelText = "sending on a closed channel";

void count_failed(const ShardWorkerState& state) { state.stats->failed.fetch_add(1); }

// The module a queued target leads to, or nothing after logging why it cannot be
// delivered (targets other than Module should have been resolved before queuing).
std::optional<ModuleId> destination_of(const ShardWorkerState& state, MessageTarget& target) {
  if (auto* module = std::get_if<MessageTarget::Module>(&target.value)) return std::move(module->id);
  if (const auto* service = std::get_if<MessageTarget::Service>(&target.value)) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("Service target '{}' in shard queue - should be resolved before queuing", service->name));
    return std::nullopt;
  }
  if (const auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("Broadcast target '{}' in shard queue - should be resolved before queuing",
                              broadcast->pattern));
    return std::nullopt;
  }
  if (std::holds_alternative<MessageTarget::Reply>(target.value)) {
    KYR_LOG_ERROR(kShardedQueueLogTarget, "Reply target in shard queue - this is a bug");
    return std::nullopt;
  }
  const auto& endpoint = std::get<MessageTarget::DynamicEndpoint>(target.value);
  auto record = state.context->endpoint_registry->find(endpoint.endpoint_id);
  if (!record) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("DynamicEndpoint '{}' not found - endpoint may have expired or been unregistered",
                              endpoint.endpoint_id));
    return std::nullopt;
  }
  KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Resolved DynamicEndpoint '{}' to owner '{}'",
                                                    endpoint.endpoint_id, record->owner.to_string()));
  return std::move(record->owner);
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
    auto instances = co_await context.registry->select_instance(target);
    if (!instances) co_return fail(std::move(instances.error()));
    if (instances->empty()) {
      co_return fail(CoreError::registry(fmt::format("No provider found for target: {}", target.debug_string())));
    }
    KYR_LOG_DEBUG(kShardedQueueLogTarget,
                  fmt::format("Resolved service to module '{}'", instances->front().to_string()));
    co_return MessageTarget::module(std::move(instances->front()));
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

// Queues a forwarded message with its reply channel. The worker's own full shard fails at
// once (only this worker could make room); another full shard is waited on for at most
// kForwardWait, so two workers forwarding into each other's full shards cannot block
// each other for good.
boost::asio::awaitable<bool> queue_forward(const ShardWorkerState& state, QueuedMessage next) {
  const auto shard = shard_index(next.target, kShardCount);
  const auto& tx = state.context->shard_senders[shard];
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
  asio::steady_timer limit(co_await asio::this_coro::executor, kForwardWait);
  auto outcome = co_await (tx.send(std::move(offered.error().value)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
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

}  // namespace

boost::asio::awaitable<std::optional<ResultOf<Response, RecvError>>> receive_within(
    ReplyReceiver answers, std::chrono::steady_clock::duration limit) {
  auto ready = answers.try_recv();
  if (ready || ready.error().kind == RecvError::Kind::Closed) co_return std::move(ready);
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    answers.close();
    co_return std::nullopt;
  }
  // The timer's handler closes the channel, which ends the wait below; an answer in time
  // cancels the timer instead.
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
  if (!got && expired->load()) co_return std::nullopt;
  co_return std::move(got);
}

boost::asio::awaitable<void> shard_worker(const ShardWorkerState& state, QueuedMessage item) {
  auto destination = destination_of(state, item.target);
  if (!destination) {
    count_failed(state);
    co_return;
  }

  auto entry = state.handlers->get(*destination);
  if (!entry) {
    KYR_LOG_WARN(kShardedQueueLogTarget, fmt::format("No handler registered for module {}", destination->to_string()));
    count_failed(state);
    co_return;
  }

  // No structured bindings in coroutines: g++ mishandles their hidden object.
  auto reply_channel = bounded_channel<Response>(1);
  std::optional<BoundedReceiver<Response>> answers;
  if (item.reply) {
    answers.emplace(std::move(reply_channel.second));
  } else {
    // A one-way message: the handler's answer goes nowhere.
    [[maybe_unused]] auto dropped = std::move(reply_channel.second);
  }

  HandlerEnvelope envelope{std::move(item.message), std::move(item.sender), std::move(reply_channel.first)};
  auto delivered = co_await entry->sender.send(std::move(envelope));
  if (!delivered) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("Failed to send to handler {}: {}", destination->to_string(), kClosedChannelText));
    mark_disconnected(state, *destination, entry->generation);
    count_failed(state);
    co_return;
  }
  state.stats->dispatched.fetch_add(1);

  if (!answers) {
    state.stats->delivered.fetch_add(1);
    co_return;
  }

  std::optional<Response> response;
  auto answered = co_await receive_within(std::move(*answers), kReplyWait);
  if (answered && *answered) response.emplace(std::move(**answered));
  if (!response) {
    // No answer in time, or the handler dropped its reply sender.
    count_failed(state);
    co_return;
  }
  state.stats->delivered.fetch_add(1);

  auto* forward = std::get_if<Response::Forward>(&response->value);
  if (forward == nullptr) {
    // The requester may have stopped waiting; the answer is then dropped.
    (void)item.reply->try_send(std::move(*response));
    co_return;
  }

  const auto target_shown = forward->target.debug_string();
  KYR_LOG_DEBUG(kShardedQueueLogTarget,
                fmt::format("Handler {} returned Forward to {}", destination->to_string(), target_shown));
  auto allowed = co_await state.context->capability_validator->validate(*destination, forward->target);
  if (!allowed) {
    KYR_LOG_ERROR(kShardedQueueLogTarget,
                  fmt::format("Forward capability violation: {} cannot forward to {}: {}", destination->to_string(),
                              target_shown, allowed.error().to_string()));
    count_failed(state);
    co_return;
  }
  auto resolved = co_await resolve_forward_target(*state.context, std::move(forward->target));
  if (!resolved) {
    KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Failed to resolve forward target {}: {}", target_shown,
                                                      resolved.error().to_string()));
    count_failed(state);
    co_return;
  }
  QueuedMessage next{std::move(item.reply), std::move(*destination), std::move(forward->message),
                     std::move(*resolved)};
  const bool queued = co_await queue_forward(state, std::move(next));
  if (!queued) count_failed(state);
}

boost::asio::awaitable<void> run_shard_processor(ShardWorkerState state) {
  KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Shard {} processor started", state.shard));
  // The bus queues a wake-up item after cancelling, so waiting on the queue alone also
  // notices the cancellation, and the token is checked before every item.
  const auto stopping = [&state] {
    if (!state.shutdown_token.is_cancelled()) return false;
    KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Shard {} processor shutting down", state.shard));
    return true;
  };
  for (;;) {
    if (stopping()) break;
    std::optional<QueuedMessage> item;
    if (auto ready = state.receiver.try_recv()) {
      item.emplace(std::move(*ready));
    } else if (ready.error().kind == RecvError::Kind::Closed) {
      break;
    } else {
      auto got = co_await state.receiver.recv();
      if (!got) break;  // every sender is gone
      item.emplace(std::move(*got));
    }
    // What is still queued when the token fires is dropped with the queue.
    if (stopping()) break;
    try {
      co_await shard_worker(state, std::move(*item));
    } catch (const boost::system::system_error& e) {
      // An aborted task must stop, not take the next message.
      if (e.code() == asio::error::operation_aborted) throw;
      KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Shard {} dropped a message: {}", state.shard, e.what()));
      count_failed(state);
    } catch (const std::exception& e) {
      KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Shard {} dropped a message: {}", state.shard, e.what()));
      count_failed(state);
    }
  }
  KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Shard {} processor stopped", state.shard));
}

}  // namespace kyr::core::message_bus
