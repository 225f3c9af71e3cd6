#pragma once
// The first of several cluster members through which a client's attempt succeeds, each
// member tried again and again from a thread of its own, and when.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kyr::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One attempt on one member: true once it succeeded.
using Attempt = std::function<bool()>;

struct FirstSuccess {
  std::size_t member = 0;
  Clock::time_point at;
  std::chrono::system_clock::time_point wall;
};

struct RetryPace {
  // Between an answer and the next attempt on the same member.
  std::chrono::milliseconds pause{5};
  // Without zero: a fresh attempt (and client) starts on each member this often, however
  // long earlier ones wait. A client that waits out its time limit on a member would
  // otherwise measure that limit.
  std::chrono::milliseconds overlap{0};
  std::chrono::seconds give_up{120};
};

// Tries `make(i)`'s attempt on every member not in `skip` until one succeeds; the member
// and the time, nothing after `pace.give_up`.
inline std::optional<FirstSuccess> first_success(std::size_t members, const std::function<Attempt(std::size_t)>& make,
                                                 std::optional<std::size_t> skip = std::nullopt,
                                                 RetryPace pace = {}) {
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::optional<FirstSuccess> first;
  const auto give_up = Clock::now() + pace.give_up;
  const auto succeeded = [&](std::size_t i) {
    const auto at = Clock::now();
    std::lock_guard lock(mutex);
    if (!first) first = FirstSuccess{i, at, std::chrono::system_clock::now()};
    done.store(true);
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < members; ++i) {
    if (skip && *skip == i) continue;
    threads.emplace_back([&, i] {
      if (pace.overlap.count() > 0) {
        // Ended attempts are joined as they go: a member that stays silent for long would
        // otherwise hold thousands of ended threads.
        struct Running {
          std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
          std::thread thread;
        };
        std::list<Running> attempts;
        while (!done.load() && Clock::now() < give_up) {
          for (auto it = attempts.begin(); it != attempts.end();) {
            if (!it->ended->load()) {
              ++it;
              continue;
            }
            it->thread.join();
            it = attempts.erase(it);
          }
          auto& a = attempts.emplace_back();
          a.thread = std::thread([&, i, ended = a.ended, attempt = make(i)] {
            if (attempt()) succeeded(i);
            ended->store(true);
          });
          std::this_thread::sleep_for(pace.overlap);
        }
        for (auto& a : attempts) a.thread.join();
        return;
      }
      auto attempt = make(i);
      while (!done.load() && Clock::now() < give_up) {
        if (attempt()) {
          succeeded(i);
          return;
        }
        std::this_thread::sleep_for(pace.pause);
      }
    });
  }
  for (auto& t : threads) t.join();
  return first;
}

}  // namespace kyr::bench
