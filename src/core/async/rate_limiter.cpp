/*
 * Grants or refuses tokens from a bucket whose refill is worked out at the moment of asking, from
 * the time since the stored stamp, so no timer runs. The fill is kept in millionths of a token and
 * changed by compare-and-swap; the stamp moves on only after a take has succeeded. Waiters at a
 * shared bucket queue by ticket under a mutex and ask the limiter from the head of the line. Each
 * change of the line publishes its new length to an atomic, which newcomers read without the
 * mutex.
 */
#include "core/async/rate_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/log/log.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kyr::core {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}

// Negative and NaN give 0, anything at or above 2^64 the largest value.
std::uint64_t to_u64_saturating(double v) {
  // Negated because NaN fails every ordering test: `v <= 0.0` would let it through to the cast,
  // which is undefined for it.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(v);
}

void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::uint64_t RateLimiter::wall_clock_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

RateLimiter::RateLimiter(std::uint64_t rate, Clock clock)
    : capacity_(rate > kMaxRate ? kMaxRate : rate),
      max_micro_(saturating_mul(capacity_, kMicroPerToken)),
      tokens_(max_micro_),
      refill_per_second_(static_cast<double>(capacity_)),
      last_refill_ns_(0),
      clock_(std::move(clock)) {
  // Stamped in the body because `clock_` is declared after `last_refill_ns_` and does not exist
  // yet while that member is initialised.
  last_refill_ns_.store(now(), std::memory_order_relaxed);
}

bool RateLimiter::try_acquire(std::uint64_t tokens) {
  if (tokens == 0) return true;
  // Also keeps the product below from overflowing: the capacity times a million fits.
  if (tokens > capacity_) return false;
  const std::uint64_t wanted = tokens * kMicroPerToken;
  std::uint32_t spins = 0;
  std::uint32_t yields = 0;
  for (;;) {
    const std::uint64_t t = now();
    const std::uint64_t last = last_refill_ns_.load(std::memory_order_acquire);
    std::uint64_t current = tokens_.load(std::memory_order_acquire);

    // The clock may step back; unsigned subtraction would then wrap to a huge refill, so such a
    // step counts as no time.
    std::uint64_t elapsed = t > last ? t - last : 0;
    if (elapsed > kMaxElapsedNs) elapsed = kMaxElapsedNs;
    // In micro-tokens, so fractions count: at rate 10, 50 ms give 0.05 * 10 * 1e6 = 500000, half a
    // token.
    const double refill_f = static_cast<double>(elapsed) / 1e9 * refill_per_second_ * 1e6;
    std::uint64_t available = saturating_add(current, to_u64_saturating(refill_f));
    if (available > max_micro_) available = max_micro_;
    // Nothing stored on refusal: the time since the last take keeps counting.
    if (available < wanted) return false;

    if (tokens_.compare_exchange_strong(current, available - wanted, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      std::uint64_t expected = last;
      // Losing this race leaves the other thread's (newer) time in place.
      last_refill_ns_.compare_exchange_strong(expected, t, std::memory_order_acq_rel, std::memory_order_relaxed);
      return true;
    }

    // The swap failed because another thread changed the fill, so the sum starts over from fresh
    // values. Failures 1 to 63 pause the processor, 64 to 71 yield the thread, and the 72nd gives
    // up.
    ++spins;
    if (spins < kSpinAttempts) {
      spin_hint();
      continue;
    }
    if (yields >= kYieldAttempts) break;
    ++yields;
    std::this_thread::yield();
  }
  KYR_LOG_WARN(kRateLimiterLogTarget, "Rate limiter CAS exhausted retries - extreme contention detected",
               {{"spin_count", spins}, {"yield_count", yields}});
  return false;
}

boost::asio::awaitable<bool> RateLimiter::acquire() { co_return try_acquire(); }

RateTurns::Turn::Turn(std::shared_ptr<RateTurns> turns) : turns_(std::move(turns)) {
  std::lock_guard lock(turns_->mutex_);
  // Numbered and queued under one lock, so tickets in the line are unique and ascending.
  ticket_ = turns_->next_++;
  turns_->line_.push_back(ticket_);
  turns_->waiting_.store(turns_->line_.size(), std::memory_order_release);
}

RateTurns::Turn::~Turn() {
  if (done_) return;
  std::lock_guard lock(turns_->mutex_);
  auto& line = turns_->line_;
  // A turn may be given up anywhere in the line, not just at its head, hence the search.
  if (auto it = std::find(line.begin(), line.end(), ticket_); it != line.end()) line.erase(it);
  turns_->waiting_.store(line.size(), std::memory_order_release);
}

bool RateTurns::Turn::try_take(RateLimiter& limiter) {
  if (done_) return false;
  std::lock_guard lock(turns_->mutex_);
  auto& line = turns_->line_;
  // The limiter is asked last, so a turn that is not first never uses up a token.
  if (line.empty() || line.front() != ticket_ || !limiter.try_acquire()) return false;
  line.pop_front();
  turns_->waiting_.store(line.size(), std::memory_order_release);
  // Keeps the destructor from searching for a ticket already popped, and makes later calls return
  // false.
  done_ = true;
  return true;
}

}  // namespace kyr::core
