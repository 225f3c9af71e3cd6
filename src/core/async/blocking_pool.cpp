#include "core/async/blocking_pool.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>

namespace kyr::core {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() { shutdown(); }

ResultOf<void, RuntimeError> BlockingPool::submit(Job job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock: it may finish a waiting call
    return fail(RuntimeError::shutting_down());
  }
  s.queue.push_back(std::move(job));
  if (s.queue.size() > s.idle && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([state = state_] { worker(state); });
      ++s.idle;
      ++s.alive;
    } catch (const std::system_error& e) {
      if (threads_.empty()) {
        Job unrun = std::move(s.queue.back());
        s.queue.pop_back();
        lock.unlock();
        unrun = nullptr;
        return fail(RuntimeError::thread_spawn(e.what()));
      }
      // The running threads will get to it.
    }
  }
  lock.unlock();
  s.work_ready.notify_one();
  return {};
}

void BlockingPool::worker(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work_ready.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
    if (s.queue.empty()) break;  // stopping, and everything queued has run
    Job job = std::move(s.queue.front());
    s.queue.pop_front();
    --s.idle;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    ++s.idle;
  }
  --s.alive;
  s.thread_ended.notify_all();
}

std::size_t BlockingPool::shutdown(std::optional<std::chrono::milliseconds> bound) {
  assert(!running_in_this_thread());  // a pool thread would wait for itself
  State& s = *state_;
  std::vector<std::thread> threads;
  std::size_t left_behind = 0;
  {
    std::unique_lock lock(s.mutex);
    // A second call has nothing left to wait for: threads left behind by the first
    // were let go on purpose.
    if (s.stopping) return 0;
    s.stopping = true;
    threads.swap(threads_);
    s.work_ready.notify_all();
    if (bound) {
      s.thread_ended.wait_for(lock, *bound, [&s] { return s.alive == 0; });
      left_behind = s.alive;
    }
  }
  for (auto& t : threads) {
    if (left_behind == 0) {
      t.join();
    } else {
      // Which threads are still busy is not known: all are let go, the ended ones
      // cost nothing. Each holds the shared state.
      t.detach();
    }
  }
  return left_behind;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return threads_.size();
}

bool BlockingPool::running_in_this_thread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(state_->mutex);
  return std::any_of(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
}

}  // namespace kyr::core

namespace kyr::core {

BlockingPool& shared_blocking_pool() {
  static auto* pool = new BlockingPool();  // NOLINT: deliberately leaked
  return *pool;
}

}  // namespace kyr::core
