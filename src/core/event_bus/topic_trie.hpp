#pragma once
// TopicTrie: which subscription patterns match a published topic. Patterns are dotted;
// "*" alone matches every topic, a trailing ".*" matches every deeper topic under its
// prefix, and every other segment is literal. The trie has no lock of its own: the bus
// holds it behind a reader-writer lock (write for insert/remove, read for lookup).
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/event_bus/subscription_id.hpp"

namespace kyr::core {

struct TopicTrieNode {
  // Transparent hashing, so a lookup by segment view allocates nothing.
  struct SegmentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Children = std::unordered_map<std::string, TopicTrieNode, SegmentHash, std::equal_to<>>;

  Children children;
  std::unordered_set<SubscriptionId> wildcard_subscribers;  // path + ".*" (at the root: "*")
  std::unordered_set<SubscriptionId> exact_subscribers;     // exactly the path

  [[nodiscard]] bool empty() const {
    return children.empty() && wildcard_subscribers.empty() && exact_subscribers.empty();
  }
};

class TopicTrie {
 public:
  void insert(std::string_view pattern, SubscriptionId id);
  // Whether the id was there; nodes left empty are pruned, the root never.
  bool remove(std::string_view pattern, SubscriptionId id);
  // Root wildcard ids first, then level by level down the topic's path.
  [[nodiscard]] std::vector<SubscriptionId> lookup(std::string_view topic) const;

  [[nodiscard]] const TopicTrieNode& root() const { return root_; }

 private:
  TopicTrieNode root_;
};

}  // namespace kyr::core
