// libFuzzer target for the topic trie: random subscribe, unsubscribe and lookup
// sequences, each checked against a naive matcher over the live (pattern, id) pairs.
// Segments come from a tiny alphabet so that paths collide and prune often.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_bus/topic_trie.hpp"

namespace {

using kyr::core::SubscriptionId;
using kyr::core::TopicTrie;
using kyr::core::Uuid;

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> segments_of(std::string_view text) {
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

bool naive_match(std::string_view pattern, std::string_view topic) {
  if (pattern == "*") return true;
  const auto p = segments_of(pattern);
  const auto t = segments_of(topic);
  if (p.size() >= 2 && p.back() == "*") {
    const auto prefix = p.size() - 1;
    return t.size() > prefix && std::equal(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(prefix), t.begin());
  }
  return p == t;
}

// Reads a short dotted text from the input: a count, then one alphabet index per segment.
std::string read_text(const std::uint8_t*& data, const std::uint8_t* end) {
  static constexpr std::string_view kAlphabet[] = {"a", "b", "*", "", "ab", "**"};
  if (data == end) return {};
  const std::size_t count = 1 + (*data++ % 4);
  std::string out;
  for (std::size_t i = 0; i < count && data != end; ++i) {
    if (i) out.push_back('.');
    out += kAlphabet[*data++ % std::size(kAlphabet)];
  }
  return out;
}

SubscriptionId id_of(std::uint8_t n) {
  Uuid::Bytes bytes{};
  bytes[0] = n;
  return SubscriptionId{Uuid(bytes)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  TopicTrie trie;
  std::map<std::uint8_t, std::string> live;  // id -> pattern
  while (data != end) {
    const std::uint8_t op = *data++;
    const std::uint8_t n = op >> 2;
    const auto text = read_text(data, end);
    switch (op & 3) {
      case 0:
      case 1:
        if (!live.contains(n)) {  // ids are unique, as the bus draws them
          trie.insert(text, id_of(n));
          live[n] = text;
        }
        break;
      case 2: {
        const auto it = live.find(n);
        const bool present = it != live.end() && it->second == text;
        require(trie.remove(text, id_of(n)) == present);
        if (present) live.erase(it);
        break;
      }
      default: {
        auto found = trie.lookup(text);
        std::vector<SubscriptionId> expected;
        for (const auto& [id, pattern] : live) {
          if (naive_match(pattern, text)) expected.push_back(id_of(id));
        }
        std::sort(found.begin(), found.end());
        require(std::adjacent_find(found.begin(), found.end()) == found.end());  // no id twice
        require(found == expected);
      }
    }
  }
  for (const auto& [id, pattern] : live) require(trie.remove(pattern, id_of(id)));
  require(trie.root().empty());
  return 0;
}
