/*
 * Builds the message bus from its shared parts, starts one worker per shard, keeps the table of
 * module handlers and reports statistics. A usable bus comes from with_config, since the
 * constructor alone starts no worker and leaves the executor and deadline wheel unset. shutdown,
 * join_workers and the destructor all stop the workers through stop_workers, which may run
 * repeatedly; of these only join_workers waits for them to end.
 */
#include "core/message_bus/async_message_bus.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/log/log.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

ModuleId admin_module_id() {
  return ModuleId{std::string(kAdminModuleName), std::string(kAdminModuleVersion),
                  std::string(kAdminModuleInstance)};
}

AsyncMessageBus::AsyncMessageBus(std::shared_ptr<registry::ModuleRegistry> registry, MessageBusConfig config)
    : config_(config),
      registry_(std::move(registry)),
      endpoint_registry_(endpoints::InMemoryEndpointRegistry::create()) {
  capability_validator_ = std::make_shared<CapabilityValidator>(registry_, endpoint_registry_);
  queue_ = std::make_shared<ShardedQueue>(shard_capacity_for(config_.total_queue_capacity),
                                          std::make_shared<DisconnectedHandlers>());
}

AsyncMessageBus::~AsyncMessageBus() {
  // Nobody can reach the workers any more: stop them rather than leave them idle for the
  // life of the run time.
  stop_workers();
  // A destructor cannot await, so the tasks are let go; they can finish without the bus because
  // their state is held through shared pointers.
  for (auto& handle : worker_handles_) handle.detach();
}

boost::asio::awaitable<std::shared_ptr<AsyncMessageBus>> AsyncMessageBus::with_config(
    std::shared_ptr<registry::ModuleRegistry> registry, MessageBusConfig config) {
  auto bus = std::make_shared<AsyncMessageBus>(std::move(registry), config);
  const auto executor = co_await boost::asio::this_coro::executor;
  bus->start_workers(executor);
  endpoints::InMemoryEndpointRegistry::start_sweep(bus->endpoint_registry_, executor);
  KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("AsyncMessageBus initialized with {} shards, {} depth/shard",
                                                  kShardCount, config.total_queue_capacity / kShardCount));
  // A module the registry drops or registers again must not keep its cached rights.
  auto listener = CapabilityValidator::registry_listener(bus->capability_validator_);
  auto added = co_await bus->registry_->add_change_listener(std::move(listener));
  // A failed subscription does not fail the bus: it is returned with its workers running, but
  // registry changes do not reach the capability cache through this listener.
  if (!added) {
    KYR_LOG_WARN(kMessageBusLogTarget, fmt::format("Failed to subscribe to registry changes: {}",
                                                   added.error().to_string()));
  }
  co_return bus;
}

// Meant for one call per bus: a second would append more handles and replace shard_states_. The
// shards share one context, while each has its own index, statistics and lanes.
void AsyncMessageBus::start_workers(const boost::asio::any_io_executor& executor) {
  auto context = std::make_shared<WorkerContext>(WorkerContext{
      .shard_senders = queue_->senders(),
      .capability_validator = capability_validator_,
      .registry = registry_,
      .disconnected_handlers = queue_->disconnected_handlers(),
      .endpoint_registry = endpoint_registry_,
      .deadlines = DeadlineWheel::start(executor),
  });
  deadlines_ = context->deadlines;
  executor_ = executor;
  worker_handles_.reserve(kShardCount);
  for (std::size_t shard = 0; shard < kShardCount; ++shard) {
    auto state = std::make_shared<const ShardWorkerState>(ShardWorkerState{
        .shard = shard,
        .shutdown_token = shutdown_token_,
        .handlers = handlers_,
        .stats = queue_->shard_stats()[shard],
        .context = context,
        .lanes = std::make_shared<ModuleLanes>(),
    });
    // Keeps a second pointer before `state` is moved into the worker, so inline deliveries and the
    // worker use the same lanes and statistics.
    shard_states_[shard] = state;
    // Not a coroutine itself: it moves the state and the queue end into the worker's frame.
    auto body = [state = std::move(state), receiver = *queue_->take_receiver(shard)](CancellationToken) mutable {
      // Moving out of the closure means the body can run only once. Its token argument goes
      // unused, since the state already carries shutdown_token_.
      return run_shard_processor(std::move(state), std::move(receiver));
    };
    worker_handles_.push_back(
        spawn_task(executor, fmt::format("message bus shard {}", shard), shutdown_token_, std::move(body)));
  }
  KYR_LOG_DEBUG(kShardedQueueLogTarget, fmt::format("Spawned {} shard worker tasks", kShardCount));
}

boost::asio::awaitable<Result<void>> AsyncMessageBus::register_handler(ModuleId module, HandlerSender sender) {
  KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Registering handler for module {}", module.to_string()));
  // fetch_add returns the old value, so the first registration gets 1 and the next 2, counted
  // across all modules.
  const auto generation = handler_generation_.fetch_add(1) + 1;
  auto key = module;
  // The older sender is handed back and dropped here, outside the table's lock: its
  // channel closes once no other sender is left.
  auto replaced = handlers_->insert(
      std::move(key), HandlerEntry{std::move(sender), generation, shard_index(MessageTarget::module(module), kShardCount)});
  // Dropped now rather than at the end of the coroutine, so the old sender is gone before the
  // disconnected mark is cleared.
  replaced.reset();
  // After the new entry is in: a worker that marks the module after this sees the newer
  // generation and takes the mark back (see the worker's delivery).
  queue_->disconnected_handlers()->remove(module);
  co_return Result<void>{};
}

std::optional<HandlerSender> AsyncMessageBus::handler(const ModuleId& module) const {
  auto entry = handlers_->get(module);
  if (!entry) return std::nullopt;
  return std::move(entry->sender);
}

// The counters are read one after another while others may change them, so the result is no exact
// snapshot and its figures need not add up. Deliveries and failures are kept per shard and summed:
// 3 and 4 delivered on two shards give 7.
MessageBusStats AsyncMessageBus::stats() const {
  const auto& c = *counters_;
  MessageBusStats s;
  s.messages_sent = c.messages_sent.load();
  for (const auto& shard : queue_->shard_stats()) {
    s.messages_delivered += shard->delivered.load();
    s.delivery_failures += shard->failed.load();
  }
  s.messages_routed_local = c.messages_routed_local.load();
  s.queue_depth = queue_->depth();
  s.target_resolutions = c.target_resolutions.load();
  s.remote_routes = c.remote_routes.load();
  s.remote_fallbacks = c.remote_fallbacks.load();
  s.capability_checks = c.capability_checks.load();
  s.capability_denials = c.capability_denials.load();
  s.provider_cache_hits = c.provider_cache_hits.load();
  s.provider_cache_misses = c.provider_cache_misses.load();
  s.admin_requests = c.admin_requests.load();
  return s;
}

boost::asio::awaitable<MessageBusStats> AsyncMessageBus::get_stats() { co_return stats(); }

boost::asio::awaitable<Result<void>> AsyncMessageBus::shutdown() {
  KYR_LOG_DEBUG(kMessageBusLogTarget, "Shutting down AsyncMessageBus");
  stop_workers();
  co_return Result<void>{};
}

void AsyncMessageBus::stop_workers() const {
  // Must come before the wake-ups: a worker woken first could find the token not yet cancelled and
  // go back to waiting.
  shutdown_token_.cancel();
  // A worker waiting on an empty queue sees the token once something arrives; a full
  // queue needs no wake-up.
  for (const auto& tx : queue_->senders()) {
    (void)tx.try_send(QueuedMessage{std::nullopt, ModuleId{}, BusMessage{}, MessageTarget::reply(), std::nullopt});
  }
}

// Workers are awaited one after another and each gets the full `timeout`: with 8 shards and 2 s
// the waits can add up to 16 s. All are cancelled up front, so they can wind down side by side
// meanwhile. The bus must stay alive until this ends, as the loop reads its handles after each
// wait.
boost::asio::awaitable<void> AsyncMessageBus::join_workers(std::chrono::steady_clock::duration timeout) {
  stop_workers();
  for (auto& handle : worker_handles_) {
    if (handle.valid()) (void)co_await handle.stop(timeout);
  }
}

// Returns how many endpoints were removed, 0 when the module owned none; its handler entry is not
// touched here.
boost::asio::awaitable<Result<std::size_t>> AsyncMessageBus::cleanup_module_endpoints(ModuleId module) {
  const auto removed = endpoint_registry_->remove_owner_endpoints(module);
  if (!removed.empty()) {
    KYR_LOG_DEBUG(kMessageBusLogTarget, "Cleaned up dynamic endpoints for unloaded module",
                  {{"module_id", module.to_string()}, {"endpoints_removed", removed.size()}});
  }
  co_return removed.size();
}

void AsyncMessageBus::invalidate_capability_cache(std::string_view module_name) {
  capability_validator_->invalidate_capability_cache(module_name);
}

}  // namespace kyr::core::message_bus
