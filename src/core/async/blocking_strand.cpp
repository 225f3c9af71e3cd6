#include "core/async/blocking_strand.hpp"

#include <utility>
#include <vector>

namespace kyr::core {

// The strand's place on the pool. Destroyed unrun (the pool shut down first), it gives
// up the queue so no caller waits for a turn that never comes.
struct BlockingStrand::Turn {
  std::shared_ptr<BlockingStrand> strand;

  explicit Turn(std::shared_ptr<BlockingStrand> s) : strand(std::move(s)) {}
  Turn(Turn&& other) noexcept : strand(std::move(other.strand)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (strand) strand->abandon();
  }
  void operator()() { std::exchange(strand, nullptr)->drain(); }
};

std::shared_ptr<BlockingStrand> BlockingStrand::create(BlockingPool& pool) {
  return std::make_shared<BlockingStrand>(pool);
}

void BlockingStrand::post(std::unique_ptr<detail::StrandJob> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (draining_) return;
    draining_ = true;
  }
  // On refusal the pool destroys the turn, which abandons the queue.
  (void)pool_.submit(Turn(shared_from_this()));
}

void BlockingStrand::drain() {
  std::deque<std::unique_ptr<detail::StrandJob>> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queue_);
    }
    for (auto& job : batch) job->run();
    for (auto& job : batch) job->complete();
    batch.clear();
  }
}

void BlockingStrand::abandon() {
  std::deque<std::unique_ptr<detail::StrandJob>> unrun;
  {
    std::lock_guard lock(mutex_);
    unrun.swap(queue_);
    draining_ = false;
  }
  // Destroyed outside the lock: each tells its waiting caller.
}

}  // namespace kyr::core
