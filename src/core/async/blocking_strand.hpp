#pragma once
// BlockingStrand: blocking jobs that must run one at a time (the statements of one
// SQLite connection), run in the order they were queued, on the blocking pool. One pool
// thread works through the queue while it holds jobs and is handed back when it is
// empty, so callers that queue many jobs at once do not each park a pool thread on the
// same lock. The jobs queued at one moment run as a batch and their callers are woken
// together after it: one wake-up of the run time serves the whole batch.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/blocking_pool.hpp"

namespace kyr::core {

namespace detail {

// One queued job: run() does the work on the pool thread, complete() hands the result
// to the caller. Neither throws. Destroyed before complete(), it tells its caller that
// it was aborted.
class StrandJob {
 public:
  virtual ~StrandJob() = default;
  virtual void run() noexcept = 0;
  virtual void complete() noexcept = 0;
};

}  // namespace detail

class BlockingStrand : public std::enable_shared_from_this<BlockingStrand> {
 public:
  // `pool` must outlive the strand and every job queued on it.
  static std::shared_ptr<BlockingStrand> create(BlockingPool& pool);

  // Queues `job` behind every job queued before it. When the pool refuses work (it is
  // shutting down) or drops the strand's turn unrun, every queued job is destroyed
  // unrun and its caller sees it aborted.
  void post(std::unique_ptr<detail::StrandJob> job);

  explicit BlockingStrand(BlockingPool& pool) : pool_(pool) {}

 private:
  struct Turn;

  // Runs queued jobs batch by batch until the queue is empty, then ends the turn.
  void drain();
  // Destroys every queued job unrun and ends the turn.
  void abandon();

  BlockingPool& pool_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<detail::StrandJob>> queue_;
  bool draining_ = false;  // a turn is queued on the pool or running
};

namespace detail {

template <class R, class F>
class StrandCallJob final : public StrandJob {
 public:
  StrandCallJob(std::shared_ptr<BlockingCall<R>> call, F fn) : call_(std::move(call)), fn_(std::move(fn)) {}
  ~StrandCallJob() override {
    if (call_) call_->finish(fail(JoinError::aborted({})));
  }

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        result_.emplace();
      } else {
        result_.emplace(fn_());
      }
    } catch (...) {
      result_.emplace(fail(JoinError::from_exception({}, std::current_exception())));
    }
  }
  void complete() noexcept override { std::exchange(call_, nullptr)->finish(std::move(*result_)); }

 private:
  std::shared_ptr<BlockingCall<R>> call_;
  F fn_;
  std::optional<ResultOf<R, JoinError>> result_;
};

}  // namespace detail

// Runs `fn` on `strand` and resumes the awaiting coroutine on its own executor with fn's
// result, as run_blocking on a pool does (the same errors, the same cancellation).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<ResultOf<R, JoinError>> run_blocking(BlockingStrand& strand, F fn) {
  auto call = std::make_shared<detail::BlockingCall<R>>();
  strand.post(std::make_unique<detail::StrandCallJob<R, F>>(call, std::move(fn)));
  co_await detail::park_unless(call, &detail::BlockingCall<R>::waiters,
                               [](detail::BlockingCall<R>& c) { return c.result.has_value(); });
  std::lock_guard lock(call->mutex);
  co_return std::move(*call->result);
}

}  // namespace kyr::core
