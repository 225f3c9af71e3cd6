// Broadcast to every provider of a pattern, and the provider cache it shares with
// zero-copy routing.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "core/log/log.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using ProviderList = std::shared_ptr<const std::vector<ModuleId>>;

struct AsyncMessageBus::FanOut {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> queued{0};
};

asio::awaitable<Result<ProviderList>> AsyncMessageBus::cached_find_providers(std::string pattern) {
  const auto ttl_ms = config_.provider_cache_ttl_ms;
  if (ttl_ms == 0) {
    auto found = co_await registry_->find_providers(std::move(pattern));
    if (!found) co_return fail(std::move(found.error()));
    co_return std::make_shared<const std::vector<ModuleId>>(std::move(*found));
  }
  if (auto entry = provider_cache_->get(pattern)) {
    const auto now = std::chrono::steady_clock::now();
    // A stored instant in the future counts as no time elapsed.
    const auto elapsed = now > entry->stored_at ? now - entry->stored_at : std::chrono::steady_clock::duration{};
    const auto elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (elapsed_ms < ttl_ms) {
      counters_->provider_cache_hits.fetch_add(1);
      co_return std::move(entry->providers);
    }
  }
  counters_->provider_cache_misses.fetch_add(1);
  auto found = co_await registry_->find_providers(pattern);
  if (!found) co_return fail(std::move(found.error()));
  auto list = std::make_shared<const std::vector<ModuleId>>(std::move(*found));
  provider_cache_->insert(std::move(pattern), ProviderEntry{list, std::chrono::steady_clock::now()});
  co_return list;
}

asio::awaitable<bool> AsyncMessageBus::broadcast_to(ModuleId provider, ModuleId sender, BusMessage message) {
  counters_->capability_checks.fetch_add(1);
  MessageTarget target = MessageTarget::module(std::move(provider));
  auto allowed = co_await capability_validator_->validate(sender, target);
  const auto& id = std::get<MessageTarget::Module>(target.value).id;
  if (!allowed) {
    counters_->capability_denials.fetch_add(1);
    KYR_LOG_WARN(kMessageBusLogTarget,
                 fmt::format("Broadcast to {} blocked by capability: {}", id.to_string(), allowed.error().to_string()));
    co_return false;
  }
  auto shown = id.to_string();
  // A provider without a registered handler is not refused here; its worker deals with it.
  auto queued = queue_->enqueue(QueuedMessage{std::nullopt, std::move(sender), std::move(message), std::move(target)});
  if (!queued) {
    KYR_LOG_WARN(kMessageBusLogTarget, fmt::format("Failed to queue broadcast to {}: {}", shown,
                                                   queued.error().to_string()));
    co_return false;
  }
  count_queued();
  co_return true;
}

// One of up to kBroadcastFanOut lanes: takes the next provider whenever its previous
// delivery has finished, so at most that many deliveries are in flight.
asio::awaitable<void> AsyncMessageBus::broadcast_lane(ProviderList providers, ModuleId sender, BusMessage message,
                                                      std::shared_ptr<FanOut> fan_out) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const auto index = fan_out->next.fetch_add(1);
    if (index >= providers->size()) co_return;
    asio::steady_timer limit(executor, kBroadcastTargetLimit);
    auto outcome = co_await (broadcast_to((*providers)[index], sender, message) ||
                             limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      KYR_LOG_WARN(kMessageBusLogTarget,
                   fmt::format("Broadcast to target timed out after {}ms", kBroadcastTargetLimit.count()));
      continue;
    }
    if (std::get<0>(outcome)) fan_out->queued.fetch_add(1);
  }
}

asio::awaitable<Result<std::size_t>> AsyncMessageBus::send_broadcast(ModuleId sender, std::string pattern,
                                                                     BusMessage message) {
  if (auto too_big = oversize(message)) co_return fail(std::move(*too_big));
  auto found = co_await cached_find_providers(pattern);
  if (!found) co_return fail(std::move(found.error()));
  ProviderList providers = std::move(*found);
  if (providers->empty()) {
    co_return fail(CoreError::registry(fmt::format("No provider found for broadcast pattern: {}", pattern)));
  }
  const auto total = providers->size();
  KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Broadcasting to '{}': {} targets found", pattern, total));

  // The lanes run inside this operation, on the caller's executor, and all end before it
  // does.
  auto fan_out = std::make_shared<FanOut>();
  const auto executor = co_await asio::this_coro::executor;
  using Lane = decltype(asio::co_spawn(executor, asio::awaitable<void>{}, asio::deferred));
  std::vector<Lane> lanes;
  const auto width = std::min(total, kBroadcastFanOut);
  lanes.reserve(width);
  for (std::size_t i = 0; i < width; ++i) {
    lanes.push_back(asio::co_spawn(executor, broadcast_lane(providers, sender, message, fan_out), asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(lanes))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  const auto queued = fan_out->queued.load();
  KYR_LOG_DEBUG(kMessageBusLogTarget,
                fmt::format("Broadcast '{}': {}/{} targets queued successfully (parallel)", pattern, queued, total));
  if (queued == 0) {
    co_return fail(CoreError::runtime(fmt::format("Broadcast to '{}' failed: 0/{} targets received message", pattern,
                                                  total)));
  }
  co_return queued;
}

}  // namespace kyr::core::message_bus
