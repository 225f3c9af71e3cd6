#pragma once
// A concurrent hash map split into shards, each behind its own reader-writer lock.
// Every operation locks one shard for that operation only, so no lock is ever held
// across a suspension and unrelated keys do not contend. Values are handed out as
// copies (hold shared pointers for shared state). With a transparent Hash (one that
// declares `is_transparent`), lookups take any key type the hash accepts.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kyr::core {

// A hash for text keys that lets ShardedMap<std::string, V, StringKeyHash> (and the
// standard unordered containers) be searched with a string_view, without a copy.
//
// Deliberately not noexcept: libstdc++ then keeps each node's hash in the node, so a
// lookup compares hashes before bytes and walks a bucket without rehashing the keys in
// it, which for text keys is most of a lookup's cost.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

namespace detail {

// A different shard seed for each map. The random device is read once per process: each
// read costs microseconds where the machine traps the instructions it uses, and the
// host makes dozens of maps at start.
inline std::size_t next_shard_seed() {
  static const std::uint64_t base = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  static std::atomic<std::uint64_t> count{0};
  // splitmix64 of base + n * golden ratio: distinct, well-mixed seeds.
  std::uint64_t z = base + (count.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ShardedMap {
  static_assert((Shards & (Shards - 1)) == 0, "shard count must be a power of two");
  static constexpr bool kTransparent = requires { typename Hash::is_transparent; };
  using KeyEqual = std::conditional_t<kTransparent, std::equal_to<>, std::equal_to<K>>;

  // A key with its hash already taken: the one hash that picked the shard also finds
  // the entry in it.
  template <class Q>
  struct Hashed {
    const Q& key;
    std::size_t hash;
  };
  template <class Q>
  static constexpr bool kLookup = std::is_same_v<Q, K> || (kTransparent && std::is_invocable_v<const Hash&, const Q&>);

  // Not noexcept: libstdc++ then keeps each entry's hash in its node, so a lookup walks a
  // bucket comparing stored hashes instead of hashing the keys it passes.
  struct NodeHash {
    using is_transparent = void;
    std::size_t operator()(const K& key) const { return Hash{}(key); }
    template <class Q>
      requires(!std::is_same_v<Q, K> && kLookup<Q>)
    std::size_t operator()(const Q& key) const {
      return Hash{}(key);
    }
    template <class Q>
    std::size_t operator()(const Hashed<Q>& key) const {
      return key.hash;
    }
  };
  struct NodeEqual {
    using is_transparent = void;
    bool operator()(const K& a, const K& b) const { return KeyEqual{}(a, b); }
    template <class Q>
      requires(!std::is_same_v<Q, K> && kLookup<Q>)
    bool operator()(const Q& a, const K& b) const {
      return KeyEqual{}(a, b);
    }
    template <class Q>
      requires(!std::is_same_v<Q, K> && kLookup<Q>)
    bool operator()(const K& a, const Q& b) const {
      return KeyEqual{}(a, b);
    }
    template <class Q>
    bool operator()(const Hashed<Q>& a, const K& b) const {
      return KeyEqual{}(a.key, b);
    }
    template <class Q>
    bool operator()(const K& a, const Hashed<Q>& b) const {
      return KeyEqual{}(a, b.key);
    }
  };

 public:
  using Map = std::unordered_map<K, V, NodeHash, NodeEqual>;

  ShardedMap() : seed_(detail::next_shard_seed()) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  [[nodiscard]] std::optional<V> get(const K& key) const { return get(key, hash_of(key)); }
  // The same with `hash` = Hash{}(key) taken by the caller, who looks one key up in
  // several maps.
  [[nodiscard]] std::optional<V> get(const K& key, std::size_t hash) const {
    const auto& s = shards_[index(hash)];
    if (s.vacant()) return std::nullopt;
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(Hashed<K>{key, hash});
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] bool contains(const K& key) const { return contains(key, hash_of(key)); }
  [[nodiscard]] bool contains(const K& key, std::size_t hash) const {
    const auto& s = shards_[index(hash)];
    if (s.vacant()) return false;
    std::shared_lock lock(s.mutex);
    return s.map.contains(Hashed<K>{key, hash});
  }

  // The value replaced, if any. It is handed back rather than destroyed under the lock.
  std::optional<V> insert(K key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    s.recount();
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<V> remove(const K& key) {
    const auto h = hash_of(key);
    auto& s = shards_[index(h)];
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(Hashed<K>{key, h});
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    s.recount();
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

  // Runs `fn(const Map&)` under the read lock of `key`'s shard and returns its result.
  // `fn` looks at `key` only, and must not call back into this map.
  template <class Q, class F>
  decltype(auto) visit(const Q& key, F&& fn) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    return std::forward<F>(fn)(static_cast<const Map&>(s.map));
  }

  // A value found with its shard's read lock held, so that it can be copied once, straight
  // to where it goes (a coroutine's result, say). Empty when the key is absent. Let it go
  // before suspending or touching this map again.
  class Found {
   public:
    explicit operator bool() const { return value_ != nullptr; }
    const V& operator*() const { return *value_; }
    const V* operator->() const { return value_; }

   private:
    friend class ShardedMap;
    Found(std::shared_lock<std::shared_mutex> lock, const V* value) : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const V* value_;
  };

  template <class Q>
  [[nodiscard]] Found find(const Q& key) const {
    return find(key, hash_of(key));
  }
  // The same with `hash` = Hash{}(key) taken by the caller.
  template <class Q>
  [[nodiscard]] Found find(const Q& key, std::size_t hash) const {
    const auto& s = shards_[index(hash)];
    if (s.vacant()) return Found({}, nullptr);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(Hashed<Q>{key, hash});
    if (it == s.map.end()) return Found({}, nullptr);
    return Found(std::move(lock), &it->second);
  }

  // Runs `fn(Map&)` under the write lock of `key`'s shard, for a read-modify-write of
  // that key alone (find, insert, erase); it must not touch other keys or call back
  // into this map.
  template <class Q, class F>
  decltype(auto) modify(const Q& key, F&& fn) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    const Recount recount{s};
    return std::forward<F>(fn)(s.map);
  }

  // Calls `fn(key, value)` for every entry, shard by shard under each shard's read lock;
  // entries added or removed meanwhile may or may not be seen. `fn` must not call back
  // into this map.
  template <class F>
  void for_each(F&& fn) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Takes every entry out; the caller destroys them outside the locks.
  std::vector<std::pair<K, V>> drain() {
    std::vector<std::pair<K, V>> out;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      const Recount recount{s};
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
        const Recount recount{s};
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
  // A cache line each, so that threads working on different shards do not share one.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
    // The map's size as its last change left it, so that a lookup in an empty shard (a
    // set that is empty nearly always) takes no lock. Written under the write lock.
    std::atomic<std::size_t> entries{0};

    [[nodiscard]] bool vacant() const { return entries.load(std::memory_order_acquire) == 0; }
    void recount() { entries.store(map.size(), std::memory_order_release); }
  };
  // Counts a shard again when its write lock's holder is done, by a throw too.
  struct Recount {
    Shard& shard;
    ~Recount() { shard.recount(); }
  };

  template <class Q>
  [[nodiscard]] static std::size_t hash_of(const Q& key) {
    return Hash{}(key);
  }
  // The seed makes the shard of a key differ between maps and runs.
  [[nodiscard]] std::size_t index(std::size_t hash) const {
    std::uint64_t h = static_cast<std::uint64_t>(hash) ^ seed_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h) & (Shards - 1);
  }
  template <class Q>
  Shard& shard(const Q& key) {
    return shards_[index(hash_of(key))];
  }
  template <class Q>
  const Shard& shard(const Q& key) const {
    return shards_[index(hash_of(key))];
  }

  std::uint64_t seed_;
  std::array<Shard, Shards> shards_;
};

}  // namespace kyr::core
