/*
 * Sweeps out subscriptions whose channel receiver has gone, on a timer. A cycle first turns the
 * weak table handles into strong ones, then removes dead ordinary subscriptions, then dead secure
 * ones, keeping the shared pattern index and trie in step and clearing the delivery cache after a
 * removal. The timer loop ends when a cycle reports that the tables are gone.
 */
#include "core/events/cleanup_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "core/log/log.hpp"

namespace kyr::core {
namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";

// The pointer is null for the other three handler kinds, so those never count as closed here.
bool channel_closed(const EventHandler& handler) {
  const auto* channel = std::get_if<EventHandler::Channel>(&handler.target);
  return channel != nullptr && channel->is_closed();
}

// Drops the pattern's key with its last id, so the index keeps no empty sets.
void forget_pattern(std::unordered_map<std::string, std::unordered_set<SubscriptionId>>& index,
                    const std::string& pattern, const SubscriptionId& id) {
  const auto it = index.find(pattern);
  if (it == index.end()) return;
  it->second.erase(id);
  if (it->second.empty()) index.erase(it);
}

}  // namespace

boost::asio::awaitable<bool> run_event_cleanup_cycle(const EventCleanupTables& tables) {
  // These strong references last for the whole cycle, so a bus dropped meanwhile cannot free the
  // tables in use.
  auto subscriptions = tables.subscriptions.lock();
  auto pattern_index = tables.pattern_index.lock();
  if (!subscriptions || !pattern_index) {
    KYR_LOG_DEBUG(kTarget, "EventBus dropped \u2014 background cleanup task exiting");
    co_return false;
  }
  auto trie = tables.topic_trie.lock();
  {
    // Locks are taken in the order subscriptions, index, trie, as EventBus::unsubscribe does; a
    // different order here could deadlock with it.
    auto subs = co_await subscriptions->write();
    auto index = co_await pattern_index->write();
    // Collected first, since erasing inside the range-for would invalidate its iterator.
    std::vector<std::pair<SubscriptionId, std::string>> dead;
    for (const auto& entry : *subs) {
      if (channel_closed(*entry.second.handler)) dead.emplace_back(entry.first, entry.second.topic_pattern);
    }
    if (!dead.empty()) {
      // The trie is locked only when something has to go, so an idle cycle holds up no trie
      // reader.
      std::optional<AsyncRwLock<TopicTrie>::WriteGuard> trie_guard;
      if (trie) trie_guard.emplace(co_await trie->write());
      for (const auto& gone : dead) {
        subs->erase(gone.first);
        forget_pattern(*index, gone.second, gone.first);
        if (trie_guard) (*trie_guard)->remove(gone.second, gone.first);
      }
      if (auto cache = tables.delivery_cache.lock()) cache->invalidate();
    }
  }
  // Secure subscriptions: their own table first, then the shared index and trie, in the
  // order subscribe_secure takes them.
  if (auto secure = tables.secure_subscriptions.lock()) {
    std::vector<std::pair<SubscriptionId, std::string>> dead;
    {
      auto table = co_await secure->write();
      for (auto it = table->begin(); it != table->end();) {
        if (it->second.sender.is_closed()) {
          dead.emplace_back(it->first, it->second.topic_pattern);
          it = table->erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!dead.empty()) {
      {
        auto index = co_await pattern_index->write();
        for (const auto& gone : dead) forget_pattern(*index, gone.second, gone.first);
      }
      if (trie) {
        auto guard = co_await trie->write();
        for (const auto& gone : dead) guard->remove(gone.second, gone.first);
      }
      if (auto cache = tables.delivery_cache.lock()) cache->invalidate();
    }
  }
  co_return true;
}

TaskHandle start_event_cleanup_task(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                                    EventCleanupTables tables) {
  // The inner coroutine takes its values as parameters, so its frame owns them. As captures they
  // would live in the lambda object and dangle once that was destroyed.
  auto body = [tables = std::move(tables), interval](CancellationToken) -> boost::asio::awaitable<void> {
    return [](EventCleanupTables t, std::chrono::milliseconds every) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      auto next = std::chrono::steady_clock::now();  // the first cycle runs at once
      for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        const bool alive = co_await run_event_cleanup_cycle(t);
        if (!alive) co_return;
        // With a 10 s interval and a first cycle lasting 25 s, next becomes 10 and is raised to
        // 25; later ticks count from there.
        next += every;
        // A tick missed while a cycle ran comes at once afterwards, not as a burst.
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
      }
    }(tables, interval);
  };
  return spawn_task(executor, "event-bus-cleanup", std::move(body));
}

}  // namespace kyr::core
