// Broadcast to every provider of a pattern, zero-copy routing to the first provider of a
// service, and the provider cache they share.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "core/async/oneshot_channel.hpp"
#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/message_bus/zero_copy_routing.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

namespace asio = boost::asio;

using ProviderList = std::shared_ptr<const std::vector<ModuleId>>;

namespace {
// Thirty years: any longer lifetime means the same, and this one converts to nanoseconds.
constexpr std::uint64_t kLongestTtlMs = 946'080'000'000ULL;
}  // namespace

// One broadcast's deliveries. The lanes run on their own and hold only shared parts of
// the bus, so a broadcast whose caller goes away cannot leave them with a dangling bus.
struct AsyncMessageBus::FanOut {
  std::shared_ptr<CapabilityValidator> validator;
  std::shared_ptr<ShardedQueue> queue;
  std::shared_ptr<Counters> counters;
  ProviderList providers;
  ModuleId sender;
  BusMessage message;
  // Index of the next unclaimed provider. Each lane that runs to its end raises it once past the
  // list, so with 5 providers and 3 lanes it finishes at 8; it is a claim ticket, not a count of
  // deliveries.
  std::atomic<std::size_t> next{0};
  // Deliveries that reached the queue within their time limit; this becomes the result of
  // send_broadcast.
  std::atomic<std::size_t> queued{0};
  // Set to the number of lanes before the first one starts. The lane that takes it from 1 to 0
  // reports through `done`.
  std::atomic<std::size_t> lanes_left{0};
  std::mutex done_mutex;
  std::optional<OneshotSender<bool>> done;  // sent by the last lane to finish
};

asio::awaitable<Result<ProviderList>> AsyncMessageBus::cached_find_providers(std::string pattern) {
  const auto ttl_ms = config_.provider_cache_ttl_ms;
  // A lifetime of zero turns the cache off: nothing is read, stored or counted as a hit or miss,
  // and each call asks the registry.
  if (ttl_ms == 0) {
    auto found = co_await registry_->find_providers(std::move(pattern));
    if (!found) co_return fail(std::move(found.error()));
    co_return std::make_shared<const std::vector<ModuleId>>(std::move(*found));
  }
  if (auto entry = provider_cache_->get(pattern)) {
    const auto now = std::chrono::steady_clock::now();
    // A stored instant in the future counts as no time elapsed.
    const auto elapsed = now > entry->stored_at ? now - entry->stored_at : std::chrono::steady_clock::duration{};
    // Never negative after the clamp above, so the unsigned cast is sound. Fractions of a
    // millisecond are cut off: with a lifetime of 1000, an age of 999.9 ms counts as 999 and still
    // hits, while 1000 misses.
    const auto elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (elapsed_ms < ttl_ms) {
      counters_->provider_cache_hits.fetch_add(1);
      co_return std::move(entry->providers);
    }
  }
  // Reached for an absent entry and for an outdated one alike.
  counters_->provider_cache_misses.fetch_add(1);
  // The pattern is passed as a copy here because it is still needed below as the cache key. A
  // failed lookup is returned without being stored, so the next call asks again; an empty list is
  // stored like any other.
  auto found = co_await registry_->find_providers(pattern);
  if (!found) co_return fail(std::move(found.error()));
  auto list = std::make_shared<const std::vector<ModuleId>>(std::move(*found));
  store_providers(std::move(pattern), list);
  co_return list;
}

void AsyncMessageBus::store_providers(std::string pattern, std::shared_ptr<const std::vector<ModuleId>> providers) {
  const auto now = std::chrono::steady_clock::now();
  // The one time stamp serves both the new entry and the sweep below. When insert reports true,
  // the entry count stays as it is and no sweep is considered.
  if (provider_cache_->insert(std::move(pattern), ProviderEntry{std::move(providers), now})) return;
  // fetch_add returns the old value, hence the + 1. With a threshold of 100, the entry that brings
  // the count to 100 returns here and the next one sweeps.
  if (provider_cache_entries_.fetch_add(1) + 1 <= provider_cache_sweep_at_.load()) return;
  // An entry older than the lifetime would be refreshed on its next lookup anyway.
  const auto ttl = std::chrono::milliseconds(std::min<std::uint64_t>(config_.provider_cache_ttl_ms, kLongestTtlMs));
  // Uses the same boundary as the lookup: an entry exactly one lifetime old goes. The entry just
  // inserted carries `now` itself, so it is kept, as is one stamped later by a concurrent call.
  provider_cache_->remove_if([&](const std::string&, const ProviderEntry& entry) {
    return now > entry.stored_at && now - entry.stored_at >= ttl;
  });
  // The real size replaces the running count, so any drift between the two ends with each sweep.
  // With 5000 entries left, the next sweep comes above 10000, or above the floor if that is
  // higher.
  const auto left = provider_cache_->size();
  provider_cache_entries_.store(left);
  // Sweep again only once the cache has doubled, so sweeping stays linear in lookups.
  provider_cache_sweep_at_.store(std::max(kProviderCacheSweepFloor, 2 * left));
}

asio::awaitable<Result<void>> AsyncMessageBus::route_zero_copy(ModuleId sender, SharedBytes request) {
  static const std::vector<std::uint8_t> kNothing;
  // A null request is read as zero bytes, so read_zero_copy_service decides what becomes of it,
  // and no null pointer is dereferenced.
  const auto& bytes = request ? *request : kNothing;
  auto service = read_zero_copy_service(bytes);
  if (!service) co_return fail(std::move(service.error()));
  auto found = co_await cached_find_providers(*service);
  if (!found) co_return fail(std::move(found.error()));
  if ((*found)->empty()) co_return fail(CoreError::registry(fmt::format("No provider for service: {}", *service)));
  // Only the first provider is used.
  auto provider = (*found)->front();
  // Counted before the answer is known, so denials are a subset of checks. The check is made
  // against the service named in the request, not against the provider chosen for it.
  counters_->capability_checks.fetch_add(1);
  const auto target = MessageTarget::service(*service);
  auto allowed = co_await capability_validator_->validate(sender, target);
  if (!allowed) {
    counters_->capability_denials.fetch_add(1);
    co_return fail(std::move(allowed.error()));
  }
  KYR_LOG_DEBUG(kMessageBusLogTarget,
                fmt::format("Zero-copy routed message to service '{}' (raw bytes preserved)", *service));
  QueuedMessage item{std::nullopt, std::move(sender), zero_copy_message(std::move(*service), std::move(request)),
                     MessageTarget::module(std::move(provider)), std::nullopt};
  // The item has neither a reply sender nor a deadline, so success means queued, not handled. The
  // request's buffer travels by shared pointer.
  auto queued = queue_->enqueue(std::move(item));
  if (!queued) co_return fail(std::move(queued.error()));
  count_queued();
  co_return Result<void>{};
}

// Reports failure as false instead of an error, so one refused provider does not end the broadcast
// for the others. Each delivery copies the message, but the copies share one payload.
asio::awaitable<bool> AsyncMessageBus::broadcast_to(std::shared_ptr<FanOut> fan_out, ModuleId provider) {
  fan_out->counters->capability_checks.fetch_add(1);
  MessageTarget target = MessageTarget::module(std::move(provider));
  auto allowed = co_await fan_out->validator->validate(fan_out->sender, target);
  // Rendered now because the target is moved into the queued item below, while the later warning
  // still needs the name.
  const auto shown = std::get<MessageTarget::Module>(target.value).id.to_string();
  if (!allowed) {
    fan_out->counters->capability_denials.fetch_add(1);
    KYR_LOG_WARN(kMessageBusLogTarget,
                 fmt::format("Broadcast to {} blocked by capability: {}", shown, allowed.error().to_string()));
    co_return false;
  }
  // A provider without a registered handler is not refused here; its worker deals with it.
  QueuedMessage item{std::nullopt, fan_out->sender, fan_out->message, std::move(target), std::nullopt};
  auto queued = fan_out->queue->enqueue(std::move(item));
  if (!queued) {
    KYR_LOG_WARN(kMessageBusLogTarget, fmt::format("Failed to queue broadcast to {}: {}", shown,
                                                   queued.error().to_string()));
    co_return false;
  }
  fan_out->counters->messages_sent.fetch_add(1);
  fan_out->counters->messages_routed_local.fetch_add(1);
  co_return true;
}

// One of up to kBroadcastFanOut lanes: takes the next provider whenever its previous
// delivery has finished, so at most that many deliveries are in flight.
asio::awaitable<void> AsyncMessageBus::broadcast_lane(std::shared_ptr<FanOut> fan_out) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The atomic increment gives each index to one lane only, so no provider is served twice and
    // no lock is needed.
    const auto index = fan_out->next.fetch_add(1);
    if (index >= fan_out->providers->size()) break;
    // Caught per provider: an exception costs that one delivery, and the lane still goes on to its
    // countdown below, which send_broadcast waits for.
    try {
      // A new timer for each provider, so a slow one does not use up the time of those after it.
      asio::steady_timer limit(executor, kBroadcastTargetLimit);
      auto outcome = co_await race(broadcast_to(fan_out, (*fan_out->providers)[index]),
                                   limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 1 means the timer finished first; that provider is not counted as queued.
      if (outcome.index() == 1) {
        KYR_LOG_WARN(kMessageBusLogTarget,
                     fmt::format("Broadcast to target timed out after {}ms", kBroadcastTargetLimit.count()));
      } else if (std::get<0>(outcome)) {
        fan_out->queued.fetch_add(1);
      }
    } catch (const std::exception& e) {
      KYR_LOG_WARN(kMessageBusLogTarget, fmt::format("Broadcast to target failed: {}", e.what()));
    }
  }
  // fetch_sub returns the old value, so 1 marks the last lane. Each lane adds to `queued` before
  // it counts down, so the total is complete when the last one reports.
  if (fan_out->lanes_left.fetch_sub(1) != 1) co_return;
  std::optional<OneshotSender<bool>> done;
  {
    std::lock_guard lock(fan_out->done_mutex);
    // Taken out under the lock and sent after it is released, so whatever the send wakes does not
    // run while the mutex is held.
    done.swap(fan_out->done);
  }
  // The result is ignored because the caller may have gone away, leaving nobody to receive it.
  if (done) (void)std::move(*done).send(true);
}

asio::awaitable<Result<std::size_t>> AsyncMessageBus::send_broadcast(ModuleId sender, std::string pattern,
                                                                     BusMessage message) {
  // Checked once for all targets, before any lookup, since they all get the same message.
  if (auto too_big = oversize(message)) co_return fail(std::move(*too_big));
  auto found = co_await cached_find_providers(pattern);
  if (!found) co_return fail(std::move(found.error()));
  ProviderList providers = std::move(*found);
  if (providers->empty()) {
    co_return fail(CoreError::registry(fmt::format("No provider found for broadcast pattern: {}", pattern)));
  }
  const auto total = providers->size();
  KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Broadcasting to '{}': {} targets found", pattern, total));

  auto fan_out = std::make_shared<FanOut>();
  fan_out->validator = capability_validator_;
  fan_out->queue = queue_;
  fan_out->counters = counters_;
  fan_out->providers = providers;
  fan_out->sender = std::move(sender);
  fan_out->message = std::move(message);
  // At least 1, because an empty list has already returned; without a lane nothing would ever send
  // `done`. Two providers get two lanes even if the limit is higher.
  const auto width = std::min(total, kBroadcastFanOut);
  // This and `done` must be in place before the first co_spawn, as a lane may finish before the
  // others have started.
  fan_out->lanes_left.store(width);
  // No structured bindings in coroutines: g++ mishandles their hidden object.
  auto done = oneshot_channel<bool>();
  fan_out->done.emplace(std::move(done.first));
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < width; ++i) asio::co_spawn(executor, broadcast_lane(fan_out), asio::detached);
  (void)co_await done.second.recv();

  const auto queued = fan_out->queued.load();
  KYR_LOG_DEBUG(kMessageBusLogTarget,
                fmt::format("Broadcast '{}': {}/{} targets queued successfully (parallel)", pattern, queued, total));
  // Partial success is success: 2 of 5 queued returns 2, and only a broadcast that reached no
  // queue at all is an error.
  if (queued == 0) {
    co_return fail(CoreError::runtime(fmt::format("Broadcast to '{}' failed: 0/{} targets received message", pattern,
                                                  total)));
  }
  co_return queued;
}

}  // namespace kyr::core::message_bus
