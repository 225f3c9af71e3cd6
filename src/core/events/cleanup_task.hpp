#pragma once
// The event bus's clean-up task: every interval it removes the subscriptions whose
// channel's receiving end is gone. It holds the tables weakly, so it never keeps a
// dropped bus's tables alive, and ends when they are gone.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/async/async_rwlock.hpp"
#include "core/async/task.hpp"
#include "core/event_bus/event_handler.hpp"
#include "core/event_bus/secure_event.hpp"
#include "core/event_bus/topic_trie.hpp"
#include "core/events/local_delivery.hpp"

namespace kyr::core {

struct EventCleanupTables {
  std::weak_ptr<AsyncRwLock<std::unordered_map<SubscriptionId, Subscription>>> subscriptions;
  std::weak_ptr<AsyncRwLock<std::unordered_map<std::string, std::unordered_set<SubscriptionId>>>> pattern_index;
  std::weak_ptr<AsyncRwLock<TopicTrie>> topic_trie;
  std::weak_ptr<AsyncRwLock<std::unordered_map<SubscriptionId, SecureSubscription>>> secure_subscriptions;
  std::weak_ptr<DeliveryCache> delivery_cache;  // cleared when a subscription goes
};

// One cycle; false when the bus is gone. Closed secure subscriptions go as well: nothing
// else ever removes them.
boost::asio::awaitable<bool> run_event_cleanup_cycle(const EventCleanupTables& tables);

TaskHandle start_event_cleanup_task(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                                    EventCleanupTables tables);

}  // namespace kyr::core
