#pragma once
// A concurrent hash map split into shards, each behind its own reader-writer lock.
// Every operation locks one shard for that operation only, so no lock is ever held
// across a suspension and unrelated keys do not contend. Values are handed out as
// copies (hold shared pointers for shared state).
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kyr::core {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ShardedMap {
  static_assert((Shards & (Shards - 1)) == 0, "shard count must be a power of two");

 public:
  ShardedMap() : seed_(std::random_device{}()) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  [[nodiscard]] std::optional<V> get(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] bool contains(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.contains(key);
  }

  // The value replaced, if any. It is handed back rather than destroyed under the lock.
  std::optional<V> insert(K key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<V> remove(const K& key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Copies of the keys, shard by shard; entries added or removed meanwhile may or may
  // not be seen.
  [[nodiscard]] std::vector<K> keys() const {
    std::vector<K> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) out.push_back(k);
    }
    return out;
  }

  // Takes every entry out; the caller destroys them outside the locks.
  std::vector<std::pair<K, V>> drain() {
    std::vector<std::pair<K, V>> out;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto& entry : s.map) out.emplace_back(entry.first, std::move(entry.second));
      s.map.clear();
    }
    return out;
  }

  // Removes every entry for which `pred(key, value)` holds, one shard at a time; the
  // removed entries are destroyed outside the locks. Returns how many were removed.
  template <class Pred>
  std::size_t remove_if(Pred pred) {
    std::size_t removed = 0;
    for (auto& s : shards_) {
      std::vector<std::pair<K, V>> gone;
      {
        std::unique_lock lock(s.mutex);
        for (auto it = s.map.begin(); it != s.map.end();) {
          if (pred(it->first, it->second)) {
            gone.emplace_back(it->first, std::move(it->second));
            it = s.map.erase(it);
          } else {
            ++it;
          }
        }
      }
      removed += gone.size();
    }
    return removed;
  }

  [[nodiscard]] std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };

  // The seed makes the shard of a key differ between maps and runs.
  [[nodiscard]] std::size_t index(const K& key) const {
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) ^ seed_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h) & (Shards - 1);
  }
  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }

  std::uint64_t seed_;
  std::array<Shard, Shards> shards_;
};

}  // namespace kyr::core
