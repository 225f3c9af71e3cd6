#include "host/bundle_rpc/bundle_rate_limiter.hpp"

#include <algorithm>

namespace kyr::host {

namespace {
std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
}  // namespace

BundleRateLimiter::BundleRateLimiter(BundleRateLimiterOptions options)
    : t_(static_cast<std::uint64_t>(std::max<std::int64_t>(options.period.count(), 1))),
      tau_(t_ * (std::max<std::uint32_t>(options.burst, 1) - 1)),
      max_keys_(std::max<std::size_t>(options.max_keys, 1)),
      clock_(options.clock ? std::move(options.clock) : std::function<std::uint64_t()>(steady_ns)),
      start_(clock_()) {}

std::uint64_t BundleRateLimiter::now() const {
  const auto c = clock_();
  return c < start_ ? 0 : c - start_;
}

void BundleRateLimiter::drop_idle(std::uint64_t now) {
  // The least recently checked keys sit at the back; one whose burst is whole again
  // behaves exactly like an absent one.
  while (!lru_.empty()) {
    auto it = table_.find(lru_.back());
    if (it->second.tat > now) break;
    table_.erase(it);
    lru_.pop_back();
  }
}

std::expected<void, std::string> BundleRateLimiter::check(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto now_ns = now();
  auto it = table_.find(key);
  if (it == table_.end()) {
    drop_idle(now_ns);
    while (table_.size() >= max_keys_) {
      table_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.emplace_front(key);
    it = table_.emplace(lru_.front(), Entry{0, lru_.begin()}).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  auto& entry = it->second;
  if (entry.tat != 0) {
    const auto allowed_at = entry.tat < tau_ ? 0 : entry.tat - tau_;
    if (now_ns < allowed_at) return std::unexpected(std::string("Rate limit exceeded"));
  }
  entry.tat = std::max(entry.tat, now_ns) + t_;
  return {};
}

std::size_t BundleRateLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

std::string_view rate_limit_key(std::string_view requester) {
  const auto dash = requester.find('-');
  return dash == std::string_view::npos ? requester : requester.substr(0, dash);
}

}  // namespace kyr::host
