#include "core/async/blocking_pool.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>

namespace kyr::core {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() { shutdown(); }

ResultOf<void, RuntimeError> BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock: it may finish a waiting call
    return fail(RuntimeError::shutting_down());
  }
  queue_.push_back(std::move(job));
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
      ++idle_;
    } catch (const std::system_error& e) {
      if (threads_.empty()) {
        Job unrun = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        unrun = nullptr;
        return fail(RuntimeError::thread_spawn(e.what()));
      }
      // The running threads will get to it.
    }
  }
  lock.unlock();
  work_ready_.notify_one();
  return {};
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    ++idle_;
  }
}

void BlockingPool::shutdown() {
  assert(!running_in_this_thread());  // a pool thread would wait for itself
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_ready_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::running_in_this_thread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  return std::any_of(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
}

}  // namespace kyr::core

namespace kyr::core {

BlockingPool& shared_blocking_pool() {
  static auto* pool = new BlockingPool();  // NOLINT: deliberately leaked
  return *pool;
}

}  // namespace kyr::core
