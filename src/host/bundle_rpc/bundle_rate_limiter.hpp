#pragma once
// The keyed rate limiter of the peer bundle service: the generic cell rate algorithm,
// one state per key. A new key may pass `burst` checks at once, then one per period.
//
// The table is bounded: a key whose whole burst is back (idle for period × burst) is
// the same as a key never seen and is dropped; past `max_keys` the least recently
// checked key goes. Thread-safe; the lock is held for one check only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kyr::host {

struct BundleRateLimiterOptions {
  std::chrono::nanoseconds period = std::chrono::milliseconds(600);
  std::uint32_t burst = 100;
  std::size_t max_keys = 65'536;
  // Monotonic nanoseconds; the steady clock when empty.
  std::function<std::uint64_t()> clock;
};

class BundleRateLimiter {
 public:
  explicit BundleRateLimiter(BundleRateLimiterOptions options = {});

  // Takes one unit of the key's allowance; the error text "Rate limit exceeded" when
  // none is left.
  std::expected<void, std::string> check(std::string_view key);

  [[nodiscard]] std::size_t key_count() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    std::uint64_t tat = 0;  // theoretical arrival time, ns since the limiter's start; 0: unused
    std::list<std::string>::iterator lru;
  };

  [[nodiscard]] std::uint64_t now() const;
  void drop_idle(std::uint64_t now);

  const std::uint64_t t_;    // emission interval
  const std::uint64_t tau_;  // tolerance: t × (burst − 1)
  const std::size_t max_keys_;
  std::function<std::uint64_t()> clock_;
  std::uint64_t start_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> table_;
  std::list<std::string> lru_;  // most recently checked first
};

// The limiter key of a requester: the text before its first '-'.
[[nodiscard]] std::string_view rate_limit_key(std::string_view requester);

}  // namespace kyr::host
