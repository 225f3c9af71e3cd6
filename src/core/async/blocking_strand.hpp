#pragma once
// BlockingStrand: blocking jobs that must run one at a time (the statements of one
// SQLite connection), run in the order they were queued, on the blocking pool. One pool
// thread works through the queue while it holds jobs and is handed back when it is
// empty, so callers that queue many jobs at once do not each park a pool thread on the
// same lock. The jobs queued at one moment run as a batch and their callers are woken
// together after it, each resumed straight on its own executor.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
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

// The caller's completion handler, taken exactly once: by the job when it is done, or
// by a cancellation of the wait, whichever comes first.
template <class Handler>
class StrandWait {
 public:
  explicit StrandWait(Handler handler) : handler_(std::move(handler)) {}

  std::optional<Handler> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(handler_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

// Resumes the caller on its own executor. Its cancellation slot is let go there, in the
// caller's context, as Asio's own operations do.
template <class Handler, class Value>
void resume(Handler handler, boost::system::error_code ec, Value value) {
  auto ex = boost::asio::get_associated_executor(handler);
  auto call = [handler = std::move(handler), ec, value = std::move(value)]() mutable {
    boost::asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec, std::move(value));
  };
  boost::asio::post(ex, std::move(call));
}

template <class R, class F, class Handler>
class StrandCallJob final : public StrandJob {
 public:
  StrandCallJob(std::shared_ptr<StrandWait<Handler>> wait, F fn) : wait_(std::move(wait)), fn_(std::move(fn)) {}
  ~StrandCallJob() override {
    if (wait_) deliver(fail(JoinError::aborted({})));
  }

  void run() noexcept override { result_.emplace(call_caught<R>(fn_)); }
  void complete() noexcept override { deliver(std::move(*result_)); }

 private:
  // Dropped when the caller stopped waiting: the work stays done, its result unseen.
  void deliver(ResultOf<R, JoinError> result) {
    auto handler = std::exchange(wait_, nullptr)->take();
    if (handler) resume(std::move(*handler), {}, std::move(result));
  }

  std::shared_ptr<StrandWait<Handler>> wait_;
  F fn_;
  std::optional<ResultOf<R, JoinError>> result_;
};

}  // namespace detail

// Runs `fn` on `strand` and resumes the awaiting coroutine on its own executor with fn's
// result, as run_blocking on a pool does: an exception escaping fn is JoinError
// Panicked, a job the pool never ran Aborted. Cancelling the awaiting coroutine ends the
// wait with operation_aborted, not the job, which still runs and has its result dropped.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<ResultOf<R, JoinError>> run_blocking(BlockingStrand& strand, F fn) {
  auto init = [](auto handler, BlockingStrand* target, F work) {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<detail::StrandWait<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(wait)](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto live = weak.lock();
        if (!live) return;
        if (auto taken = live->take()) {
          detail::resume(std::move(*taken), boost::asio::error::operation_aborted,
                         ResultOf<R, JoinError>(fail(JoinError::aborted({}))));
        }
      });
    }
    target->post(std::make_unique<detail::StrandCallJob<R, F, Handler>>(std::move(wait), std::move(work)));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(boost::system::error_code, ResultOf<R, JoinError>)>(
      init, boost::asio::use_awaitable, &strand, std::move(fn));
}

}  // namespace kyr::core
