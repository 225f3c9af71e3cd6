// The event-subscription directory. Bookkeeping only: delivery is the event bus's work.
#include <fmt/format.h>

#include "core/registry/in_memory_registry.hpp"

namespace kyr::core::registry {

// The directory's own rule, coarser than the event bus's: a pattern "p.*" matches a topic
// whose first dot-separated segment is p; anything else matches only the same text.
bool subscription_matches(std::string_view pattern, std::string_view topic) {
  if (pattern == topic) return true;
  // A bare "*" is too short to be a wildcard and matches only the topic "*".
  if (pattern.size() < 2 || !pattern.ends_with(".*")) return false;
  const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
  // Without a dot, find returns npos and the whole topic is the first segment. So "orders.*"
  // matches "orders.created.eu" and also plain "orders", while "a.b.*" matches no topic but its
  // own text, because a first segment never contains a dot.
  const std::string_view first_segment = topic.substr(0, topic.find('.'));
  return prefix == first_segment;
}

Task<Uuid> InMemoryRegistry::register_event_subscription(ModuleId module_id, std::string topic_pattern) {
  const Uuid id = Uuid::new_v4();
  // The pattern is copied into the record here because the original is moved into the index below.
  SubscriptionMetadata record{id.as_bytes(), std::move(module_id), topic_pattern, node_id_, wall_clock_now()};
  {
    // The record goes in first, and the two locks are taken one after the other, not nested.
    // Subscriber queries read only this table, so the subscription is found from this step on.
    auto subs = co_await subscriptions_.write();
    subs->insert_or_assign(id, std::move(record));
  }
  {
    auto index = co_await topic_index_.write();
    (*index)[std::move(topic_pattern)].insert(id);
  }
  co_return id;
}

Task<void> InMemoryRegistry::unregister_event_subscription(Uuid subscription_id) {
  std::string pattern;
  {
    auto subs = co_await subscriptions_.write();
    auto it = subs->find(subscription_id);
    if (it == subs->end()) {
      // An unknown id, or one already removed, fails before the index is touched.
      co_return fail(CoreError::registry(fmt::format("Subscription {} not found", subscription_id.to_string())));
    }
    // The pattern is saved before its record is erased, since it is the key needed to find the
    // index entry.
    pattern = std::move(it->second.topic_pattern);
    subs->erase(it);
  }
  {
    auto index = co_await topic_index_.write();
    if (auto entry = index->find(pattern); entry != index->end()) {
      entry->second.erase(subscription_id);
      // Dropping emptied sets keeps patterns without subscribers out of the index.
      if (entry->second.empty()) index->erase(entry);
    }
  }
  co_return Result<void>{};
}

Task<std::vector<SubscriptionMetadata>> InMemoryRegistry::find_event_subscribers(std::string topic) {
  auto subs = co_await subscriptions_.read();
  std::vector<SubscriptionMetadata> out;
  for (const auto& [_, record] : *subs) {
    // Matching is done per subscription, so a module with two matching patterns appears twice in
    // the result.
    if (subscription_matches(record.topic_pattern, topic)) out.push_back(record);
  }
  co_return out;
}

Task<std::vector<SubscriptionMetadata>> InMemoryRegistry::list_module_subscriptions(ModuleId module_id) {
  auto subs = co_await subscriptions_.read();
  std::vector<SubscriptionMetadata> out;
  for (const auto& [_, record] : *subs) {
    if (record.module_id == module_id) out.push_back(record);
  }
  co_return out;
}

Task<std::vector<std::pair<Uuid, std::string>>> InMemoryRegistry::list_event_subscriptions() {
  auto subs = co_await subscriptions_.read();
  std::vector<std::pair<Uuid, std::string>> out;
  out.reserve(subs->size());
  for (const auto& [id, record] : *subs) out.emplace_back(id, record.topic_pattern);
  co_return out;
}

Task<std::map<std::string, std::set<Uuid>>> InMemoryRegistry::topic_index_snapshot() {
  auto index = co_await topic_index_.read();
  // Copied into an ordered map, so the snapshot lists patterns in a stable order.
  co_return std::map<std::string, std::set<Uuid>>(index->begin(), index->end());
}

}  // namespace kyr::core::registry
