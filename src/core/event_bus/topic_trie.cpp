/*
 * Stores each subscription id at the node its dotted pattern leads to, in the wildcard set for a
 * trailing "*" and in the exact set otherwise. insert and remove must walk a pattern by the same
 * rule, or an id could not be found again. lookup walks the published topic once and gathers ids
 * on the way down.
 */
#include "core/event_bus/topic_trie.hpp"

#include <span>

namespace kyr::core {
namespace {

// n dots give n + 1 segments, empty ones included; never zero.
std::vector<std::string_view> split_topic(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Pruning runs as the recursion unwinds: with "a.b" as the only pattern, removing it erases b and
// then the emptied a.
bool remove_at(TopicTrieNode& node, std::span<const std::string_view> segs, std::size_t i, SubscriptionId id) {
  const auto k = segs.size();
  if (i == k) return node.exact_subscribers.erase(id) > 0;
  if (i == k - 1 && segs[i] == "*") return node.wildcard_subscribers.erase(id) > 0;
  const auto child = node.children.find(segs[i]);
  if (child == node.children.end()) return false;
  const bool removed = remove_at(child->second, segs, i + 1, id);
  if (child->second.empty()) node.children.erase(child);
  return removed;
}

}  // namespace

void TopicTrie::insert(std::string_view pattern, SubscriptionId id) {
  const auto segs = split_topic(pattern);
  const auto k = segs.size();
  TopicTrieNode* node = &root_;
  for (std::size_t i = 0; i < k; ++i) {
    // Only a last "*" is a wildcard; in "a.*.b" it is a literal segment.
    if (i == k - 1 && segs[i] == "*") {
      node->wildcard_subscribers.insert(id);
      return;
    }
    auto it = node->children.find(segs[i]);
    if (it == node->children.end()) it = node->children.emplace(std::string(segs[i]), TopicTrieNode{}).first;
    node = &it->second;
  }
  node->exact_subscribers.insert(id);
}

bool TopicTrie::remove(std::string_view pattern, SubscriptionId id) {
  const auto segs = split_topic(pattern);
  return remove_at(root_, segs, 0, id);
}

std::vector<SubscriptionId> TopicTrie::lookup(std::string_view topic) const {
  std::vector<SubscriptionId> out(root_.wildcard_subscribers.begin(), root_.wildcard_subscribers.end());
  const auto segs = split_topic(topic);
  const TopicTrieNode* node = &root_;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto child = node->children.find(segs[i]);
    if (child == node->children.end()) break;
    // For "a.b.c" this takes the wildcards of a and a.b, then the exact ids of a.b.c, so "a.b.*"
    // does not match "a.b".
    const auto& set = i + 1 == segs.size() ? child->second.exact_subscribers : child->second.wildcard_subscribers;
    out.insert(out.end(), set.begin(), set.end());
    node = &child->second;
  }
  return out;
}

}  // namespace kyr::core
