#pragma once
// The floor of a hand-over between two threads: a token passed back and forth through
// futex wait/wake, the waiting side always asleep in the kernel.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace kyr::bench {

inline long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Waits until `word` holds `want`, sleeping in the kernel; never spins.
inline void futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t want) {
  for (;;) {
    const auto seen = word.load(std::memory_order_acquire);
    if (seen == want) return;
    futex(&word, FUTEX_WAIT_PRIVATE, seen);
  }
}

inline void futex_set(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  word.store(value, std::memory_order_release);
  futex(&word, FUTEX_WAKE_PRIVATE, 1);
}

// `count` round trips, one per tick of a schedule of `rate` a second (back to back when
// the rate is 0), each from the wake of a timer sleep as a request of an open-loop run
// is: the nanoseconds of each.
inline std::vector<std::int64_t> futex_round_trips(std::size_t count, double rate) {
  using Clock = std::chrono::steady_clock;
  std::atomic<std::uint32_t> ping{0};
  std::atomic<std::uint32_t> pong{0};
  std::thread echo([&] {
    for (std::uint32_t i = 1; i <= count; ++i) {
      futex_wait_for(ping, i);
      futex_set(pong, i);
    }
  });
  std::vector<std::int64_t> latencies;
  latencies.reserve(count);
  const auto start = Clock::now();
  const auto interval = std::chrono::nanoseconds(rate > 0 ? static_cast<std::int64_t>(1e9 / rate) : 0);
  for (std::uint32_t i = 1; i <= count; ++i) {
    if (rate > 0) {
      const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>((start + interval * (i - 1)).time_since_epoch());
      const timespec at{static_cast<time_t>(due.count() / 1'000'000'000), static_cast<long>(due.count() % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    const auto t0 = Clock::now();
    futex_set(ping, i);
    futex_wait_for(pong, i);
    latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  echo.join();
  return latencies;
}

}  // namespace kyr::bench
