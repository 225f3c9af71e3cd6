#include "core/event_bus/topic_trie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kyr::core {
namespace {

// Ids named by letter, so a lookup reads as the letters it found, set by set.
struct TrieLetters {
  std::map<char, SubscriptionId> ids;
  TopicTrie trie;

  void add(char name, std::string_view pattern) {
    ids[name] = SubscriptionId::new_v4();
    trie.insert(pattern, ids[name]);
  }
  // Letters found, sorted within runs is not needed: the table's sets hold one id each.
  std::string find(std::string_view topic) const {
    std::string out;
    for (const auto& id : trie.lookup(topic)) {
      for (const auto& [c, v] : ids) {
        if (v == id) out.push_back(c);
      }
    }
    return out;
  }
};

TEST(TopicTrieTest, LookupFollowsTheTableOfPatterns) {
  TrieLetters t;
  t.add('A', "*");
  t.add('B', "a.*");
  t.add('C', "a.b");
  t.add('D', "a.b.*");
  t.add('E', "a.*.c");
  t.add('F', "");
  t.add('G', "a*");
  t.add('H', "**");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a", "A"},       {"a.b", "ABC"},  {"a.b.c", "ABD"}, {"a.x.c", "AB"}, {"a.*.c", "ABE"}, {"b", "A"},
      {"", "AF"},       {"A.b", "A"},    {"ab.c", "A"},    {"a*", "AG"},    {"**", "AH"},     {"a.b.c.d.e", "ABD"},
      {"a.", "AB"},
  };
  for (const auto& [topic, expected] : cases) EXPECT_EQ(t.find(topic), expected) << "topic '" << topic << "'";
}

TEST(TopicTrieTest, RemovePrunesEmptyNodesAndLeavesSharedPaths) {
  TopicTrie trie;
  const auto x = SubscriptionId::new_v4();
  trie.insert("x.y.z", x);
  EXPECT_TRUE(trie.remove("x.y.z", x));
  EXPECT_TRUE(trie.root().empty());

  const auto one = SubscriptionId::new_v4();
  const auto two = SubscriptionId::new_v4();
  const auto deep = SubscriptionId::new_v4();
  trie.insert("x.y", one);
  trie.insert("x.y", two);
  trie.insert("x.y.*", deep);
  EXPECT_TRUE(trie.remove("x.y", one));
  EXPECT_FALSE(trie.remove("x.y", one));           // already gone
  EXPECT_FALSE(trie.remove("x.q", two));           // path absent
  EXPECT_FALSE(trie.remove("x.y.*", two));         // wrong set
  EXPECT_EQ(trie.lookup("x.y"), std::vector<SubscriptionId>{two});
  EXPECT_EQ(trie.lookup("x.y.z"), std::vector<SubscriptionId>{deep});
  EXPECT_TRUE(trie.remove("x.y.*", deep));
  EXPECT_TRUE(trie.remove("x.y", two));
  EXPECT_TRUE(trie.root().empty());
}

TEST(TopicTrieTest, RootWildcardSeesEveryTopicAndIsRemovable) {
  TopicTrie trie;
  const auto all = SubscriptionId::new_v4();
  trie.insert("*", all);
  trie.insert("*", all);  // a second insert leaves one entry
  for (std::string_view topic : {"", ".", "a", "a.b.c.d", "sys.module.loaded"}) {
    EXPECT_EQ(trie.lookup(topic), std::vector<SubscriptionId>{all}) << topic;
  }
  EXPECT_TRUE(trie.remove("*", all));
  EXPECT_TRUE(trie.lookup("a").empty());
}

}  // namespace
}  // namespace kyr::core
